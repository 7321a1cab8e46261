// The node program that the QVM target writes, the checks of a code buffer at preparation, the
// layer verifier and the cast-relayout fusion.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "qavren/backends/qvm/QVMLayerVerifier.h"
#include "qavren/backends/qvm/QVMTarget.h"
#include "qavren/compiler/GraphBindings.h"
#include "qavren/platforms/qvm/QVMDevice.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/runtime/Environment.h"
#include "qavren/runtime/Executor.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using qir::DataType;
using qir::Shape;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const Shape kRow(DataType::Float32, {1, 2, 2, 3});
const Shape kFlag(DataType::Boolean, {1});

// Fixture that builds a graph through the builder, compiles it for the QVM target and lets a test
// read, damage or run the resulting code. Member order matters: the options and the device come
// from the environment, the module needs the context, and the graph and builder need the module.
// Destruction runs in reverse, so the module goes before its context and the environment goes
// last.
class QVMCodeTest : public ::testing::Test {
protected:
    /// Compiles the entry graph alone and gives its code bytes.
    std::unique_ptr<dla::CompiledResult> Compile() {
        // The target is made at each call, so a test that changes the options before compiling has
        // them take effect.
        const qvm::QVMTarget target(options);
        std::ostringstream report;
        const compiler::GraphBindings bindings(*module);
        auto [result, error] =
            target.GenCompiledResult(graph, device, report, bindings).MoveResult();
        // The function returns a value, so it cannot use a fatal assertion. A failed compilation
        // is recorded here and the run goes on, which is why callers check the result for null
        // before using it.
        EXPECT_EQ(error, compiler::Error::Success);
        // A structured binding is not moved implicitly on return, and a unique_ptr cannot be
        // copied, so the move has to be spelled out.
        return std::move(result);
    }

    // Gives the bytes of code buffer 0, the program of the one graph that Compile handles. The
    // pointer is into the result's own buffer, so it must not outlive the result.
    const uint8_t* Code(dla::CompiledResult& result) {
        return static_cast<const uint8_t*>(
            result.GetCodeBuffer(device.GetDeviceMemoryManager(), 0));
    }

    std::unique_ptr<Environment> environment =
        Environment::Create(ArrayRef<std::string>(std::vector<std::string>{""}), false);
    // A copy of the environment's options, so a test may change a field without touching the
    // environment.
    compiler::CompilerOptions options = environment->GetCompilerOptions();
    Device& device = *environment->GetExecutor().PrepareDevice(compiler::TargetId::QVM);
    const qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
};

// Reads a field by copying its bytes, so the offset need not suit the alignment of T and no object
// of type T has to exist in the code buffer.
template <typename T>
T Load(const uint8_t* code, size_t offset) {
    T value;
    std::memcpy(&value, code + offset, sizeof(T));
    return value;
}

// Pins the byte layout of three node kinds. An operand entry takes 16 bytes, an address followed
// at +8 by the object id, and the output entries stand before the input entries. The checks read
// the ids because the addresses are filled in later by bindings.
TEST_F(QVMCodeTest, NodesLayTheirOutputsBeforeTheirInputs) {
    const Shape half(DataType::Float32, {1, 1, 2, 3});
    qir::Input* const x = graph.CreateInput(half, 0, true);
    qir::Input* const y = graph.CreateInput(half, 1, true);
    qir::Layer* const concat = builder.CreateConcat(kRow, {x, y}, 1);
    // The output layout has four channels for a shape of three, so each pixel gets one element of
    // padding. That makes the output pitch differ from the dense input pitch below.
    qir::Layer* const relayout =
        builder.CreateRelayout(kRow, concat->GetResult(0), {2, 2, 3}, {2, 2, 4});
    qir::Graph& branch = *module->CreateGraph();
    qir::Input* const condition = graph.CreateInput(kFlag, 2, true);
    // The entry graph itself serves as the second branch. Its id is 0 and that of the later
    // created branch is 1, so the two id fields of the node can be told apart.
    qir::Layer* const choice = builder.CreateIf(
        {kRow}, {condition, relayout->GetResult(0), concat->GetResult(0)}, &branch, &graph);
    builder.SetOutput(choice->GetResult(0), 0, true);
    builder.SetOutput(relayout->GetResult(0), 1, true);

    std::unique_ptr<dla::CompiledResult> result = Compile();
    ASSERT_NE(result, nullptr);
    const uint8_t* code = Code(*result);
    // Concat: 8 for the header and three entries of 16 give 56. Relayout: 8, two pitch records of
    // 32 and two entries give 104. If: 8, two graph ids of 4 and four entries give 80. The nodes
    // follow each other without gaps, so the later ones start at 56 and 160.
    ASSERT_EQ(result->GetCodeBufferSize(0), 56u + 104u + 80u);

    // Concat: 8-byte header, output at 8, inputs at 24 and 40.
    EXPECT_EQ(Load<uint16_t>(code, 0), 6);
    EXPECT_EQ(Load<uint16_t>(code, 2), 2);
    EXPECT_EQ(Load<uint16_t>(code, 4), 1);
    EXPECT_EQ(Load<uint16_t>(code, 6), 1);
    EXPECT_EQ(Load<uint64_t>(code, 8 + 8), concat->GetResult(0)->GetId());
    EXPECT_EQ(Load<uint64_t>(code, 24 + 8), x->GetId());
    EXPECT_EQ(Load<uint64_t>(code, 40 + 8), y->GetId());
    // Relayout: pitch records at 8 and 40, output at 72, input at 88.
    const uint8_t* node = code + 56;
    EXPECT_EQ(Load<uint16_t>(node, 0), 8);
    EXPECT_EQ(Load<uint16_t>(node, 6), 0);
    // The dense input holds 2 * 2 * 3 = 12 elements, and this slot of the pitch carries that
    // total.
    EXPECT_EQ(Load<platforms::qvm::Pitch>(node, 8).values[4], 12u);
    const platforms::qvm::Pitch out = Load<platforms::qvm::Pitch>(node, 40);
    // Steps in elements: 1 between channels, 4 between pixels because of the padding, 2 * 4 = 8
    // between rows, and 2 * 8 = 16 for the whole. The unused slots are zero.
    EXPECT_THAT(out.values, ElementsAre(1, 4, 8, 16, 16, 0, 0, 0));
    EXPECT_EQ(Load<uint64_t>(node, 72 + 8), relayout->GetResult(0)->GetId());
    EXPECT_EQ(Load<uint64_t>(node, 88 + 8), concat->GetResult(0)->GetId());
    // If: graph ids at 8 and 12, the condition the first input at 32.
    node = code + 160;
    EXPECT_EQ(Load<uint16_t>(node, 0), 2);
    EXPECT_EQ(Load<uint32_t>(node, 8), 1u);
    EXPECT_EQ(Load<uint32_t>(node, 12), 0u);
    // The output entry is at 16, after the graph ids, which puts the condition at 32 and the two
    // values handed to the branches behind it.
    EXPECT_EQ(Load<uint64_t>(node, 32 + 8), condition->GetId());
    // Every entry is bound, and the relayout's result holds its padded layout.
    EXPECT_EQ(result->GetCodeInfoTable()[0].mBindings.GetBindings().size(), 3u + 2u + 4u);
    // Two rows of two pixels of four floats are 64 bytes, where the unpadded shape would need 48.
    EXPECT_EQ(result->GetMemoryMap().QueryObject(relayout->GetResult(0)->GetId())->objSize,
              16u * 4);
    EXPECT_EQ(device.IsCompiledResultIncompatible(*result), std::nullopt);
}

// An output layer writes no node, so the code buffer has length zero. Running it must still
// succeed and not be taken for a failure.
TEST_F(QVMCodeTest, AGraphOfOutputsAloneGivesAnEmptyProgram) {
    qir::Input* const x = graph.CreateInput(kRow, 0, true);
    builder.SetOutput(x, 0, true);
    std::unique_ptr<dla::CompiledResult> result = Compile();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->GetCodeBufferSize(0), 0u);
    EXPECT_TRUE(device.Execute(*result, {}, nullptr));
}

// Compiles a single identity node, 8 bytes of header and two entries, then overwrites fields one
// at a time and expects the device to name what is wrong. The output's id lies at 16 and the
// input's address at 24.
TEST_F(QVMCodeTest, ADamagedCodeBufferIsRefusedWithAReason) {
    qir::Input* const x = graph.CreateInput(kRow, 0, true);
    builder.SetOutput(builder.Create<qir::IdentityLayer>(kRow, x)->GetResult(0), 0, true);
    std::unique_ptr<dla::CompiledResult> result = Compile();
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->GetCodeBufferSize(0), 40u);
    auto* code = static_cast<uint8_t*>(result->GetCodeBuffer(device.GetDeviceMemoryManager(), 0));
    // The copy is put back before each case, so that damage from one case cannot cause the refusal
    // expected of the next.
    const std::vector<uint8_t> sound(code, code + 40);

    // Object ids are addresses, so a damaged id is one that no object can have, not one that
    // differs from the sound id in a single byte and may name the other object.
    const struct {
        size_t offset;
        size_t length;
        uint8_t value;
        const char* reason;
    } kCases[] = {
        {0, 1, 10, "unknown kind 10"},
        {2, 1, 3, "runs past the end"},
        {2, 1, 0, "with 0 inputs and 1 outputs"},
        {16, 8, 0xFF, "that the memory map lacks"},
    };
    // With an input count of 3 the node would need 8 + 4 * 16 = 72 bytes and so runs past the 40
    // that exist. With a count of 0 it fits, and is refused for the number of its operands
    // instead.
    for (const auto& damage : kCases) {
        SCOPED_TRACE(damage.reason);
        std::memcpy(code, sound.data(), sound.size());
        std::memset(code + damage.offset, damage.value, damage.length);
        const std::optional<std::string> reason = device.IsCompiledResultIncompatible(*result);
        ASSERT_TRUE(reason.has_value());
        EXPECT_THAT(*reason, HasSubstr(damage.reason));
    }
    std::memcpy(code, sound.data(), sound.size());
    // The code is sound again here and only the table is changed. Without its binding the input
    // entry would never get an address, so the check must look for missing bindings as well as
    // wrong ones.
    result->GetCodeInfoTable()[0].mBindings.RemoveBindingsIf(
        [](const dla::Binding& binding) { return binding.mOffset == 24; });
    EXPECT_THAT(device.IsCompiledResultIncompatible(*result).value_or(""),
                HasSubstr("entry at byte 24 without its binding"));
}

// Bindings patch the code after it is checked, and a node reaches its whole object from the
// address in its entry: a binding may write that address and nothing else.
TEST_F(QVMCodeTest, ABindingThatIsNotTheAddressOfItsEntrysObjectIsRefused) {
    qir::Input* const x = graph.CreateInput(kRow, 0, true);
    builder.SetOutput(builder.Create<qir::IdentityLayer>(kRow, x)->GetResult(0), 0, true);
    std::unique_ptr<dla::CompiledResult> result = Compile();
    ASSERT_NE(result, nullptr);
    dla::BindingTable& table = result->GetCodeInfoTable()[0].mBindings;
    // A full copy, from which the table is restored for each case. The entry found below points
    // into this copy and stays valid while the live table is edited.
    const dla::BindingTable sound = table;
    const auto entry = std::ranges::find(sound.GetBindings(), 24u, &dla::Binding::mOffset);
    ASSERT_NE(entry, sound.GetBindings().end());
    const uint64_t id = entry->mObjId;
    // Picks an object other than the one the entry names, whichever of the two that is. The
    // assertion after it stops the test if both choices turn out equal, as the second case would
    // then be a correct binding.
    const uint64_t other =
        x->GetId() == id ? result->GetMemoryMap().GetObjects().back().objId : x->GetId();
    ASSERT_NE(other, id);
    using Length = dla::Binding::LengthType;
    // With replace set, the sound binding at 24 gives way to a wrong one. Otherwise the sound one
    // stays and an extra is added, which must be refused even where it repeats the first exactly.
    // The entry covers bytes 24 to 39: its address is 24 to 31 and its object id starts at 32, so
    // a 64-bit write at 28 would spoil half of each.
    const struct {
        const char* name;
        bool replace;
        uint32_t offset;
        uint64_t object;
        int32_t offsetInObject;
        Length length;
    } kCases[] = {
        {"into its object", true, 24, id, 255, Length::k64Bit},
        {"to another object", true, 24, other, 0, Length::k64Bit},
        {"of half the field", true, 24, id, 0, Length::k32Bit},
        {"twice", false, 24, id, 0, Length::k64Bit},
        {"across the field", false, 28, id, 0, Length::k64Bit},
        {"over the object id", false, 32, id, 0, Length::k64Bit},
        {"over the node's header", false, 0, id, 0, Length::k16Bit},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        table = sound;
        if (c.replace) {
            table.RemoveBindingsIf(
                [](const dla::Binding& binding) { return binding.mOffset == 24; });
        }
        table.AddBinding(c.offset, c.object, c.length, c.offsetInObject);
        EXPECT_THAT(device.IsCompiledResultIncompatible(*result).value_or(""),
                    HasSubstr(fmt::format("binding at byte {} that is not the address of its "
                                          "entry's object",
                                          c.offset)));
    }
    // With the original table back the result is accepted, which shows that the refusals came from
    // the bindings alone.
    table = sound;
    EXPECT_EQ(device.IsCompiledResultIncompatible(*result), std::nullopt);
}

TEST_F(QVMCodeTest, ALoopWhoseResultIsShorterThanItsCarriedValueIsRefused) {
    // The last turn's values are copied into the results at the length of the loop's inputs.
    qir::Graph& condition = *module->CreateGraph();
    qir::Graph& body = *module->CreateGraph();
    // Each subgraph passes its flag through an identity, so it takes and gives one Boolean, as the
    // loop's condition and its carried value both require.
    for (qir::Graph* sub : {&condition, &body}) {
        qir::LayerBuilder b(*sub);
        qir::Input* const flag = sub->CreateInput(kFlag, 0, true);
        b.SetOutput(b.Create<qir::IdentityLayer>(kFlag, flag)->GetResult(0), 0, true);
    }
    qir::Input* const flag = graph.CreateInput(kFlag, 0, true);
    qir::Layer* const loop = builder.CreateWhile({kFlag}, {flag}, &condition, &body);
    builder.SetOutput(loop->GetResult(0), 0, true);
    std::unique_ptr<dla::CompiledResult> result = Compile();
    ASSERT_NE(result, nullptr);
    // Accepted before the change, so the refusal that follows can only come from the size set
    // next.
    ASSERT_EQ(device.IsCompiledResultIncompatible(*result), std::nullopt);
    // Only the carried value's object grows to two bytes. The loop's result keeps its compiled
    // size, so a copy at the input's length would write past it.
    result->GetMemoryMap().QueryObject(flag->GetId())->objSize = 2;
    EXPECT_THAT(device.IsCompiledResultIncompatible(*result).value_or(""),
                HasSubstr("reaches past its objects"));
}

TEST_F(QVMCodeTest, ANodeWhoseModeWouldWidenPastItsResultIsRefused) {
    // A mode that widens to single precision writes twice the bytes of a half-precision result.
    const Shape half(DataType::Float16, {1, 2, 2, 3});
    // Both node kinds that convert elements are tried. Each turn builds its own context and
    // module, so that each compiled program holds a single node starting at byte 0.
    for (const bool relayout : {true, false}) {
        SCOPED_TRACE(relayout);
        const qir::Context local;
        std::unique_ptr<qir::Module, qir::ModuleDeleter> own = qir::Module::Create(local);
        qir::Graph& g = *own->CreateGraph();
        qir::LayerBuilder b(g);
        qir::Input* const x = g.CreateInput(relayout ? half : kRow, 0, true);
        // The cast to the base type gives both arms of the conditional one common pointer type.
        qir::Layer* const layer =
            relayout ? static_cast<qir::Layer*>(b.CreateRelayout(half, x, {2, 2, 3}, {2, 2, 3}))
                     : b.CreateCast(half, x);
        b.SetOutput(layer->GetResult(0), 0, true);
        const qvm::QVMTarget target(options);
        std::ostringstream report;
        const compiler::GraphBindings bindings(*own);
        std::unique_ptr<dla::CompiledResult> result =
            target.GenCompiledResult(g, device, report, bindings).MoveResult().first;
        ASSERT_NE(result, nullptr);
        ASSERT_EQ(device.IsCompiledResultIncompatible(*result), std::nullopt);
        auto* code =
            static_cast<uint8_t*>(result->GetCodeBuffer(device.GetDeviceMemoryManager(), 0));
        // Byte 6 is the low byte of the mode field. The result has 12 half-precision elements, 24
        // bytes, and widening would write 12 * 4 = 48.
        code[6] = 2;
        EXPECT_THAT(device.IsCompiledResultIncompatible(*result).value_or(""),
                    HasSubstr("reaches past its objects"));
    }
}

TEST_F(QVMCodeTest, ANodeOverATypeOrModeThatItsKindDoesNotComputeIsRefused) {
    // The device would end the process at run time on either: they are refused when loaded.
    const Shape half(DataType::Float16, {1, 2, 2, 3});
    // The relayout case spoils the element type in the memory map and leaves the code alone. The
    // cast case spoils the mode in the code and leaves the map alone. The check therefore has to
    // read both places.
    for (const bool relayout : {true, false}) {
        SCOPED_TRACE(relayout);
        const qir::Context local;
        std::unique_ptr<qir::Module, qir::ModuleDeleter> own = qir::Module::Create(local);
        qir::Graph& g = *own->CreateGraph();
        qir::LayerBuilder b(g);
        qir::Input* const x = g.CreateInput(half, 0, true);
        qir::Layer* const layer =
            relayout ? static_cast<qir::Layer*>(b.CreateRelayout(half, x, {2, 2, 3}, {2, 2, 3}))
                     : b.CreateCast(kRow, x);
        b.SetOutput(layer->GetResult(0), 0, true);
        const qvm::QVMTarget target(options);
        std::ostringstream report;
        const compiler::GraphBindings bindings(*own);
        std::unique_ptr<dla::CompiledResult> result =
            target.GenCompiledResult(g, device, report, bindings).MoveResult().first;
        ASSERT_NE(result, nullptr);
        ASSERT_EQ(device.IsCompiledResultIncompatible(*result), std::nullopt);
        if (relayout) {
            // The element kind lost, the asymmetric bit left: elements of no size.
            result->GetMemoryMap().QueryObject(x->GetId())->objDataType = DataType::FromValue(0x40);
        } else {
            auto* code =
                static_cast<uint8_t*>(result->GetCodeBuffer(device.GetDeviceMemoryManager(), 0));
            code[6] = 3;
        }
        EXPECT_THAT(device.IsCompiledResultIncompatible(*result).value_or(""),
                    HasSubstr(relayout ? "with mode 0 over elements of type 0x40"
                                       : "with mode 3 over elements of type"));
    }
}

// The size check alone cannot catch this: with a zero step the farthest element the node writes
// comes closer, so the result looks large enough. The pitch has to be checked for itself.
TEST_F(QVMCodeTest, ARelayoutWhoseOutputPitchFoldsItsElementsTogetherIsRefused) {
    // Pixels stepped by nothing all land on the first: the result would stay small while the
    // node walks every element of its extents.
    const Shape half(DataType::Float16, {1, 2, 2, 3});
    qir::Input* const x = graph.CreateInput(half, 0, true);
    builder.SetOutput(builder.CreateRelayout(half, x, {2, 2, 3}, {2, 2, 3})->GetResult(0), 0, true);
    std::unique_ptr<dla::CompiledResult> result = Compile();
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(device.IsCompiledResultIncompatible(*result), std::nullopt);
    auto* code = static_cast<uint8_t*>(result->GetCodeBuffer(device.GetDeviceMemoryManager(), 0));
    const platforms::qvm::Pitch sound = platforms::qvm::CastRelayoutNode(code).GetOutputPitch();
    platforms::qvm::Pitch folded = sound;
    // Slot 1 is the step between pixels, 3 in the sound pitch. At 0, both pixels of a row would be
    // written over the same three elements.
    folded.values[1] = 0;
    // The output pitch sits at 40, after the 8-byte header and the 32-byte input pitch.
    std::memcpy(code + 40, &folded, sizeof(folded));
    EXPECT_THAT(device.IsCompiledResultIncompatible(*result).value_or(""),
                HasSubstr("output pitch folds its elements together"));
    std::memcpy(code + 40, &sound, sizeof(sound));
    EXPECT_EQ(device.IsCompiledResultIncompatible(*result), std::nullopt);
}

// Runs two independent nodes on real buffers, then repeats the run with runtime shapes that do not
// fit, to show that the bounds are checked again at execution.
TEST_F(QVMCodeTest, RequantizationFlipsTheTopBitARelayoutKeepsPaddingAndNeitherLeavesItsObjects) {
    // Flipping the top bit adds 128 to the stored value, and -3 + 128 = 125 is the other zero
    // point. With equal scales, every element keeps its real value.
    const Shape asymInt8(DataType(DataType::Int8, true, true), {1, 1, 1, 4}, 0.5f, -3);
    const Shape asymUInt8(DataType(DataType::UInt8, true, true), {1, 1, 1, 4}, 0.5f, 125);
    qir::Input* const q = graph.CreateInput(asymInt8, 0, true);
    qir::Input* const x = graph.CreateInput(kRow, 1, true);
    qir::Layer* const requant = builder.CreateRequantize(asymUInt8, q);
    qir::Layer* const relayout = builder.CreateRelayout(kRow, x, {2, 2, 3}, {2, 2, 4});
    builder.SetOutput(requant->GetResult(0), 0, true);
    builder.SetOutput(relayout->GetResult(0), 1, true);
    std::unique_ptr<dla::CompiledResult> result = Compile();
    ASSERT_NE(result, nullptr);

    // Each tensor's buffer, bound as the executor would.
    DeviceMemoryManager& manager = device.GetDeviceMemoryManager();
    std::vector<uint8_t> in = {0x00, 0x7F, 0x80, 0xFF};
    std::vector<uint8_t> flipped(4);
    std::vector<float> dense(12);
    for (size_t i = 0; i < dense.size(); ++i) {
        dense[i] = static_cast<float>(i);
    }
    // Filled with a value that the input does not contain, so that padding the node must leave
    // alone can be told from elements it wrote.
    std::vector<float> padded(16, -1.0f);
    const std::pair<const qir::Tensor*, void*> bound[] = {{q, in.data()},
                                                          {requant->GetResult(0), flipped.data()},
                                                          {x, dense.data()},
                                                          {relayout->GetResult(0), padded.data()}};
    dla::MemoryMap& map = result->GetMemoryMap();
    // The allocation comes before the hint, which works on the buffer's handle. The device binds
    // after the loop, once each tensor has its memory.
    for (const auto& [tensor, data] : bound) {
        dla::MemoryMap::BufferInfo& buffer = *map.QueryBufferInfo(tensor->GetId());
        ASSERT_TRUE(Executor::DmmAlloc(buffer, manager, *result));
        ASSERT_TRUE(manager.HintFrontendBuffer(buffer.handle, data, nullptr, 0));
        buffer.alwaysRebind = true;
    }
    device.Bind(*result);
    ASSERT_TRUE(device.Execute(*result, {}, nullptr));

    EXPECT_THAT(flipped, ElementsAre(0x80, 0xFF, 0x00, 0x7F));
    for (uint32_t h = 0; h < 2; ++h) {
        for (uint32_t w = 0; w < 2; ++w) {
            for (uint32_t c = 0; c < 4; ++c) {
                // The source steps by 3 and 6, the result by 4 and 8. For h = 1, w = 0, c = 2,
                // element 8 of the input lands at 10 of the output, while 11 is padding and keeps
                // -1.
                const float expected = c < 3 ? dense[c + 3 * w + 6 * h] : -1.0f;
                EXPECT_EQ(padded[c + 4 * w + 8 * h], expected) << h << w << c;
            }
        }
    }

    // Shapes found at run time, as a dynamic network's are, were not there when the code was
    // checked: one that is still unknown or reaches past its objects stops the run.
    const uint32_t kAny = qir::Dimensions::kDynamic;
    // The first shape has 18 elements where the buffer holds 12. The third needs 0x20000001 * 2 *
    // 3 * 4 bytes, which cut to 32 bits is just 24 and would seem to fit in 48, so the size must
    // be computed without wrapping. The last asks for 8 bytes of a 4-byte object.
    const struct {
        const qir::Tensor* tensor;
        qir::Dimensions dims;
        const char* reason;
    } kCases[] = {
        {x, {1, 3, 2, 3}, "a node of kind 8 that reaches past its objects"},
        {x, {1, kAny, 2, 3}, "a node of kind 8 over a shape that is still unknown"},
        {x, {1, 0x20000001, 2, 3}, "a node of kind 8 that reaches past its objects"},
        {q, {1, 1, 1, 8}, "a node of kind 1 that reaches past its objects"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.reason);
        dla::MemoryObject& object = *map.QueryObject(c.tensor->GetId());
        const qir::Dimensions kept = object.objRuntimeDimensions;
        object.objRuntimeDimensions = c.dims;
        // Made anew for each case, so the text searched comes from this run alone. Execute gives
        // just false, and the reason is found in the log.
        const LogCapture log;
        EXPECT_FALSE(device.Execute(*result, {}, nullptr));
        EXPECT_THAT(log.Text(), HasSubstr(c.reason));
        object.objRuntimeDimensions = kept;
    }
    // A refused run leaves the result usable: with the shapes restored it runs again.
    EXPECT_TRUE(device.Execute(*result, {}, nullptr));
}

// The first run must give the constant and later runs the input. The two hold different bytes, so
// each run shows which one was copied.
TEST_F(QVMCodeTest, AnInitOnceGivesItsInitialValueOnlyAtTheFirstRun) {
    const Shape bytes(DataType::UInt8, {1, 1, 1, 4});
    const uint8_t initial[] = {9, 8, 7, 6};
    qir::Input* const x = graph.CreateInput(bytes, 0, true);
    qir::Constant* const start = qir::Constant::Create(context, bytes, initial);
    qir::Layer* const once = builder.CreateInitOnce(bytes, x, start);
    builder.SetOutput(once->GetResult(0), 0, true);
    std::unique_ptr<dla::CompiledResult> result = Compile();
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(device.IsCompiledResultIncompatible(*result), std::nullopt);

    DeviceMemoryManager& manager = device.GetDeviceMemoryManager();
    std::vector<uint8_t> in = {1, 2, 3, 4};
    std::vector<uint8_t> out(4);
    dla::MemoryMap& map = result->GetMemoryMap();
    for (const auto& [tensor, data] :
         {std::pair<const qir::Tensor*, void*>{x, in.data()}, {once->GetResult(0), out.data()}}) {
        dla::MemoryMap::BufferInfo& buffer = *map.QueryBufferInfo(tensor->GetId());
        ASSERT_TRUE(Executor::DmmAlloc(buffer, manager, *result));
        ASSERT_TRUE(manager.HintFrontendBuffer(buffer.handle, data, nullptr, 0));
        buffer.alwaysRebind = true;
    }
    device.Bind(*result);
    ASSERT_TRUE(device.Execute(*result, {}, nullptr));
    EXPECT_THAT(out, ElementsAre(9, 8, 7, 6));
    for (int run = 0; run < 2; ++run) {
        // Cleared before each run, so a node that copied nothing would not pass on the bytes of
        // the run before.
        std::fill(out.begin(), out.end(), 0);
        ASSERT_TRUE(device.Execute(*result, {}, nullptr));
        EXPECT_THAT(out, ElementsAre(1, 2, 3, 4));
    }
    // The stored code keeps its flag set, so that a restored network initialises again.
    EXPECT_EQ(Code(*result)[8], 1);
}

TEST_F(QVMCodeTest, AnInitOnceThatWouldCopyPastItsValueOrResultIsRefused) {
    // The copy takes the length of the first operand; a shorter initial value or result is
    // reached past its end.
    const Shape wide(DataType::UInt8, {1, 1, 1, 8});
    const Shape narrow(DataType::UInt8, {1, 1, 1, 4});
    const uint8_t initial[8] = {};
    // In the first case an 8-byte copy would read past the 4-byte initial value, in the second it
    // would write past the 4-byte result. Compilation lets both through, and the refusal comes
    // from the device's check.
    const struct {
        const Shape& value;
        const Shape& result;
    } kCases[] = {{narrow, wide}, {wide, narrow}};
    for (const auto& shapes : kCases) {
        const qir::Context local;
        std::unique_ptr<qir::Module, qir::ModuleDeleter> own = qir::Module::Create(local);
        qir::Graph& g = *own->CreateGraph();
        qir::LayerBuilder b(g);
        qir::Input* const x = g.CreateInput(wide, 0, true);
        qir::Layer* const once =
            b.CreateInitOnce(shapes.result, x, qir::Constant::Create(local, shapes.value, initial));
        b.SetOutput(once->GetResult(0), 0, true);
        const qvm::QVMTarget target(options);
        std::ostringstream report;
        const compiler::GraphBindings bindings(*own);
        std::unique_ptr<dla::CompiledResult> result =
            target.GenCompiledResult(g, device, report, bindings).MoveResult().first;
        ASSERT_NE(result, nullptr);
        EXPECT_THAT(device.IsCompiledResultIncompatible(*result).value_or(""),
                    HasSubstr("reaches past its objects"));
    }
}

// Adds a verifier run to the fixture. Layers gather in one graph over a test, so a test adds a
// layer and then asks for the verdict on the newest.
class QVMVerifierTest : public QVMCodeTest {
protected:
    /// The verdict and the report of the last layer of the graph.
    std::pair<bool, std::string> Verify() {
        // Built anew on each call, so it sees the layers added and the options changed since the
        // last one.
        qvm::QVMLayerVerifier verifier(options, graph.GetLayers(), true);
        verifier.Run();
        return {verifier.GetSupported().back(), verifier.GetReports().back()};
    }

    // Builds one line of the expected report. A layer refused for several reasons has one such
    // line for each, joined in the order of the checks.
    static std::string Line(const std::string& reason) { return " ├ QVM: " + reason + "\n"; }
};

TEST_F(QVMVerifierTest, ConcatsOfTwoOnHWithBatchOneAreSupported) {
    qir::Input* const x = graph.CreateInput(Shape(DataType::Float32, {2, 1, 2, 3}), 0, true);
    builder.CreateConcat(Shape(DataType::Float32, {2, 1, 2, 9}), {x, x, x}, 3);
    // This concat also has the wrong batch size and axis, yet only the input count is reported, so
    // that check ends the verification of the layer. The next one has two inputs and gets both
    // remaining reasons.
    EXPECT_EQ(Verify(), std::make_pair(false, Line("inputTensor num should be equal to 2")));
    builder.CreateConcat(Shape(DataType::Float32, {2, 1, 2, 6}), {x, x}, 3);
    EXPECT_EQ(Verify(), std::make_pair(false, Line("batch size should be equal to 1") +
                                                  Line("Axis should be equal to DimIdx::H")));
    qir::Input* const y = graph.CreateInput(Shape(DataType::Float32, {1, 1, 2, 3}), 1, true);
    builder.CreateConcat(kRow, {y, y}, 1);
    EXPECT_EQ(Verify(), std::make_pair(true, std::string()));
}

TEST_F(QVMVerifierTest, RequantizationsAreSupportedOnlyWhereFlippingTheTopBitKeepsTheValue) {
    const DataType int8(DataType::Int8, true, true);
    const DataType uint8(DataType::UInt8, true, true);
    // The source has scale 0.5 and zero point -3, so a flipped top bit needs scale 0.5 and zero
    // point -3 + 128 = 125. The second case breaks the scale and the third the zero point.
    const struct {
        float scale;
        int32_t zeroPoint;
        bool supported;
    } kCases[] = {{0.5f, 125, true}, {0.25f, 125, false}, {0.5f, 128, false}};
    qir::Input* const q = graph.CreateInput(Shape(int8, {1, 4}, 0.5f, -3), 0, true);
    for (const auto& target : kCases) {
        builder.CreateRequantize(Shape(uint8, {1, 4}, target.scale, target.zeroPoint), q);
        const auto [supported, report] = Verify();
        EXPECT_EQ(supported, target.supported) << target.scale << " " << target.zeroPoint;
        if (!target.supported) {
            EXPECT_EQ(report, Line("Unsupported requantization from Int8-Asymmetric to "
                                   "UInt8-Asymmetric"));
        }
    }
}

TEST_F(QVMVerifierTest, RelayoutsKeepTheirTypeOrConvertBetweenHalfAndSingle) {
    qir::Input* const x = graph.CreateInput(kRow, 0, true);
    // The source is single precision, so the cases are no conversion, a conversion to half, and
    // one to an integer type, which is refused.
    const struct {
        DataType to;
        bool supported;
    } kCases[] = {{DataType::Float32, true}, {DataType::Float16, true}, {DataType::Int8, false}};
    for (const auto& target : kCases) {
        builder.CreateRelayout(Shape(target.to, {1, 2, 2, 3}), x, {2, 2, 3}, {2, 2, 3});
        EXPECT_EQ(Verify().first, target.supported) << target.to;
    }
}

TEST_F(QVMVerifierTest, CastsNeedGraphBridging) {
    qir::Input* const x = graph.CreateInput(kRow, 0, true);
    builder.CreateCast(Shape(DataType::Float16, {1, 2, 2, 3}), x);
    EXPECT_TRUE(Verify().first);
    // The same layer is verified again, so the option alone turns the verdict.
    options.graphBridging = false;
    EXPECT_EQ(Verify(),
              std::make_pair(false, Line("Unsupport cast when graph bridging is disabled.")));
}

// Runs the target's pipeline over x, cast, relayout, relayout, cast, cast and checks which casts
// are absorbed. The relayouts are changed in place, so the pointers to them stay usable
// afterwards, while those to the fused casts must not be used.
TEST_F(QVMCodeTest, AFusedCastLeavesOneRelayoutThatConverts) {
    const Shape half(DataType::Float16, {1, 2, 2, 3});
    qir::Input* const x = graph.CreateInput(kRow, 0, true);
    // A cast before a relayout, and a relayout whose cast follows it.
    qir::Layer* const before = builder.CreateCast(half, x);
    qir::Layer* const first =
        builder.CreateRelayout(half, before->GetResult(0), {2, 2, 3}, {2, 2, 3});
    qir::Layer* const second =
        builder.CreateRelayout(half, first->GetResult(0), {2, 2, 3}, {2, 2, 3});
    qir::Layer* const after = builder.CreateCast(kRow, second->GetResult(0));
    qir::Layer* const shared = builder.CreateCast(half, after->GetResult(0));
    builder.SetOutput(shared->GetResult(0), 0, true);
    // A second reader of the single-precision value. If the last cast were also drawn into the
    // relayout, this output would get half precision.
    builder.SetOutput(after->GetResult(0), 1, true);

    const qvm::QVMTarget target(options);
    ASSERT_TRUE(std::get<0>(target.GetQIRPipeline().Run(graph)));

    std::vector<qir::Layer::Kind> kinds;
    for (const qir::Layer& layer : graph.GetLayers()) {
        kinds.push_back(layer.GetKind());
    }
    using Kind = qir::Layer::Kind;
    EXPECT_THAT(kinds, ElementsAre(Kind::RelayoutLayer, Kind::RelayoutLayer, Kind::CastLayer,
                                   Kind::OutputLayer, Kind::OutputLayer));
    // The first relayout now reads the single-precision input directly and does the narrowing that
    // the removed cast did.
    EXPECT_EQ(first->GetOperand(0), x);
    EXPECT_EQ(first->GetResult(0)->GetShape().GetDataType(), DataType(DataType::Float16));
    // The cast after the second relayout is gone, and its type with it into the relayout.
    EXPECT_EQ(second->GetResult(0)->GetShape().GetDataType(), DataType(DataType::Float32));
    EXPECT_EQ(shared->GetOperand(0), second->GetResult(0));
}

// Either relayout could take over the cast between them. The test fixes the choice: the first
// keeps its single-precision result and the second reads that and writes half precision.
TEST_F(QVMCodeTest, ACastBetweenTwoRelayoutsLeavesTheConversionToTheSecond) {
    const Shape half(DataType::Float16, {1, 2, 2, 3});
    qir::Input* const x = graph.CreateInput(kRow, 0, true);
    qir::Layer* const first = builder.CreateRelayout(kRow, x, {2, 2, 3}, {2, 2, 4});
    qir::Layer* const cast = builder.CreateCast(half, first->GetResult(0));
    qir::Layer* const second =
        builder.CreateRelayout(half, cast->GetResult(0), {2, 2, 4}, {2, 2, 3});
    builder.SetOutput(second->GetResult(0), 0, true);

    const qvm::QVMTarget target(options);
    ASSERT_TRUE(std::get<0>(target.GetQIRPipeline().Run(graph)));
    // The two relayouts and the output layer are left.
    EXPECT_EQ(graph.GetLayers().size(), 3u);
    EXPECT_EQ(second->GetOperand(0), first->GetResult(0));
    EXPECT_EQ(first->GetResult(0)->GetShape().GetDataType(), DataType(DataType::Float32));
    EXPECT_EQ(second->GetResult(0)->GetShape().GetDataType(), DataType(DataType::Float16));
}

}  // namespace
}  // namespace qavren::test
