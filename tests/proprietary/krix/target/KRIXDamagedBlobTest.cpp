// A stored accelerator network damaged one field at a time, through the object tree of its
// container: each damage of the memory map, the buffers, the objects, the bindings and every
// class of command register is refused when the blob is restored, or the restored network
// computes the sound network's bytes.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/dla/CompiledGraph.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/dla/Container.h"
#include "qavren/dla/Sections.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/command/CommandVerifier.h"
#include "tests/proprietary/krix/KrixRun.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"

namespace qavren::test {
namespace {

using BufferType = dla::MemoryMap::BufferType;
using krix::V1_X::Command;
using krix::V1_X::kCommandBytes;
using F = krix::V1_X::RegFieldId;
using R = krix::V1_X::RegId;

const std::vector<uint32_t> kBlock = {1, 8, 8, 16};
constexpr size_t kOutputBytes = 8 * 8 * 16;

/// A 3x3 convolution, a pointwise one after it and the sum of the two: a piece of a MobileNet's
/// block. The sum reads the first convolution's result, which therefore leaves the chip, and the
/// two convolutions are not fused.
std::vector<TensorSpec> Tensors() {
    return {{kBlock, 3},
            {{16, 3, 3, 16}, 5, 0.0078125f, true},
            {{16}, 0, kScale * 0.0078125f, true, true},
            {kBlock, -4, 0.0625f},
            {{16, 1, 1, 16}, 2, 0.00390625f, true},
            {{16}, 0, 0.0625f * 0.00390625f, true, true},
            {kBlock, 1, 0.0625f},
            {kBlock, 0, 0.125f}};
}

const std::vector<NetworkOperation> kOperations = {
    {QAVREN_CONV_2D, {0, 1, 2}, {1, 1, 1, 1, 1, 1, QAVREN_FUSED_NONE}, 3},
    {QAVREN_CONV_2D, {3, 4, 5}, {0, 0, 0, 0, 1, 1, QAVREN_FUSED_RELU}, 6},
    {QAVREN_ADD, {3, 6}, {QAVREN_FUSED_NONE}, 7},
};

/// The byte after the version word and the two records of a blob, where its container begins.
size_t ContainerOffset(const std::string& blob) {
    size_t offset = sizeof(uint32_t);
    for (int record = 0; record < 2; ++record) {
        uint64_t length = 0;
        std::memcpy(&length, blob.data() + offset, sizeof(length));
        offset += sizeof(length) + length;
    }
    return offset;
}

/// The accelerator's result of the network and a writable copy of its commands, which the
/// damages change in place of the stored ones.
struct Stored {
    dla::CompiledResult& result;
    std::vector<uint8_t>& code;

    size_t CommandCount() const { return code.size() / kCommandBytes; }
    Command At(size_t index) const {
        Command command;
        std::memcpy(command.GetBytes().data(), code.data() + index * kCommandBytes, kCommandBytes);
        return command;
    }
    void Set(size_t index, F field, uint32_t value) {
        Command command = At(index);
        command.SetTruncated(field, value);
        std::memcpy(code.data() + index * kCommandBytes, command.GetBytes().data(), kCommandBytes);
    }
    /// The first command that `accept` takes.
    size_t Find(const std::function<bool(const Command&)>& accept) const {
        for (size_t index = 0; index < CommandCount(); ++index) {
            if (accept(At(index))) {
                return index;
            }
        }
        ADD_FAILURE() << "no command of the kind";
        return 0;
    }
    size_t ThreeByThree() const {
        return Find([](const Command& command) { return command.Get(F::InputWtFhSize) == 3; });
    }
    size_t Last() const { return CommandCount() - 1; }
    /// Gives each ring of the convolution buffer the command's input tile, packed as a ring packs
    /// it: its width a whole number of column strides, its height of eight rows a stride apart.
    void HoldRings(size_t index) {
        const Command command = At(index);
        const uint32_t columns = command.Get(F::ConvStrideW);
        const uint32_t rows = 8 * command.Get(F::ConvStrideH);
        const uint32_t width = (command.Get(F::ITileW) + columns - 1) / columns * columns;
        const uint32_t height = (command.Get(F::ITileH) + rows - 1) / rows * rows;
        for (const F field :
             {F::CnvbufATileWExt, F::CnvbufBTileWExt, F::CnvbufCTileWExt, F::CnvbufDTileWExt}) {
            Set(index, field, width);
        }
        for (const F field :
             {F::CnvbufATileHExt, F::CnvbufBTileHExt, F::CnvbufCTileHExt, F::CnvbufDTileHExt}) {
            Set(index, field, height);
        }
    }
    /// The second command of the first fused pair, which takes its input on chip.
    size_t FusedSecond() const {
        for (size_t index = 1; index < CommandCount(); ++index) {
            if (At(index - 1).Get(F::LayerEnd) == 0) {
                return index;
            }
        }
        ADD_FAILURE() << "no fused pair";
        return 0;
    }

    std::vector<dla::Binding>& Bindings() {
        return const_cast<std::vector<dla::Binding>&>(
            result.GetCodeInfoTable()[0].mBindings.GetBindings());
    }
    /// The binding of a command's register.
    dla::Binding& BindingOf(size_t index, R reg) {
        const uint32_t offset = index * kCommandBytes + 4 * static_cast<uint32_t>(reg);
        for (dla::Binding& binding : Bindings()) {
            if (binding.mOffset == offset) {
                return binding;
            }
        }
        ADD_FAILURE() << "no binding of register " << static_cast<uint32_t>(reg);
        return Bindings().front();
    }
    /// The first command that binds the register.
    size_t Binds(R reg) {
        for (const dla::Binding& binding : Bindings()) {
            if (binding.mOffset % kCommandBytes == 4 * static_cast<uint32_t>(reg)) {
                return binding.mOffset / kCommandBytes;
            }
        }
        ADD_FAILURE() << "no command binds register " << static_cast<uint32_t>(reg);
        return 0;
    }
    dla::MemoryObject& ObjectOf(const dla::Binding& binding) {
        return *result.GetMemoryMap().QueryObject(binding.mObjId);
    }
    /// The position of the first buffer of the type that holds `size` bytes.
    uint64_t BufferOfType(BufferType type, uint64_t size) {
        const auto& buffers = result.GetMemoryMap().GetBuffers();
        const auto found = std::find_if(buffers.begin(), buffers.end(), [&](const auto& buffer) {
            return buffer.bufferType == type && buffer.targetSize >= size;
        });
        EXPECT_NE(found, buffers.end());
        return static_cast<uint64_t>(found - buffers.begin());
    }
};

struct DamageCase {
    const char* name;
    std::function<void(Stored&)> damage;
    /// What the refusal says; empty for a damage after which the network computes as it did.
    const char* refusal;
};

const DamageCase kDamages[] = {
    // The memory map: buffers and objects.
    {"code buffer of no type",
     [](Stored& s) {
         const uint64_t code =
             s.result.GetMemoryMap().QueryObject(s.result.GetCodeObjId(0))->bufferIdx;
         s.result.GetMemoryMap().GetBuffers()[code].bufferType = BufferType::Unknown;
     },
     "has no buffer type"},
    {"table moved to a temporary buffer",
     [](Stored& s) {
         dla::MemoryObject& object = s.ObjectOf(s.BindingOf(0, R::Conv1Param));
         object.bufferIdx = s.BufferOfType(BufferType::Temporary, object.objSize);
         object.offsetInBuffer = 0;
     },
     "lies in neither a static nor a code buffer"},
    {"object past the end of its buffer",
     [](Stored& s) {
         dla::MemoryObject& object = s.ObjectOf(s.BindingOf(s.Last(), R::OutputActiAddr));
         object.offsetInBuffer = s.result.GetMemoryMap().GetBuffers()[object.bufferIdx].targetSize;
     },
     "lies outside its buffer"},
    {"output moved to a temporary buffer",
     [](Stored& s) {
         dla::MemoryObject& object = s.ObjectOf(s.BindingOf(s.Last(), R::OutputActiAddr));
         object.bufferIdx = s.BufferOfType(BufferType::Temporary, object.objSize);
         object.offsetInBuffer = 0;
     },
     "which lies in no output buffer"},
    {"output object cut short",
     [](Stored& s) { s.ObjectOf(s.BindingOf(s.Last(), R::OutputActiAddr)).objSize -= 16; },
     "OutputActiAddr: reaches bytes 0 to 1024"},
    {"commands cut short", [](Stored& s) { s.code.resize(s.code.size() - kCommandBytes); },
     "commands of"},
    // The bindings.
    {"binding onto a shape register",
     [](Stored& s) { s.BindingOf(s.Last(), R::OutputActiAddr).mOffset += 4; },
     "which is no address register"},
    {"binding onto a register bound already",
     [](Stored& s) { s.BindingOf(0, R::InputWtAddr).mOffset -= 4; }, "written by two bindings"},
    {"binding past its object",
     [](Stored& s) {
         dla::Binding& binding = s.BindingOf(s.Last(), R::OutputActiAddr);
         binding.mOffsetInObject = static_cast<int32_t>(s.ObjectOf(binding).objSize);
     },
     "outside it"},
    {"binding shifted inside its object",
     [](Stored& s) { s.BindingOf(s.Last(), R::OutputActiAddr).mOffsetInObject += 16; },
     "OutputActiAddr: reaches bytes 16 to 1040"},
    {"weights of a convolution unbound and cleared",
     [](Stored& s) {
         const uint32_t offset = 4 * static_cast<uint32_t>(R::InputWtAddr);
         std::erase_if(s.Bindings(),
                       [offset](const dla::Binding& binding) { return binding.mOffset == offset; });
         s.Set(0, F::InputWtAddr, 0);
     },
     "command 0, InputWtAddr: names an operand that no binding places"},
    {"binding of 64 bits",
     [](Stored& s) {
         s.BindingOf(0, R::InputWtAddr).mAttrs =
             dla::Binding::Attrs::Plain(dla::Binding::LengthType::k64Bit);
     },
     "does not write the whole register"},
    {"first input read from the output before it is written",
     [](Stored& s) {
         s.BindingOf(0, R::InputActiAddr).mObjId = s.BindingOf(s.Last(), R::OutputActiAddr).mObjId;
     },
     "command 0, InputActiAddr: reads tensor"},
    {"second input bound at its last byte",
     [](Stored& s) {
         dla::Binding& binding = s.BindingOf(s.Binds(R::InputActi2Addr), R::InputActi2Addr);
         binding.mOffsetInObject = static_cast<int32_t>(s.ObjectOf(binding).objSize) - 1;
     },
     "InputActi2Addr: reaches bytes"},
    {"channel table bound to a working tensor",
     [](Stored& s) {
         s.BindingOf(0, R::Conv1Param).mObjId = s.BindingOf(0, R::OutputActiAddr).mObjId;
     },
     "in a buffer of type 3, not a table of 64 constant bytes"},
    {"channel table cut short",
     [](Stored& s) { s.ObjectOf(s.BindingOf(0, R::Conv1Param)).objSize = 16; },
     "Conv1Param: binds 16 bytes"},
    {"filter cut short", [](Stored& s) { s.ObjectOf(s.BindingOf(0, R::InputWtAddr)).objSize = 64; },
     "InputWtAddr: binds 64 bytes"},
    {"filter of another layer",
     [](Stored& s) {
         s.BindingOf(s.Last(), R::InputWtAddr).mObjId =
             s.BindingOf(s.ThreeByThree(), R::InputWtAddr).mObjId;
     },
     "which command 0 reads with InputWtFhSize 3, not 1"},
    {"two outputs on one object",
     [](Stored& s) {
         s.BindingOf(s.Binds(R::OutputActiAddr), R::OutputActiAddr).mObjId =
             s.BindingOf(s.Last(), R::OutputActiAddr).mObjId;
     },
     "before any command writes it"},
    // Each class of command register.
    {"address that no binding writes", [](Stored& s) { s.Set(0, F::ActiLutAddr, 0x1000); },
     "ActiLutAddr: holds 0x1000, which no binding writes"},
    // An output wider than its input gives is refused before the tensors it walks are.
    {"extent", [](Stored& s) { s.Set(s.Last(), F::OutputActiOwSize, 9); },
     "OutputActiOwSize: is 9, but its input, padding, filter and stride give 8 columns"},
    {"second tensor's pitch", [](Stored& s) { s.Set(s.Last(), F::Input2WeightPitchCSize, 32); },
     "InputActi2Addr: walks 8 rows 128 elements apart of 8 columns 32 apart of 16 channels: its "
     "elements overlap"},
    {"columns of the output drawn together",
     [](Stored& s) { s.Set(s.Last(), F::Output2ActiPitchOcSize, 8); },
     "OutputActiAddr: walks 8 rows 128 elements apart of 8 columns 8 apart of 16 channels"},
    {"rows of the output drawn over their columns",
     [](Stored& s) { s.Set(s.Last(), F::Output1ActiPitchOwSize, 64); },
     "OutputActiAddr: walks 8 rows 64 elements apart of 8 columns 16 apart of 16 channels"},
    {"sign of the second tensor's elements",
     [](Stored& s) { s.Set(s.Last(), F::EweDataInType, s.At(s.Last()).Get(F::EweDataInType) ^ 2); },
     "InputActi2Addr: reads tensor"},
    {"pitch", [](Stored& s) { s.Set(s.Last(), F::Output1ActiPitchOwSize, 256); },
     "OutputActiAddr: reaches bytes"},
    {"stride", [](Stored& s) { s.Set(s.ThreeByThree(), F::ConvStrideH, 3); },
     "OutputActiOhSize: is 8, but its input, padding, filter and stride give 3 rows"},
    {"padding",
     [](Stored& s) {
         s.Set(s.ThreeByThree(), F::ConvPadTop, 0);
         s.Set(s.ThreeByThree(), F::ConvPadBottom, 0);
     },
     "give 6 rows"},
    {"columns of the input", [](Stored& s) { s.Set(s.ThreeByThree(), F::InputActiWSize, 4); },
     "OutputActiOwSize: is 8, but its input, padding, filter and stride give 4 columns"},
    // Read with its pitches exchanged, the tensor's elements stay apart and inside it.
    {"rows and columns of a working tensor exchanged",
     [](Stored& s) {
         const size_t reader = s.Find([](const Command& command) {
             return command.Get(F::ConvFunc) == 1 && command.Get(F::InputWtFhSize) == 1;
         });
         const uint32_t columnPitch = s.At(reader).Get(F::InputActiPitchCSize);
         s.Set(reader, F::InputActiPitchCSize, s.At(reader).Get(F::InputActiPitchWSize));
         s.Set(reader, F::InputActiPitchWSize, columnPitch);
     },
     "in columns 128 elements apart, stored 16 apart in rows 128 apart"},
    {"columns of the input tile",
     [](Stored& s) {
         s.Set(s.ThreeByThree(), F::ITileW, s.At(s.ThreeByThree()).Get(F::ITileW) + 1);
     },
     "ITileW: is 11, but the filter over a computed tile of 8 columns reads 10"},
    {"padding the input tile takes before the input",
     [](Stored& s) {
         s.Set(s.ThreeByThree(), F::ITileModifierL,
               s.At(s.ThreeByThree()).Get(F::ITileModifierL) + 1);
     },
     "ITileModifierL: is 2, but the input tile takes 1 columns of padding at this edge"},
    {"padding the input tile takes past the input",
     [](Stored& s) { s.Set(s.ThreeByThree(), F::ITileModifierB, 0); },
     "ITileModifierB: is 0, but the input tile takes 1 rows of padding at this edge"},
    // The output's tiles: their counts, shapes and the excess of the last one.
    {"tiles of the rows",
     [](Stored& s) {
         s.Set(s.ThreeByThree(), F::OTileShapeH, s.At(s.ThreeByThree()).Get(F::OTileShapeH) / 2);
     },
     "TileCntY: is 1, but 8 elements in tiles of 4 take 2"},
    {"excess of the last tile", [](Stored& s) { s.Set(0, F::OTileModifierB, 1); },
     "OTileModifierB: is 1, but the last of 1 tiles of 8 passes 8 elements by 0"},
    {"batch of the tiles", [](Stored& s) { s.Set(0, F::TileCntBatch, 2); },
     "TileCntBatch: is 2, but the command walks 1 batches"},
    {"product of the tile counts",
     [](Stored& s) { s.Set(s.Last(), F::TileCntS, s.At(s.Last()).Get(F::TileCntS) + 1); },
     "TileCntS: is 2, but the tile counts give 1 tiles"},
    // The filter's layout.
    // With the input tile the filter's span over it, so that only the filter is amiss.
    {"filter of no rows",
     [](Stored& s) {
         const size_t convolution = s.ThreeByThree();
         s.Set(convolution, F::ITileH, s.At(convolution).Get(F::ITileH) - 3);
         s.Set(convolution, F::InputWtFhSize, 0);
     },
     "InputWtFhSize: is 0: a filter of no elements"},
    {"kernels of the filter", [](Stored& s) { s.Set(s.ThreeByThree(), F::InputWtKSize, 8); },
     "InputWtKSize: is 8, but the command computes 16 channels"},
    {"channels of a kernel", [](Stored& s) { s.Set(s.ThreeByThree(), F::InputWtCSize, 8); },
     "InputWtCSize: is 8, but each kernel takes 16 channels"},
    {"identifier", [](Stored& s) { s.Set(1, F::SwcmdId, 7); },
     "command 1, SwcmdId: is 7, must be 2"},
    {"fusion",
     [](Stored& s) {
         for (size_t index = 0; index < s.CommandCount(); ++index) {
             s.Set(index, F::LayerEnd, 0);
         }
     },
     "command 1, LayerEnd: is 0 after a command that did not end its layer either"},
    {"reserved bit", [](Stored& s) { s.Set(0, F::Reserved6, 1); },
     "command 0, Reserved6: is 1, must be 0 in a reserved field"},
    {"wait for another core", [](Stored& s) { s.Set(1, F::Krix1WaitExtSwcmdDone, 1); },
     "command 1, GeneralCtrl3: holds 0x2: a stored stream signals no other core"},
    {"signal to another core", [](Stored& s) { s.Set(0, F::Krix0ExtSwcmdDone, 1); },
     "command 0, GeneralCtrl2: holds 0x1: a stored stream signals no other core"},
    // A pointwise convolution pads nothing: its padding value, kept for signed inputs, is unused.
    {"sign of the input's elements",
     [](Stored& s) {
         s.Set(s.Last(), F::ConvRquDataInType, s.At(s.Last()).Get(F::ConvRquDataInType) ^ 2);
         s.Set(s.Last(), F::ConvPadValue, 0);
     },
     "InputActiAddr: reads tensor"},
    {"unit code", [](Stored& s) { s.Set(s.Last(), F::ElwFunc, 14); },
     "ElwFunc: is 14, must lie in 0 to 13"},
    {"revision",
     [](Stored& s) {
         s.Set(0, F::MregMinorChangesVerId, 9);
         s.Set(0, F::MregMajorChangesVerId, 1);
         s.Set(0, F::MchipVerId, 1);
     },
     "command 0, MregMinorChangesVerId: is 9, must be one of 6, 7, 8"},
    {"columns of the input drawn together",
     [](Stored& s) { s.Set(0, F::InputActiPitchCSize, s.At(0).Get(F::InputActiCSize) / 2); },
     "command 0, InputActiAddr: walks 8 rows"},
    {"rows and row pitch changed together",
     [](Stored& s) {
         s.Set(s.Last(), F::OutputActiOhSize, 16);
         s.Set(s.Last(), F::OutputActiOwSize, 4);
         s.Set(s.Last(), F::Output1ActiPitchOwSize, 64);
     },
     "OutputActiOhSize: is 16, but its input, padding, filter and stride give 8 rows"},
    // The rings of the convolution buffer, which keep input tiles for the tiles after them.
    {"rows of a ring that holds no tile",
     [](Stored& s) { s.Set(s.ThreeByThree(), F::CnvbufBRowCntFul, 4); },
     "CnvbufBRowCntFul: is 4, but no ring of the convolution buffer holds an input tile"},
    {"one ring alone",
     [](Stored& s) {
         s.Set(s.ThreeByThree(), F::CnvbufATileWExt, 16);
         s.Set(s.ThreeByThree(), F::CnvbufATileHExt, 16);
     },
     "CnvbufBTileWExt: is 0, but the convolution buffer holds rings: each holds the input tile"},
    {"height of a ring",
     [](Stored& s) {
         s.HoldRings(s.ThreeByThree());
         s.Set(s.ThreeByThree(), F::CnvbufCTileHExt, 8);
     },
     "CnvbufCTileHExt: is 8, but an input tile of 10 rows packs into 16 rows of the ring"},
    {"width of a ring",
     [](Stored& s) {
         s.HoldRings(s.ThreeByThree());
         s.Set(s.ThreeByThree(), F::CnvbufDTileWExt, 8);
     },
     "CnvbufDTileWExt: is 8, but an input tile of 10 columns packs into a multiple of 1 columns"},
    {"rows beside a walk of one tile across",
     [](Stored& s) {
         s.HoldRings(s.ThreeByThree());
         s.Set(s.ThreeByThree(), F::CnvbufCRowCntPar, 2);
     },
     "CnvbufCRowCntPar: is 2, but a walk of one tile across its first axis keeps no rows"},
    {"rings of a walk of one tile", [](Stored& s) { s.HoldRings(s.ThreeByThree()); },
     "is 1, but the convolution buffer holds rings: a walk of one tile along its first axis"},
    {"tiling setting that changes no value", [](Stored& s) { s.Set(0, F::DdeBlockMinCycle, 16); },
     ""},
};

/// The blob with the damage done to the accelerator's result of its container.
std::string Damaged(const std::string& blob, const DamageCase& damage) {
    const size_t at = ContainerOffset(blob);
    dla::CompiledNetworkLoader loader;
    std::unique_ptr<dla::CompiledNetwork> network =
        loader.FromMemory(blob.data() + at, blob.size() - at);
    EXPECT_NE(network, nullptr);
    const std::vector<dla::CompiledResult*> results = KrixResults(*network);
    EXPECT_EQ(results.size(), 1u);
    dla::CompiledResult& result = *results.front();
    const uint64_t codeId = result.GetCodeObjId(0);
    dla::CompiledResult::StaticData data = result.GetStaticData();
    std::vector<uint8_t> code(data.at(codeId).begin(), data.at(codeId).end());
    Stored stored{result, code};
    damage.damage(stored);
    data[codeId] = std::string_view(reinterpret_cast<const char*>(code.data()), code.size());
    result.SetStaticData(std::move(data));

    std::ostringstream out;
    out.write(blob.data(), static_cast<std::streamsize>(at));
    EXPECT_TRUE(dla::CompiledNetworkSaver(*network, [](auto) { return nullptr; }).ToBinFormat(out));
    return std::move(out).str();
}

/// The end of a classifier, whose scores leave the network in their plain layout: the store
/// names no shape of its own.
const std::vector<TensorSpec> kClassifier = {
    {{1, 16}, 3},
    {{10, 16}, 4, 0.015625f, true},
    {{10}, 0, kScale * 0.015625f, true, true},
    {{1, 10}, 7, 0.125f},
};

const std::vector<NetworkOperation> kClassifierOperations = {
    {QAVREN_FULLY_CONNECTED, {0, 1, 2}, {QAVREN_FUSED_NONE}, 3},
};

TEST(KRIXDamagedBlob, ASoundBlobRestoresToTheSameBytes) {
    const Model model(kClassifier, kClassifierOperations, Type::UInt8);
    const Compilation compilation(model.Get());
    ASSERT_EQ(compilation.result, QAVREN_SUCCESS) << compilation.log;
    const std::string blob = compilation.Blob();
    constexpr size_t kScores = 10;
    const std::vector<uint8_t> sound = RunOnce(compilation, model.Inputs(), kScores);
    ASSERT_EQ(sound.size(), kScores);

    QavrenModel* restoredModel = nullptr;
    QavrenCompilation* restored = nullptr;
    LogCapture log;
    ASSERT_EQ(
        QavrenModel_restoreFromCompiledNetwork(&restoredModel, &restored, blob.data(), blob.size()),
        QAVREN_SUCCESS)
        << log.Text();
    const Compilation run(restored);
    EXPECT_EQ(RunOnce(run, model.Inputs(), kScores), sound);
    QavrenModel_free(restoredModel);
}

/// Compiles the network, damages its blob in each way and restores it: the damage is refused with
/// its reason, or the restored network computes the sound bytes.
void ExpectRefusedOrSameBytes(std::span<const DamageCase> damages,
                              const std::vector<TensorSpec>& tensors = Tensors(),
                              const std::vector<NetworkOperation>& operations = kOperations,
                              size_t outputBytes = kOutputBytes) {
    const Model model(tensors, operations, Type::UInt8);
    const Compilation compilation(model.Get());
    ASSERT_EQ(compilation.result, QAVREN_SUCCESS) << compilation.log;
    const std::string blob = compilation.Blob();
    ASSERT_FALSE(blob.empty());
    const std::vector<uint8_t> sound = RunOnce(compilation, model.Inputs(), outputBytes);
    ASSERT_EQ(sound.size(), outputBytes);

    for (const DamageCase& damage : damages) {
        SCOPED_TRACE(damage.name);
        const std::string damaged = Damaged(blob, damage);
        QavrenModel* restoredModel = nullptr;
        QavrenCompilation* restored = nullptr;
        LogCapture log;
        const int status = QavrenModel_restoreFromCompiledNetwork(&restoredModel, &restored,
                                                                  damaged.data(), damaged.size());
        if (*damage.refusal != '\0') {
            EXPECT_NE(status, QAVREN_SUCCESS);
            EXPECT_THAT(log.Text(), ::testing::HasSubstr(damage.refusal));
        } else {
            ASSERT_EQ(status, QAVREN_SUCCESS) << log.Text();
            const Compilation run(restored);
            EXPECT_EQ(RunOnce(run, model.Inputs(), outputBytes), sound);
        }
        QavrenModel_free(restoredModel);
    }
}

TEST(KRIXDamagedBlob, EachDamageIsRefusedAtRestoreOrComputesTheSameBytes) {
    ExpectRefusedOrSameBytes(kDamages);
}

/// A depthwise convolution and the pointwise one after it, which the compiler fuses: the second
/// takes the first one's result on chip. Another pointwise convolution reads the pair's result.
const std::vector<TensorSpec> kFusedPair = {
    {kBlock, 3},
    {{1, 3, 3, 16}, 5, 0.0078125f, true},
    {{16}, 0, kScale * 0.0078125f, true, true},
    {kBlock, -4, 0.0625f},
    {{16, 1, 1, 16}, 2, 0.00390625f, true},
    {{16}, 0, 0.0625f * 0.00390625f, true, true},
    {kBlock, 1, 0.0625f},
    {{16, 1, 1, 16}, 4, 0.00390625f, true},
    {{16}, 0, 0.0625f * 0.00390625f, true, true},
    {kBlock, 2, 0.0625f},
};

const std::vector<NetworkOperation> kFusedPairOperations = {
    {QAVREN_DEPTHWISE_CONV_2D, {0, 1, 2}, {1, 1, 1, 1, 1, 1, 1, QAVREN_FUSED_NONE}, 3},
    {QAVREN_CONV_2D, {3, 4, 5}, {0, 0, 0, 0, 1, 1, QAVREN_FUSED_RELU}, 6},
    {QAVREN_CONV_2D, {6, 7, 8}, {0, 0, 0, 0, 1, 1, QAVREN_FUSED_RELU}, 9},
};

const DamageCase kFusedDamages[] = {
    {"channels of a depthwise convolution's input",
     [](Stored& s) {
         s.Set(s.Find([](const Command& command) { return command.Get(F::ConvFunc) == 2; }),
               F::InputActiCSize, 8);
     },
     "InputActiCSize: is 8, but a depthwise convolution computes each of its 16 channels"},
    {"channels of a fused pair", [](Stored& s) { s.Set(s.FusedSecond(), F::InputActiCSize, 8); },
     "InputActiCSize: is 8, but the command before computes 16 channels for it"},
    {"data class of a fused pair",
     [](Stored& s) {
         const size_t second = s.FusedSecond();
         s.Set(second, F::ConvRquDataInType, s.At(second).Get(F::ConvRquDataInType) ^ 2);
         s.Set(second, F::ConvPadValue, 0);
     },
     "ConvRquDataInType: is"},
    // The first command of the pair names the tensor it would store, though the second stores it.
    {"pair's result stored over the network's output",
     [](Stored& s) {
         s.BindingOf(s.FusedSecond(), R::OutputActiAddr).mObjId =
             s.BindingOf(s.Last(), R::OutputActiAddr).mObjId;
     },
     "InputActiAddr: reads bytes 0 to 1024 of tensor"},
    {"filter read from the network's input",
     [](Stored& s) {
         s.BindingOf(s.Last(), R::InputWtAddr).mObjId = s.BindingOf(0, R::InputActiAddr).mObjId;
     },
     "as a filter, which command 0 reads as activations"},
};

TEST(KRIXDamagedBlob, EachDamageOfAFusedPairIsRefusedAtRestoreOrComputesTheSameBytes) {
    ExpectRefusedOrSameBytes(kFusedDamages, kFusedPair, kFusedPairOperations);
}

/// A strided convolution of an image of three channels, padded to four in each column, and the
/// block of `Tensors` after it: a working tensor of as many bytes as the image.
const std::vector<TensorSpec> kImage = {
    {{1, 16, 16, 3}, 3},
    {{16, 3, 3, 3}, 5, 0.0078125f, true},
    {{16}, 0, kScale * 0.0078125f, true, true},
    {kBlock, -4, 0.0625f},
    {{16, 1, 1, 16}, 2, 0.00390625f, true},
    {{16}, 0, 0.0625f * 0.00390625f, true, true},
    {kBlock, 1, 0.0625f},
    {kBlock, 0, 0.125f},
};

const std::vector<NetworkOperation> kImageOperations = {
    {QAVREN_CONV_2D, {0, 1, 2}, {0, 1, 0, 1, 2, 2, QAVREN_FUSED_NONE}, 3},
    {QAVREN_CONV_2D, {3, 4, 5}, {0, 0, 0, 0, 1, 1, QAVREN_FUSED_RELU}, 6},
    {QAVREN_ADD, {3, 6}, {QAVREN_FUSED_NONE}, 7},
};

const DamageCase kImageDamages[] = {
    {"input read from the network's image in place of a working tensor that another reads",
     [](Stored& s) {
         s.BindingOf(1, R::InputActiAddr).mObjId = s.BindingOf(0, R::InputActiAddr).mObjId;
     },
     "in columns 16 elements apart, stored 4 apart in rows 64 apart"},
    {"sum's second tensor read from the network's image",
     [](Stored& s) {
         s.BindingOf(1, R::InputActi2Addr).mObjId = s.BindingOf(0, R::InputActiAddr).mObjId;
     },
     "command 1, InputActi2Addr: reads tensor"},
};

TEST(KRIXDamagedBlob, EachDamageOfAnImageIsRefusedAtRestoreOrComputesTheSameBytes) {
    ExpectRefusedOrSameBytes(kImageDamages, kImage, kImageOperations);
}

/// The mean of each channel of an image and the probabilities of the means, which the device
/// computes through a working tensor of 16-bit exponentials.
const std::vector<TensorSpec> kMeanScores = {
    {{1, 4, 4, 16}, 3},
    {{1, 1, 1, 16}, 3},
    {{1, 1, 1, 16}, 0, 1.0f / 256},
};

const std::vector<NetworkOperation> kMeanScoresOperations = {
    {QAVREN_AVERAGE_POOL_2D, {0}, {0, 0, 0, 0, 1, 1, 4, 4, QAVREN_FUSED_NONE}, 1},
    {QAVREN_SOFTMAX, {1}, {Scalar::TypedFloat(1.0)}, 2},
};

const DamageCase kMeanScoresDamages[] = {
    {"16-bit elements read from the network's 8-bit image",
     [](Stored& s) {
         const size_t reader = s.Find([](const Command& command) {
             return krix::V1_X::CommandVerifierBase(command).GetInputDataType() % 2 == 1;
         });
         s.BindingOf(reader, R::InputActiAddr).mObjId = s.BindingOf(0, R::InputActiAddr).mObjId;
     },
     "in elements of 2 bytes, held in 1"},
};

TEST(KRIXDamagedBlob, EachDamageOfTheScoresOfMeansIsRefusedAtRestoreOrComputesTheSameBytes) {
    ExpectRefusedOrSameBytes(kMeanScoresDamages, kMeanScores, kMeanScoresOperations, 16);
}

/// The scores of a classifier and their probabilities.
const std::vector<TensorSpec> kProbabilities = {
    {{1, 256}, 3},
    {{10, 256}, 4, 0.015625f, true},
    {{10}, 0, kScale * 0.015625f, true, true},
    {{1, 10}, 7, 0.125f},
    {{1, 10}, 0, 1.0f / 256},
};

const std::vector<NetworkOperation> kProbabilitiesOperations = {
    {QAVREN_FULLY_CONNECTED, {0, 1, 2}, {QAVREN_FUSED_NONE}, 3},
    {QAVREN_SOFTMAX, {3}, {Scalar::TypedFloat(1.0)}, 4},
};

const DamageCase kProbabilitiesDamages[] = {
    {"element-wise input read from the network's input",
     [](Stored& s) {
         const size_t reader = s.Find([](const Command& command) {
             return command.Get(F::ConvFunc) == 0 && command.Get(F::ElwFunc) != 0 &&
                    command.Get(F::PoolFunc) == 0;
         });
         s.BindingOf(reader, R::InputActiAddr).mObjId = s.BindingOf(0, R::InputActiAddr).mObjId;
     },
     "in columns 16 elements apart, stored 256 apart"},
};

TEST(KRIXDamagedBlob, EachDamageOfProbabilitiesIsRefusedAtRestoreOrComputesTheSameBytes) {
    ExpectRefusedOrSameBytes(kProbabilitiesDamages, kProbabilities, kProbabilitiesOperations, 10);
}

/// The sum of two inputs of the network and a convolution of it: the sum's element-wise unit
/// takes the second input through the weights' register.
const std::vector<TensorSpec> kSumThenConvolution = {
    {kBlock, 3},
    {kBlock, 1},
    {kBlock, 0, 0.25f},
    {{16, 3, 3, 16}, 5, 0.0078125f, true},
    {{16}, 0, 0.25f * 0.0078125f, true, true},
    {kBlock, 2, 0.0625f},
};

const std::vector<NetworkOperation> kSumThenConvolutionOperations = {
    {QAVREN_ADD, {0, 1}, {QAVREN_FUSED_NONE}, 2},
    {QAVREN_CONV_2D, {2, 3, 4}, {1, 1, 1, 1, 1, 1, QAVREN_FUSED_NONE}, 5},
};

const DamageCase kSumThenConvolutionDamages[] = {
    {"element-wise second tensor read from the filter of a convolution",
     [](Stored& s) {
         const uint64_t filter = s.BindingOf(s.ThreeByThree(), R::InputWtAddr).mObjId;
         for (dla::Binding& binding : s.Bindings()) {
             const size_t index = binding.mOffset / kCommandBytes;
             if (binding.mOffset % kCommandBytes == 4 * static_cast<uint32_t>(R::InputWtAddr) &&
                 s.At(index).Get(F::ConvFunc) == 0) {
                 binding.mObjId = filter;
                 return;
             }
         }
         ADD_FAILURE() << "no element-wise command reads a second tensor";
     },
     "command 1, InputWtAddr: reads object"},
};

TEST(KRIXDamagedBlob, EachDamageOfASumThenAConvolutionIsRefusedAtRestoreOrComputesTheSameBytes) {
    ExpectRefusedOrSameBytes(kSumThenConvolutionDamages, kSumThenConvolution,
                             kSumThenConvolutionOperations);
}

/// A maximum over windows of three by three, in the input's extents.
const std::vector<TensorSpec> kPool = {{kBlock, 3}, {kBlock, 3}};

const std::vector<NetworkOperation> kPoolOperations = {
    {QAVREN_MAX_POOL_2D, {0}, {1, 1, 1, 1, 1, 1, 3, 3, QAVREN_FUSED_NONE}, 1},
};

const DamageCase kPoolDamages[] = {
    {"pool of a window made a resampling one",
     [](Stored& s) {
         s.Set(s.Find([](const Command& command) { return command.Get(F::PoolFunc) != 0; }),
               F::PoolFunc, 5);
     },
     "a resampling pool sets no field but its function"},
    {"channels of a pool's input",
     [](Stored& s) {
         s.Set(s.Find([](const Command& command) { return command.Get(F::PoolFunc) != 0; }),
               F::InputActiCSize, 12);
     },
     "OutputActiKSize: is 16, but the command takes them from its input's 12 channels"},
};

TEST(KRIXDamagedBlob, EachDamageOfAPoolIsRefusedAtRestoreOrComputesTheSameBytes) {
    ExpectRefusedOrSameBytes(kPoolDamages, kPool, kPoolOperations);
}

/// A slice from channel 2 that a depthwise convolution reads in place, from the 16-byte group
/// before it, and the maximum over windows of three by three of its result. The convolution reads
/// two invalid channels in front of the slice's and stores the slice's own; the pool reads those
/// with none in front.
const std::vector<TensorSpec> kSlicedDepthwise = {
    {{1, 8, 8, 32}, 3},
    Integers({4}, {0, 0, 0, 2}),
    Integers({4}, {1, 8, 8, 16}),
    {kBlock, 3},
    {{1, 3, 3, 16}, 5, 0.0078125f, true},
    {{16}, 0, kScale * 0.0078125f, true, true},
    {kBlock, -4, 0.0625f},
    {kBlock, -4, 0.0625f},
};

const std::vector<NetworkOperation> kSlicedDepthwiseOperations = {
    {QAVREN_SLICE, {0, 1, 2}, {}, 3},
    {QAVREN_DEPTHWISE_CONV_2D, {3, 4, 5}, {1, 1, 1, 1, 1, 1, 1, QAVREN_FUSED_NONE}, 6},
    {QAVREN_MAX_POOL_2D, {6}, {1, 1, 1, 1, 1, 1, 3, 3, QAVREN_FUSED_NONE}, 7},
};

TEST(KRIXDamagedBlob, ACommandReadingAStoredTensorWithOtherInvalidChannelsRestoresToTheSameBytes) {
    const DamageCase kNoDamage[] = {{"no damage", [](Stored&) {}, ""}};
    ExpectRefusedOrSameBytes(kNoDamage, kSlicedDepthwise, kSlicedDepthwiseOperations);
}

/// A convolution whose filter is mostly one value, which the compiler stores compressed: the
/// most frequent word is left out and a fill stands for it.
std::vector<TensorSpec> CompressedTensors() {
    std::vector<double> filter(16 * 3 * 3 * 16, 0.0);
    for (size_t at = 0; at < filter.size(); at += 7) {
        filter[at] = 0.0078125 * static_cast<double>(at % 5 + 1);
    }
    return {{kBlock, 3},
            {{16, 3, 3, 16}, 5, 0.0078125f, true, false, qir::DataType::Invalid, filter},
            {{16}, 0, kScale * 0.0078125f, true, true},
            {kBlock, -4, 0.0625f}};
}

const std::vector<NetworkOperation> kCompressedOperations = {
    {QAVREN_CONV_2D, {0, 1, 2}, {1, 1, 1, 1, 1, 1, QAVREN_FUSED_NONE}, 3},
};

const DamageCase kCompressedDamages[] = {
    {"fill of a compressed filter made a word it keeps",
     [](Stored& s) {
         const size_t convolution =
             s.Find([](const Command& command) { return command.Get(F::CblWdecEn) != 0; });
         const std::string_view filter =
             s.result.GetStaticData().at(s.BindingOf(convolution, R::InputWtAddr).mObjId);
         s.Set(convolution, F::CblWdecFillDat,
               static_cast<uint8_t>(filter[0]) | static_cast<uint8_t>(filter[1]) << 8);
     },
     "a word that block 0 of the compressed filter stores"},
};

TEST(KRIXDamagedBlob, EachDamageOfACompressedFilterIsRefusedAtRestoreOrComputesTheSameBytes) {
    ExpectRefusedOrSameBytes(kCompressedDamages, CompressedTensors(), kCompressedOperations);
}

/// A convolution of three by three dilated by 2, in the block's extents.
const std::vector<TensorSpec> kDilated = {
    {kBlock, 3},
    {{16, 3, 3, 16}, 5, 0.0078125f, true},
    {{16}, 0, kScale * 0.0078125f, true, true},
    {kBlock, -4, 0.0625f},
};

const std::vector<NetworkOperation> kDilatedOperations = {
    {QAVREN_CONV_2D,
     {0, 1, 2},
     {2, 2, 2, 2, 1, 1, QAVREN_FUSED_NONE, Scalar::Flag(false), 2, 2},
     3},
};

/// The dilated convolution's command.
size_t Dilated(const Stored& s) {
    return s.Find([](const Command& command) { return command.Get(F::ConvFunc) == 4; });
}

const DamageCase kDilatedDamages[] = {
    {"columns of a dilated convolution",
     [](Stored& s) { s.Set(Dilated(s), F::OutputActiOwSize, 9); },
     "OutputActiOwSize: is 9, but its input, padding, filter and stride give 8 columns"},
    {"rows of a dilated convolution's input tile",
     [](Stored& s) { s.Set(Dilated(s), F::ITileH, s.At(Dilated(s)).Get(F::ITileH) - 1); },
     "ITileH: is 11, but the filter over a computed tile of 8 rows reads 12"},
    {"kernels of a dilated convolution's filter",
     [](Stored& s) { s.Set(Dilated(s), F::InputWtKSize, 8); },
     "InputWtKSize: is 8, but the command computes 16 channels"},
};

TEST(KRIXDamagedBlob, EachDamageOfADilatedConvolutionIsRefusedAtRestoreOrComputesTheSameBytes) {
    ExpectRefusedOrSameBytes(kDilatedDamages, kDilated, kDilatedOperations);
}

/// The block's columns and channels exchanged, by one transposing command.
const std::vector<TensorSpec> kTranspose = {
    {kBlock, 3}, Integers({4}, {0, 1, 3, 2}), {{1, 8, 16, 8}, 3}};

const std::vector<NetworkOperation> kTransposeOperations = {
    {QAVREN_TRANSPOSE, {0, 1}, {}, 2},
};

const DamageCase kTransposeDamages[] = {
    {"columns of a transposed store",
     [](Stored& s) {
         s.Set(s.Find([](const Command& command) { return command.Get(F::TnpsFunc) != 0; }),
               F::OutputActiOwSize, 8);
     },
     "OutputActiOwSize: is 8, but the command takes them from its input's 16 channels"},
};

TEST(KRIXDamagedBlob, EachDamageOfATransposeIsRefusedAtRestoreOrComputesTheSameBytes) {
    ExpectRefusedOrSameBytes(kTransposeDamages, kTranspose, kTransposeOperations);
}

/// The stored multicore hint of the result, changed by `change` and stored again.
void ChangeHint(Stored& s, const std::function<void(krix::MulticoreHint&)>& change) {
    for (dla::RawSection& section : s.result.GetRawSections()) {
        if (section.GetKind() == dla::SectionKind::Reserved1) {
            const std::unique_ptr<krix::MulticoreHint> hint =
                dla::MulticoreHintSection::Deserialize(section);
            ASSERT_NE(hint, nullptr);
            change(*hint);
            section = *dla::MulticoreHintSection::Serialize(*hint);
            return;
        }
    }
    ADD_FAILURE() << "no multicore hint";
}

/// The first dependency of the hint's matrix, cleared.
void ClearFirstDependency(krix::MulticoreHint& hint) {
    for (std::vector<uint8_t>& row : hint.mDepMap) {
        const auto set = std::ranges::find(row, uint8_t{1});
        if (set != row.end()) {
            *set = 0;
            return;
        }
    }
    ADD_FAILURE() << "a matrix without dependencies";
}

const DamageCase kTwoCoreDamages[] = {
    {"dependency left out of the multicore hint",
     [](Stored& s) { ChangeHint(s, ClearFirstDependency); },
     "which writes an object that it reads"},
    {"dependency added to the multicore hint",
     [](Stored& s) {
         ChangeHint(s, [](krix::MulticoreHint& hint) { hint.mDepMap.front().back() = 1; });
     },
     ""},
};

TEST(KRIXDamagedBlob, EachDamageOfATwoCoreBlobIsRefusedAtRestoreOrComputesTheSameBytes) {
    const ScopedEnv multiCore("TVXNN_KRIX_ENABLE_MULTI_CORE", "1");
    const ScopedEnv cores("TVXNN_ADAPTER_KRIX_CORE_NUM", "2");
    ExpectRefusedOrSameBytes(kTwoCoreDamages);
}

}  // namespace
}  // namespace qavren::test
