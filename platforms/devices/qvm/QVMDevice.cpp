/*
 * Runs compiled code on the host by walking a buffer of nodes and handing each one to the Execute
 * method of its kind. IsCompiledResultIncompatible vets the single code object; FitDynamicShape
 * settles sizes, grows buffers and patches addresses into the code, and Execute reads the data
 * through those nodes. If and While nodes start other graphs of the network through RunGraphImpl,
 * which pushes a frame on the executor, so inference nests. What must outlast one run, the record
 * of InitOnce nodes already run, is kept in the result's QVMSectionList and not in the device.
 */
#include "qavren/platforms/qvm/QVMDevice.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platforms/devices/qvm/QVMCodeVerifier.h"
#include "qavren/common/Float16.h"
#include "qavren/common/Logging.h"
#include "qavren/common/Timer.h"
#include "qavren/dla/CompiledGraph.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/runtime/DeviceRegistry.h"
#include "qavren/runtime/Executor.h"

namespace qavren::platforms {
namespace {

std::unique_ptr<Device> CreateDevice(Executor& executor) {
    return std::make_unique<qvm::QVMDevice>(executor);
}

}  // namespace

// Registers a factory and not a device: each device keeps the executor it is created with, because
// If, While and UpdateInput nodes call back into it.
void InitializeQVMDevice() {
    DeviceRegistry::Get().Register(compiler::TargetId::QVM, CreateDevice);
}

}  // namespace qavren::platforms

namespace qavren::platforms::qvm {
namespace {

using BufferType = dla::MemoryMap::BufferType;

const TimerAttr kExecuteTimer{
    "Qavren VM Execute", "Execute On Device", "qvm", "QVM Status (LEVEL 2)", true, true, true};
const TimerAttr kPreprocessTimer{
    "PreprocessInput", "Input Preprocess", "qvm", "QVM Device Status (LEVEL 2)", true, true, true};
const TimerAttr kPostprocessTimer{"PostprocessOutput",
                                  "Output Postprocess",
                                  "qvm",
                                  "QVM Device Status (LEVEL 2)",
                                  true,
                                  true,
                                  true};

// Ends a method at a case it cannot compute. The fatal log is relied on not to return, since what
// follows it is marked unreachable; callers therefore need no return value after the call.
[[noreturn]] void Unimplemented(std::string_view signature, std::string_view reason) {
    QAVREN_LOG(FATAL) << signature << " unimplemented " << reason;
    __builtin_unreachable();
}

/// The object must be in the map: preparation has checked every id of the code.
const dla::MemoryObject& ObjectOf(const dla::MemoryMap& map, uint64_t id) {
    const dla::MemoryObject* object = map.QueryObject(id);
    QAVREN_CHECK(object != nullptr);
    return *object;
}

// Gives bytes, whereas ElementCount below gives elements: a dense 2 x 3 float32 object has 24 here
// and 6 there.
uint64_t RuntimeSize(const dla::MemoryMap& map, uint64_t id) {
    return ObjectOf(map, id).GetRuntimeShape().GetPhysicalSize();
}

uint64_t ElementCount(const dla::MemoryMap& map, uint64_t id) {
    return ObjectOf(map, id).objRuntimeDimensions.GetSize();
}

/// The bytes an object holds for the current inference: its padded layout when its strides are
/// set, else its runtime shape.
uint64_t CurrentSize(const dla::MemoryObject& object) {
    if (!object.pitch.IsValid()) {
        return object.GetRuntimeShape().GetPhysicalSize();
    }
    const qir::Pitch pitch = object.GetTensorPitch();
    // The pitch covers width, height and channel only, so the batch is taken from the dimensions
    // brought to 4D. Batch 2, a pitch of 8 x 4 x 3 and float32 elements give 2 * 8 * 4 * 3 * 4 =
    // 768 bytes.
    const uint64_t batch = To4D(object.objRuntimeDimensions)[qir::Dimensions::N];
    return batch * pitch.width * pitch.height * pitch.channel * object.objDataType.GetSize();
}

// Works on raw bytes with unaligned access, as callers pass byte offsets into a buffer that need
// not fall on a float boundary. 1.0f, for one, is stored as the bits 0x3C00.
void ConvertFloat32ToFloat16(const uint8_t* source, uint8_t* destination) {
    StoreUnaligned(destination, Float16(LoadUnaligned<float>(source)).GetBits());
}

// Has the same signature as its counterpart above, because ExecuteCastRelayout picks one of the
// two through a function pointer.
void ConvertFloat16ToFloat32(const uint8_t* source, uint8_t* destination) {
    StoreUnaligned(destination,
                   static_cast<float>(Float16::FromBits(LoadUnaligned<uint16_t>(source))));
}

}  // namespace

// Lays out one of the loop's two buffer sets in the order of the body's inputs. With initialise,
// the node's outputs come first, then arena copies up to the body's output count, then the node's
// own inputs. One node output with a body of 2 outputs and 3 inputs gives output 0, an arena copy
// of input 1 and input 2 itself. Without initialise the first two come from the arena and are left
// unfilled. The arena owns its buffers, so it must outlive the set.
BufferSet PrepareBuffers(memory::LinearAllocator& arena, const dla::CompiledGraph& body,
                         const QVMNode& node, const dla::MemoryMap& map, bool initialise) {
    const uint64_t inputCount = body.GetIOMap().GetInputMap().mData.size();
    const uint64_t outputCount = body.GetIOMap().GetOutputMap().mData.size();
    BufferSet set;
    uint32_t index = 0;
    if (initialise) {
        for (; index < node.GetOutputCount(); ++index) {
            const uint64_t size = ObjectOf(map, node.GetOutput(index).id).objSize;
            // An input and its output may differ in size, and the smaller one bounds the copy: 16
            // bytes of input for 24 of output copy 16.
            const uint64_t copied = std::min(size, ObjectOf(map, node.GetInput(index).id).objSize);
            set.emplace_back(node.GetOutputData(index), size);
            std::memcpy(node.GetOutputData(index), node.GetInputData(index), copied);
        }
    }
    for (; index < outputCount; ++index) {
        const uint64_t size = ObjectOf(map, node.GetInput(index).id).objSize;
        // An object of size 0 still takes one byte of the arena, while the size noted in the set
        // stays 0.
        auto* const buffer = arena.allocate<uint8_t>(std::max<uint64_t>(size, 1));
        if (initialise) {
            std::memcpy(buffer, node.GetInputData(index), size);
        }
        set.emplace_back(buffer, size);
    }
    // No body output feeds these inputs, so both sets point at the node's own data and each pass
    // reads the same memory.
    for (; index < inputCount; ++index) {
        set.emplace_back(node.GetInputData(index), ObjectOf(map, node.GetInput(index).id).objSize);
    }
    return set;
}

// Answers true the first time an offset is given and false from then on, recording it as it
// answers. The offset counts from the start of the code, so it does not depend on where the code
// buffer lies.
bool QVMSectionList::MarkRun(uint64_t nodeOffset) {
    if (std::find(mRun.begin(), mRun.end(), nodeOffset) != mRun.end()) {
        return false;
    }
    mRun.push_back(nodeOffset);
    return true;
}

QVMDevice::QVMDevice(Executor& executor)
    : DeviceBase(executor.GetDeviceOptions()), mExecutor(&executor) {}

StaticString QVMDevice::GetName() {
    return util::GetTypeName<QVMDevice>();
}

// Returns the reason for a refusal, or none. The code is sought in the static data first and in
// the device buffer after that. Execute later takes entry 0 of the code table without asking,
// which relies on the refusal here of a table with any other size than 1.
std::optional<std::string> QVMDevice::IsCompiledResultIncompatible(
    const dla::CompiledResult& result) const {
    if (result.GetCodeInfoTable().size() != 1) {
        return "a code table without exactly one code object";
    }
    const uint64_t size = result.GetCodeBufferSize(0);
    const uint8_t* code = nullptr;
    const auto stored = result.GetStaticData().find(result.GetCodeObjId(0));
    if (stored != result.GetStaticData().end()) {
        // The verifier is given the declared size, so the stored bytes must match it: with 100
        // bytes stored and 128 declared it would be told of 28 that are not there.
        if (stored->second.size() != size) {
            return fmt::format("code of {} bytes in a buffer of {}", stored->second.size(), size);
        }
        code = reinterpret_cast<const uint8_t*>(stored->second.data());
    } else {
        code = static_cast<const uint8_t*>(result.GetCodeBuffer(GetDeviceMemoryManager(), 0));
    }
    // A null address is accepted for empty code only; with bytes declared, the verifier would have
    // nothing to read them from.
    if (code == nullptr && size != 0) {
        return "code that is not in host memory";
    }
    return VerifyCodeBuffer(code, size, result.GetMemoryMap(),
                            result.GetCodeInfoTable()[0].mBindings);
}

// Puts the common sections into a QVMSectionList at load time, so that the record of run nodes has
// its place in the result from the start. A null from the base call is passed on, since there is
// no list to move from.
std::unique_ptr<dla::CompiledResultSectionList> QVMDevice::DeserializeRawSections(
    ArrayRef<dla::RawSection> sections) const {
    std::unique_ptr<dla::CompiledResultSectionList> common =
        Device::DeserializeRawSections(sections);
    if (common == nullptr) {
        return nullptr;
    }
    return std::make_unique<QVMSectionList>(std::move(*common));
}

// Goes from node to node until the end of the code. A failure ends the run at once, and what
// earlier nodes have written stays written. The code must have passed VerifyCodeBuffer, since
// kinds and node lengths are used here as they stand.
bool QVMDevice::Execute(dla::CompiledResult& result, const InferenceOptions& options,
                        SubgraphQoSInfo*) {
    const NamedScopeTimer timer(kExecuteTimer);
    // A field whose object has no memory yet still holds no address: nothing has bound that
    // input or output of the result.
    const dla::MemoryMap& map = result.GetMemoryMap();
    for (const dla::Binding& binding : result.GetCodeInfoTable()[0].mBindings.GetBindings()) {
        const dla::MemoryMap::BufferInfo* buffer = map.QueryBufferInfo(binding.mObjId);
        if (buffer == nullptr || !buffer->allocated) {
            QAVREN_LOG(ERROR) << "QVM device cannot run code whose object 0x" << std::hex
                              << binding.mObjId << std::dec << " has no memory";
            return false;
        }
    }
    auto* const code = static_cast<uint8_t*>(result.GetCodeBuffer(GetDeviceMemoryManager(), 0));
    const uint64_t size = result.GetCodeBufferSize(0);
    for (uint8_t* position = code; position < code + size;) {
        const QVMNode node(position);
        // Shapes found at run time were not there to check with the code.
        if (std::optional<std::string> reason = CheckSizes(node, result.GetMemoryMap(), true)) {
            QAVREN_LOG(ERROR) << "QVM device cannot run " << *reason << " at byte "
                              << position - code;
            return false;
        }
        bool succeeded = true;
        // The .def file expands to one case per kind, which views the same bytes as that kind's
        // record and calls the Execute method named after it. A new kind therefore needs both an
        // entry there and a method here.
        switch (node.GetKind()) {
#define QAVREN_QVM_NODE(number, kind, record, layerKind, entries)     \
    case NodeKind::kind:                                              \
        succeeded = Execute##kind(record(position), result, options); \
        break;
#include "qavren/platforms/qvm/QVMNodeKinds.def"
#undef QAVREN_QVM_NODE
        }
        if (!succeeded) {
            return false;
        }
        // Nodes differ in length with their entries, so the next position has to come from the
        // node itself.
        position = GetNextNode(node);
    }
    return true;
}

// The expanded switch calls a method for each kind it lists, so a node without work needs one too.
bool QVMDevice::ExecuteNop(const NopNode&, dla::CompiledResult&, const InferenceOptions&) {
    return true;
}

bool QVMDevice::ExecuteRequant(const RequantNode& node, const dla::CompiledResult& result,
                               const InferenceOptions&) {
    if (node.GetParameter() > 1) {
        return true;
    }
    const uint8_t* in = node.GetInputData(0);
    uint8_t* out = node.GetOutputData(0);
    const uint64_t size = RuntimeSize(result.GetMemoryMap(), node.GetInput(0).id);
    for (uint64_t index = 0; index < size; ++index) {
        // Flipping the top bit shifts an 8-bit value by 128 and so turns unsigned into signed or
        // back: unsigned 200 is 0xC8, becomes 0x48 and reads as signed 72, which is 200 - 128.
        out[index] = in[index] ^ 0x80;
    }
    return true;
}

bool QVMDevice::ExecuteIf(const ControlFlowNode& node, const dla::CompiledResult& result,
                          const InferenceOptions&) {
    // Input 0 is the condition, read as a single byte: nonzero picks graph 0 of the node, zero
    // picks graph 1.
    const uint32_t graphId = node.GetGraphId(*node.GetInputData(0) != 0 ? 0 : 1);
    return RunIfSubGraph(graphId, node, result.GetMemoryMap());
}

// Runs condition and body by turns over two buffer sets that swap roles after each pass, so that
// the body reads its state from one set while it writes the other, and no state is copied between
// passes. The first set begins with the node's outputs, so after an even number of passes the
// results are in place already; after an odd number they lie in the arena and are copied out.
bool QVMDevice::ExecuteWhile(const ControlFlowNode& node, const dla::CompiledResult& result,
                             const InferenceOptions& options) {
    const uint32_t conditionId = node.GetGraphId(0);
    const uint32_t bodyId = node.GetGraphId(1);
    const dla::CompiledGraph* body = FindGraph(bodyId);
    if (body == nullptr) {
        return false;
    }
    const dla::MemoryMap& map = result.GetMemoryMap();
    const uint64_t bodyInputs = body->GetIOMap().GetInputMap().mData.size();
    const uint64_t bodyOutputs = body->GetIOMap().GetOutputMap().mData.size();
    // PrepareBuffers indexes the node's inputs up to both counts of the body, and the final copy
    // indexes a set up to the node's output count, so these bounds must hold first. A node with 3
    // inputs and 2 outputs can take a body with 3 inputs and 2 outputs, but not one with 4 inputs.
    if (bodyInputs > node.GetInputCount() || bodyOutputs > node.GetInputCount() ||
        node.GetOutputCount() > bodyOutputs) {
        QAVREN_LOG(ERROR) << "The loop body has " << bodyInputs << " inputs and " << bodyOutputs
                          << " outputs; its node has " << node.GetInputCount() << " and "
                          << node.GetOutputCount();
        return false;
    }

    memory::LinearAllocator arena;
    // Only the first set needs the starting values; the first pass of the body fills the second
    // before the condition reads it.
    const BufferSet first = PrepareBuffers(arena, *body, node, map, true);
    const BufferSet second = PrepareBuffers(arena, *body, node, map, false);
    // The condition graph writes its answer into this byte through the set below, so it must live
    // as long as the loop.
    uint8_t flag = 0;
    const BufferSet condition{{&flag, 1}};
    TimeoutChecker<std::chrono::milliseconds> checker(options.loopTimeout);
    checker.Start();

    const BufferSet* current = &first;
    const BufferSet* other = &second;
    while (true) {
        if (!RunWhileSubGraph(conditionId, *current, condition)) {
            return false;
        }
        // The condition is tested before the body, so the loop may make no pass at all; the
        // outputs then hold the starting values that PrepareBuffers copied into them.
        if (flag == 0) {
            if (current != &first) {
                for (uint32_t index = 0; index < node.GetOutputCount(); ++index) {
                    std::memcpy(node.GetOutputData(index), (*current)[index].first,
                                (*current)[index].second);
                }
            }
            return true;
        }
        if (!RunWhileSubGraph(bodyId, *current, *other)) {
            return false;
        }
        // The time is looked at between passes only. A pass under way is not cut short, and a loop
        // that overruns in its last pass fails even if the condition would have ended it next.
        if (checker.IsTimeout()) {
            QAVREN_LOG(ERROR) << "The loop ran out of its time-out of " << options.loopTimeout
                              << " ms";
            options.SetStatus(InferenceOptions::kTimeout);
            return false;
        }
        std::swap(current, other);
    }
}

// Feeds data of this run back to the graph itself: the bytes of the node's input 0 are set as the
// input numbered by the link, in the graph of the executor's current frame.
bool QVMDevice::ExecuteUpdateInput(const UpdateInputNode& node, const dla::CompiledResult& result,
                                   const InferenceOptions&) {
    const dla::MemoryObject& object = ObjectOf(result.GetMemoryMap(), node.GetInput(0).id);
    const qir::DataType::Kind kind = object.objDataType.GetKind();
    if (kind != qir::DataType::Int8 && kind != qir::DataType::Int16 &&
        kind != qir::DataType::UInt8) {
        Unimplemented(
            "bool qavren::platforms::qvm::QVMDevice::ExecuteUpdateInput(const "
            "qavren::platforms::qvm::UpdateInputNode&, const qavren::dla::CompiledResult&)",
            "Unsupported update_input");
    }
    const uint64_t link = node.GetLink();
    const auto& slots = mExecutor->GetCurrentFrame().graph->GetIOMap().GetInputMap().mData;
    // The link is a number in the code, and only the current frame tells how many inputs there
    // are, so the bound is tested here. With 3 inputs, links 0 to 2 pass.
    if (link >= slots.size()) {
        QAVREN_LOG(ERROR) << "The graph has no input " << link << " to update";
        return false;
    }
    return mExecutor->SetInferenceInputImpl(
        link, node.GetInputData(0), object.GetRuntimeShape().GetPhysicalSize(), nullptr, 0, true);
}

// Copies one of two sources to the output: input 1 on the first run of a node whose flag is set,
// input 0 otherwise. The record of what has run belongs to the compiled result, so it lasts from
// one Execute to the next.
bool QVMDevice::ExecuteInitOnce(const InitOnceNode& node, dla::CompiledResult& result,
                                const InferenceOptions&) {
    // The result may hold a plain section list or none. A plain one is moved into a
    // QVMSectionList, and this has to come before the static_cast below, which takes the type for
    // granted.
    if (dynamic_cast<QVMSectionList*>(result.GetSectionList()) == nullptr) {
        auto* common = dynamic_cast<dla::CompiledResultSectionList*>(result.GetSectionList());
        result.SetSectionList(common != nullptr
                                  ? std::make_unique<QVMSectionList>(std::move(*common))
                                  : std::make_unique<QVMSectionList>());
    }
    auto& state = static_cast<QVMSectionList&>(*result.GetSectionList());
    const auto* code =
        static_cast<const uint8_t*>(result.GetCodeBuffer(GetDeviceMemoryManager(), 0));
    // The flag is tested first, so that MarkRun, which changes the record, is not called for nodes
    // without it.
    const bool firstRun =
        node.GetFirstRunFlag() && state.MarkRun(static_cast<uint64_t>(node.GetStart() - code));

    const dla::MemoryMap& map = result.GetMemoryMap();
    const dla::MemoryObject& in = ObjectOf(map, node.GetInput(0).id);
    // This counts elements, which equals bytes for the 8-bit types; Int16 doubles it, so 100
    // elements become 200 bytes.
    uint64_t size = in.objRuntimeDimensions.GetSize();
    switch (in.objDataType.GetKind()) {
        case qir::DataType::UInt8:
        case qir::DataType::Int8:
            break;
        case qir::DataType::Int16:
            size *= 2;
            break;
        default:
            Unimplemented(
                "void qavren::platforms::qvm::QVMDevice::ExecuteInitOnce(const "
                "qavren::platforms::qvm::InitOnceNode&, qavren::dla::CompiledResult&)",
                "Unsupported init_once");
    }
    std::memcpy(node.GetOutputData(0), node.GetInputData(firstRun ? 1 : 0), size);
    return true;
}

bool QVMDevice::ExecuteConcat(const ConcatNode& node, const dla::CompiledResult& result,
                              const InferenceOptions&) {
    const dla::MemoryMap& map = result.GetMemoryMap();
    // Both inputs are joined as plain byte ranges, the second starting where the first ends: 12
    // and 20 bytes fill 32 of the output, with the second at offset 12.
    const uint64_t first = ObjectOf(map, node.GetInput(0).id).objSize;
    const uint64_t second = ObjectOf(map, node.GetInput(1).id).objSize;
    std::memcpy(node.GetOutputData(0), node.GetInputData(0), first);
    std::memcpy(node.GetOutputData(0) + first, node.GetInputData(1), second);
    return true;
}

bool QVMDevice::ExecuteCast(const CastNode& node, const dla::CompiledResult& result,
                            const InferenceOptions&) {
    // Input and output have the same number of elements but not of bytes, hence the steps of 2 and
    // 4 below: 10 half-precision elements are read from 20 bytes and written to 40.
    const uint64_t count = ElementCount(result.GetMemoryMap(), node.GetInput(0).id);
    const uint8_t* in = node.GetInputData(0);
    uint8_t* out = node.GetOutputData(0);
    switch (static_cast<CastMode>(node.GetParameter())) {
        case CastMode::Float16ToFloat32:
            for (uint64_t index = 0; index < count; ++index) {
                ConvertFloat16ToFloat32(in + 2 * index, out + 4 * index);
            }
            return true;
        case CastMode::Float32ToFloat16:
            for (uint64_t index = 0; index < count; ++index) {
                ConvertFloat32ToFloat16(in + 4 * index, out + 2 * index);
            }
            return true;
        // Copy has no case here, unlike in ExecuteCastRelayout, so it ends in the fatal log too.
        default:
            Unimplemented(
                "void qavren::platforms::qvm::QVMDevice::ExecuteCast(const "
                "qavren::platforms::qvm::QVMNode&, const qavren::dla::CompiledResult&)",
                "Unsupported cast");
    }
}

// Moves a 4D tensor pixel by pixel from one stride layout to another and converts the elements on
// the way if the mode asks for it. The function pointer stays null for a plain copy, which then
// moves the channels of a pixel in one piece.
bool QVMDevice::ExecuteCastRelayout(const CastRelayoutNode& node, const dla::CompiledResult& result,
                                    const InferenceOptions&) {
    const dla::MemoryMap& map = result.GetMemoryMap();
    const dla::MemoryObject& input = ObjectOf(map, node.GetInput(0).id);
    const qir::Dimensions dims = To4D(input.objRuntimeDimensions);
    const Pitch s = node.GetInputPitch();
    const Pitch t = node.GetOutputPitch();

    const uint16_t mode = node.GetParameter();
    // The strides count elements, so each side needs its own element size to reach a byte offset;
    // the two differ when the mode converts.
    const auto [inSize, outSize] = ElementSizesOf(mode, input.objDataType);
    void (*convert)(const uint8_t*, uint8_t*) = nullptr;
    if (mode == static_cast<uint16_t>(CastMode::Float32ToFloat16)) {
        convert = ConvertFloat32ToFloat16;
    } else if (mode != static_cast<uint16_t>(CastMode::Copy)) {
        convert = ConvertFloat16ToFloat32;
    } else if (inSize != 4 && inSize != 2 && inSize != 1) {
        QAVREN_LOG(FATAL) << "Unexpected data type " << input.objDataType;
    }

    const uint8_t* in = node.GetInputData(0);
    uint8_t* out = node.GetOutputData(0);
    using qir::Dimensions;
    const uint64_t batches = dims[Dimensions::N];
    const uint64_t rows = dims[Dimensions::H];
    const uint64_t columns = dims[Dimensions::W];
    const uint64_t channels = dims[Dimensions::C];
    if (batches == 0 || rows == 0 || columns == 0 || channels == 0) {
        return true;
    }
    for (uint64_t n = 0; n < batches; ++n) {
        for (uint64_t h = 0; h < rows; ++h) {
            for (uint64_t w = 0; w < columns; ++w) {
                // Strides 1 to 3 step over a pixel, a row and a whole batch entry. With strides 4,
                // 40 and 200, pixel n = 1, h = 2, w = 3 starts at element 12 + 80 + 200 = 292,
                // which is byte 1168 for 4-byte elements.
                const uint8_t* from = in + (w * s[1] + h * s[2] + n * s[3]) * inSize;
                uint8_t* to = out + (w * t[1] + h * t[2] + n * t[3]) * outSize;
                // The channels of a pixel lie side by side in both layouts.
                if (convert == nullptr) {
                    std::memcpy(to, from, channels * inSize);
                    continue;
                }
                for (uint64_t c = 0; c < channels; ++c) {
                    convert(from + c * inSize, to + c * outSize);
                }
            }
        }
    }
    return true;
}

bool QVMDevice::ExecuteIdentity(const IdentityNode& node, const dla::CompiledResult& result,
                                const InferenceOptions&) {
    const uint64_t size = ObjectOf(result.GetMemoryMap(), node.GetInput(0).id).objSize;
    std::memcpy(node.GetOutputData(0), node.GetInputData(0), size);
    return true;
}

// The copy is skipped when the caller's data already is the buffer, as memcpy must not be given
// overlapping ranges. Otherwise the smaller size bounds it: 100 bytes for a buffer with 64 valid
// ones move 64.
void QVMDevice::PreprocessInput(DeviceMemoryManagerBuffer buffer, const void* data, uint64_t size,
                                const qir::BasicShape&) {
    const NamedScopeTimer timer(kPreprocessTimer);
    void* const host = buffer.memoryManager->GetHostPtr(buffer.bufferId);
    if (data != host) {
        std::memcpy(host, data, std::min(size, buffer.GetValidSize()));
    }
}

// Mirrors PreprocessInput with the buffer as the source, so the caller's size bounds what is
// written to its memory.
void QVMDevice::PostprocessOutput(void* data, uint64_t size, DeviceMemoryManagerBuffer buffer,
                                  const qir::BasicShape&) {
    const NamedScopeTimer timer(kPostprocessTimer);
    const void* const host = buffer.memoryManager->GetHostPtr(buffer.bufferId);
    if (data != host) {
        std::memcpy(data, host, std::min(size, buffer.GetValidSize()));
    }
}

// Null stands for an executor without a network as well as for an id past the last graph. Both are
// logged here, so callers just return false. The graph stays the network's.
dla::CompiledGraph* QVMDevice::FindGraph(uint32_t graphId) const {
    dla::CompiledNetwork* network = mExecutor->GetCompiledNetwork();
    if (network == nullptr || graphId >= network->GetGraphs().size()) {
        QAVREN_LOG(ERROR) << "The network has no graph " << graphId;
        return nullptr;
    }
    return &network->GetGraphById(graphId);
}

// Runs another graph of the network within the current one. The setter is called between Push and
// the inference, so that the inputs and outputs it sets are those of the new frame. A failing
// setter skips the inference, but Pop follows in either case; without it the calling graph would
// not be the current one again.
template <typename Setter>
bool QVMDevice::RunGraphImpl(uint32_t graphId, Setter setter) {
    dla::CompiledGraph* graph = FindGraph(graphId);
    if (graph == nullptr) {
        return false;
    }
    mExecutor->Push(*graph);
    const bool success = setter(graph->GetIOMap()) && mExecutor->InferenceImpl();
    mExecutor->Pop();
    return success;
}

// Gives the branch the node's own data pointers, so this method copies no tensor. Node input 0 is
// the condition, so graph input j is node input j + 1, and a branch with 2 inputs needs a node
// with at least 3. A branch may use fewer entries than the node has.
bool QVMDevice::RunIfSubGraph(uint32_t graphId, const QVMNode& node, const dla::MemoryMap& map) {
    return RunGraphImpl(graphId, [&](const dla::GraphIOMap& ioMap) {
        const uint64_t inputs = ioMap.GetInputMap().mData.size();
        const uint64_t outputs = ioMap.GetOutputMap().mData.size();
        if (inputs + 1 > node.GetInputCount() || outputs > node.GetOutputCount()) {
            QAVREN_LOG(ERROR) << "Graph " << graphId << " has " << inputs << " inputs and "
                              << outputs << " outputs; its node has " << node.GetInputCount()
                              << " and " << node.GetOutputCount();
            return false;
        }
        for (uint32_t j = 0; j < inputs; ++j) {
            const dla::MemoryObject& object = ObjectOf(map, node.GetInput(j + 1).id);
            if (!mExecutor->SetInferenceInputImpl(j, node.GetInputData(j + 1),
                                                  object.GetRuntimeShape().GetPhysicalSize(),
                                                  nullptr, 0, false)) {
                return false;
            }
            // An input whose declared shape is dynamic also needs the shape of this run; for the
            // others the data alone are set.
            if (object.objGraphDimensions.IsDynamic() &&
                !mExecutor->SetInferenceInputShapeImpl(j, object.objRuntimeDimensions)) {
                return false;
            }
        }
        for (uint32_t j = 0; j < outputs; ++j) {
            const dla::MemoryObject& object = ObjectOf(map, node.GetOutput(j).id);
            if (!mExecutor->SetInferenceOutputImpl(j, node.GetOutputData(j),
                                                   object.GetGraphShape().GetPhysicalSize(),
                                                   nullptr, 0)) {
                return false;
            }
        }
        return true;
    });
}

// Serves condition and body alike, each taking as many leading buffers as it has inputs: of 3 loop
// buffers, a condition with 1 input gets the first. A larger count is refused before the iterators
// below could pass the end of the set.
bool QVMDevice::RunWhileSubGraph(uint32_t graphId, const BufferSet& inputs,
                                 const BufferSet& outputs) {
    return RunGraphImpl(graphId, [&](const dla::GraphIOMap& ioMap) {
        const uint64_t inputCount = ioMap.GetInputMap().mData.size();
        const uint64_t outputCount = ioMap.GetOutputMap().mData.size();
        if (inputCount > inputs.size() || outputCount > outputs.size()) {
            QAVREN_LOG(ERROR) << "Graph " << graphId << " has " << inputCount << " inputs and "
                              << outputCount << " outputs; the loop passes " << inputs.size()
                              << " and " << outputs.size();
            return false;
        }
        return SetInferenceInputs(BufferSet(inputs.begin(), inputs.begin() + inputCount)) &&
               SetInferenceOutputs(BufferSet(outputs.begin(), outputs.begin() + outputCount));
    });
}

// The position in the set is the input's number in the graph, so the order made by PrepareBuffers
// must be kept.
bool QVMDevice::SetInferenceInputs(const BufferSet& pairs) {
    for (uint64_t index = 0; index < pairs.size(); ++index) {
        if (!mExecutor->SetInferenceInputImpl(index, pairs[index].first, pairs[index].second,
                                              nullptr, 0, false)) {
            return false;
        }
    }
    return true;
}

bool QVMDevice::SetInferenceOutputs(const BufferSet& pairs) {
    for (uint64_t index = 0; index < pairs.size(); ++index) {
        if (!mExecutor->SetInferenceOutputImpl(index, pairs[index].first, pairs[index].second,
                                               nullptr, 0)) {
            return false;
        }
    }
    return true;
}

// Brings sizes, memory and code into line with the shapes of the coming inference. The order
// counts: object sizes follow from the settled shapes, buffers grow to those sizes, and only then
// are addresses written into the code, as growing may change them.
bool QVMDevice::FitDynamicShape(dla::CompiledResult& result) {
    if (!result.FitDynamicShape()) {
        return false;
    }
    dla::MemoryMap& map = result.GetMemoryMap();
    for (const dla::MemoryObject& constObject : map.GetObjects()) {
        dla::MemoryObject& object = *map.QueryObject(constObject.objId);
        const qir::Dimensions& graph = object.objGraphDimensions;
        const size_t rank = object.objRuntimeDimensions.GetRank();
        // Only ranks 1 to 3 are brought to 4D: rank 4 needs no change and rank 0 has no axis to
        // start from.
        if (graph.GetRank() != 0 && graph.GetDims()[0] == qir::Dimensions::kDynamic && rank >= 1 &&
            rank < 4) {
            object.objRuntimeDimensions =
                qir::Dimensions::NormalizeTo4DDynamicBatch(object.objRuntimeDimensions);
        }
    }

    // An empty batch leaves nothing to size.
    const auto& inputs = result.GetIOMap().GetInputMap();
    // The entry with the lowest key stands for the whole graph here; the leading dimension of its
    // first object is taken as the batch.
    const auto first =
        std::min_element(inputs.begin(), inputs.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    if (first != inputs.end() && !first->second.empty()) {
        const std::optional<qir::Dimensions> shape = result.GetConcreteShape(first->second[0].mId);
        if (shape && shape->GetRank() != 0 && shape->GetDims()[0] == 0) {
            return true;
        }
    }

    std::map<uint64_t, uint64_t> grown;
    for (size_t index = 0; index < map.GetObjects().size(); ++index) {
        dla::MemoryObject& object = *map.QueryObject(map.GetObjects()[index].objId);
        const dla::MemoryMap::BufferInfo& buffer = map.GetBuffers()[object.bufferIdx];
        if (buffer.bufferType != BufferType::Input && buffer.bufferType != BufferType::Output &&
            buffer.bufferType != BufferType::Temporary) {
            continue;
        }
        object.objSize = CurrentSize(object);
        // Objects may share a buffer, so the largest need is noted under its handle and each
        // buffer is reallocated once: needs of 4096 and 6144 bytes make one call for 6144. A
        // buffer that is large enough is left alone, so none shrinks here.
        if (buffer.allocated && object.objSize > buffer.targetSize) {
            uint64_t& noted = grown[buffer.handle];
            noted = std::max(noted, object.objSize);
        }
    }
    for (const auto& [handle, size] : grown) {
        if (!GetMemoryManager().Reallocate(handle, size)) {
            QAVREN_LOG(ERROR) << "Cannot realloc " << handle << " req: " << size;
            return false;
        }
    }
    // Grown buffers have moved: every field is patched again.
    dla::BindingTable& bindings = result.GetCodeInfoTable()[0].mBindings;
    bindings.MarkAllPending();
    bindings.Bind(result.GetCodeBuffer(GetDeviceMemoryManager(), 0), result.GetCodeBufferSize(0),
                  map, GetDeviceMemoryManager());
    return true;
}

}  // namespace qavren::platforms::qvm
