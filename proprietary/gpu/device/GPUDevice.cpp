/*
 * Runs compiled networks on the GPU through the XelQ library and manages the host memory they read
 * and write. PreprocessCompiledResult loads a program from the code buffer and keeps it by code
 * object id; Execute needs that entry, points the program at the current buffers and runs it. The
 * devices of a process share one library handle, so calls on it are made under GPUDevice::mMutex.
 * The destructor of XelqProgram takes that mutex too, so it must be free when a program ends.
 * Buffer ids are host addresses, which lets a slot in the code lead straight to its memory.
 */
#include "qavren/proprietary/gpu/device/GPUDevice.h"

#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <cxxopts.hpp>

#include "qavren/common/DynamicOptions.h"
#include "qavren/common/Logging.h"
#include "qavren/common/OptionRegistry.h"
#include "qavren/common/StaticString.h"
#include "qavren/common/Strings.h"
#include "qavren/common/Timer.h"
#include "qavren/dla/SectionList.h"
#include "qavren/memory/BlockPool.h"
#include "qavren/proprietary/gpu/device/GPULibraries.h"
#include "qavren/proprietary/gpu/target/GPUCodeBuffer.h"
#include "qavren/runtime/DeviceOptions.h"
#include "qavren/runtime/DeviceRegistry.h"
#include "qavren/runtime/Executor.h"
#include "qavren/runtime/NullDevice.h"
#include "qavren/runtime/QoS.h"

namespace qavren::platforms::gpu {
namespace {

using Lock = std::lock_guard<std::mutex>;

// Both are plain flags: IsGiven asks only whether they occur, so no value of theirs is read.
const OptionRegistry<GPUDeviceOptionTraits> kGPUDeviceOptions{{
    {"clprofile", "Enable XelQ clprofile", FlagValue()},
    {"clfinish", "Enable XelQ clfinish", FlagValue()},
}};

const TimerAttr kExecuteTimer{
    "GpuExecute", "Execute On Device", "gpu", "GPU Device Status (LEVEL 2)", true, true, true};
const TimerAttr kInputTimer{
    "PreprocessInput", "Input Preprocess", "gpu", "GPU Device Status (LEVEL 2)", true, true, true};
const TimerAttr kOutputTimer{"PostprocessoOutput",
                             "Output Preprocess",
                             "gpu",
                             "GPU Device Status (LEVEL 2)",
                             true,
                             true,
                             true};

/// The process's one handle of the GPU network library, made when the library loads and
/// released at exit; null without the library.
class XelqHandle {
public:
    // A failed creation sets the handle back to null, the state that the destructor and the users
    // of Get test for.
    XelqHandle() {
        XelqLibManager* const xelq = XelqLibManager::GetInstance();
        if (xelq == nullptr) {
            return;
        }
        const Lock lock(GPUDevice::mMutex);
        if (xelq->Call(&XelqEntries::XelQ_CreateHandle, &mHandle) != XELQ_SUCCESS) {
            QAVREN_LOG(WARNING) << "Creating XelQ handle is failed.";
            mHandle = nullptr;
        }
    }

    XelqHandle(const XelqHandle&) = delete;
    XelqHandle& operator=(const XelqHandle&) = delete;

    ~XelqHandle() {
        if (mHandle == nullptr) {
            return;
        }
        const Lock lock(GPUDevice::mMutex);
        if (XelqLibManager::GetInstance()->Call(&XelqEntries::XelQ_ReleaseHandle, mHandle) !=
            XELQ_SUCCESS) {
            QAVREN_LOG(WARNING) << "Releasing XelQ program is failed.";
        }
    }

    XelQ_Handle_s* Get() const { return mHandle; }

private:
    XelQ_Handle_s* mHandle = nullptr;
};

const XelqHandle kXelqHandle;

// Dereferences without a test, so it may be called only where the library is known to be there; a
// handle that is not null or a loaded program shows that.
const XelqLibManager& Xelq() {
    return *XelqLibManager::GetInstance();
}

using qavren::gpu::GPUCodeBuffer;

// A lookup that yields null counts as not given, just like an option that occurs no time at all.
bool IsGiven(const DeviceOptions& options, const char* name) {
    const cxxopts::OptionValue* value = options[name];
    return value != nullptr && value->count() > 0;
}

/// Buffers of this size and above come from the block pool.
constexpr uint64_t kPooledBufferBytes = uint64_t{64} << 10;

// The control call takes its value as a pointer. This one carries 1 or 0 itself and is no address
// to read.
void* AsControlValue(bool on) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(on ? 1 : 0));
}

// The difference of the microseconds may be negative and then corrects the seconds: from 10 s
// 900000 us to 12 s 100000 us is 2000000 - 800000 = 1200000.
double ElapsedMicroseconds(const timeval& start, const timeval& stop) {
    return static_cast<double>(stop.tv_sec - start.tv_sec) * 1000000.0 +
           static_cast<double>(stop.tv_usec - start.tv_usec);
}

}  // namespace

// Reads the number before the underscore, so 12_conv gives 12. A name that does not split into two
// parts, a first part with anything but digits, or a number too large for 64 bits gives 0.
uint64_t GetProfiledOperationId(const std::string& name) {
    const std::vector<std::string> parts = Split(name, "_");
    if (parts.size() != 2) {
        return 0;
    }
    uint64_t id = 0;
    const char* const end = parts[0].data() + parts[0].size();
    const auto [stop, error] = std::from_chars(parts[0].data(), end, id);
    return error == std::errc() && stop == end ? id : 0;
}

GPUMemoryManager::GPUMemoryManager(const DeviceOptions&)
    : DeviceMemoryManager(util::GetTypeName<GPUMemoryManager>()) {}

// Blocks of the shared pool outlive this manager unless they are handed back one by one; those of
// mAllocator are not in this list.
GPUMemoryManager::~GPUMemoryManager() {
    for (void* const block : mPooledBlocks) {
        memory::BlockPool::Shared().Release(block);
    }
}

// The id returned is the address of the block, so GetHostPtr can turn it back into a pointer by a
// cast. Large requests try the shared pool first and fall back on the manager's own allocator when
// the pool has nothing to give.
uint64_t GPUMemoryManager::Allocate(uint64_t size, dla::MemoryMap::BufferType,
                                    dla::MemoryMap::MemoryType, const dla::CompiledResult*) {
    // Sizes come from compiled networks, which may come from files: failing is the answer, not
    // the end of the process.
    const uint64_t ownSize = std::max<uint64_t>(size, 1);
    // The amount is claimed before any memory is sought. A request for 0 bytes counts as 1, so it
    // too gets a block and an id.
    if (!Reserve(ownSize)) {
        return kAllocationFailed;
    }
    void* block = nullptr;
    // The limit is 65536 bytes: a request for exactly that many tries the pool, one for 65535 does
    // not.
    if (size >= kPooledBufferBytes) {
        // Room in the list is made before the block is taken. If the list had to grow afterwards
        // and that threw, the block would be in no list and would not go back to the pool.
        mPooledBlocks.reserve(mPooledBlocks.size() + 1);
        block = memory::BlockPool::Shared().Allocate(size);
        if (block != nullptr) {
            mPooledBlocks.push_back(block);
        }
    }
    if (block == nullptr) {
        block = mAllocator.tryAllocImpl(ownSize);
    }
    if (block == nullptr) {
        QAVREN_LOG(ERROR) << "Cannot allocate a buffer of " << size << " bytes";
        // Takes back the claim made above; otherwise a failed request would go on being counted.
        Release(ownSize);
        return kAllocationFailed;
    }
    const auto id = reinterpret_cast<uint64_t>(block);
    // A null entry says that no user pointer stands in for this block yet.
    mUserPointers[id] = nullptr;
    return id;
}

// From here on GetHostPtr gives the caller's memory in place of the block, and a later hint with
// null brings the block back. The memory stays the caller's, so it must last as long as the buffer
// is used through it.
bool GPUMemoryManager::HintFrontendBuffer(uint64_t bufferId, const void* userPointer, const void*,
                                          uint64_t) {
    mUserPointers[bufferId] = const_cast<void*>(userPointer);
    return true;
}

void* GPUMemoryManager::GetHostPtr(uint64_t bufferId) const {
    const auto found = mUserPointers.find(bufferId);
    if (found != mUserPointers.end() && found->second != nullptr) {
        return found->second;
    }
    return reinterpret_cast<void*>(bufferId);
}

// Failure shows as a null root and not as a null pointer, so callers test GetRoot. The load call
// does not hand back what it added, so nodes are counted before and after and the last one is
// taken as the root: with 3 before and 4 after it is node 3. The lock spans the whole sequence, as
// a load by another thread in between would upset the counts.
std::unique_ptr<XelqProgram> XelqProgram::Create(ArrayRef<uint8_t> image) {
    std::unique_ptr<XelqProgram> program(new XelqProgram(nullptr));
    XelQ_Handle_s* const handle = kXelqHandle.Get();
    const Lock lock(GPUDevice::mMutex);
    if (handle == nullptr) {
        QAVREN_LOG(WARNING) << "XelQ handle is NULL";
        return program;
    }
    uint32_t before = 0;
    uint32_t after = 0;
    if (Xelq().Call(&XelqEntries::XelQ_GetTreeNodeCount, handle, &before) != XELQ_SUCCESS) {
        QAVREN_LOG(WARNING) << "Getting XelQ node count is failed.";
    } else if (Xelq().Call(&XelqEntries::XelQ_LoadByBuffer, handle, image.data(), image.size()) !=
               XELQ_SUCCESS) {
        QAVREN_LOG(WARNING) << "Loading XelQ program is failed.";
    } else if (Xelq().Call(&XelqEntries::XelQ_GetTreeNodeCount, handle, &after) != XELQ_SUCCESS) {
        QAVREN_LOG(WARNING) << "Getting XelQ node count is failed.";
    } else if (after <= before) {
        QAVREN_LOG(WARNING) << "XelQ doesn't add any tree node.";
    } else if (Xelq().Call(&XelqEntries::XelQ_GetTreeNode, handle, after - 1, &program->mRoot) !=
                   XELQ_SUCCESS ||
               program->mRoot == nullptr) {
        QAVREN_LOG(WARNING) << "Finding XelQ program root is failed.";
        // The failed call may have written a value here, and a root left over would make the
        // destructor act on it.
        program->mRoot = nullptr;
    }
    return program;
}

// END runs while the node is still in the handle; then the node is taken out, and it is released
// last. A failed step is only logged, so that the following ones still run. The lock is taken
// here, and std::mutex is not recursive, so a thread that holds it must not destroy a program with
// a root.
XelqProgram::~XelqProgram() {
    if (mRoot == nullptr) {
        return;
    }
    XelQ_Handle_s* const handle = kXelqHandle.Get();
    const Lock lock(GPUDevice::mMutex);
    if (Xelq().Call(&XelqEntries::XelQ_Run, handle, XELQ_RUN_END, mRoot) != XELQ_SUCCESS) {
        QAVREN_LOG(WARNING) << "Running XelQ END program is failed.";
    }
    if (Xelq().Call(&XelqEntries::XelQ_RemoveTreeNode, handle, mRoot) != XELQ_SUCCESS) {
        QAVREN_LOG(WARNING) << "Removing XelQ tree node from handle is failed.";
    }
    if (Xelq().Call(&XelqEntries::XelQ_TreeNodeRelease, mRoot) != XELQ_SUCCESS) {
        QAVREN_LOG(WARNING) << "Release XelQ tree node is failed.";
    }
}

// The options are read once, so a device keeps its settings for life. A dump directory left empty
// means that no program tree is written out.
GPUDevice::GPUDevice(const DeviceOptions& options)
    : DeviceBase(options),
      mClProfile(IsGiven(options, "clprofile")),
      mClFinish(IsGiven(options, "clfinish")),
      mPerOpProfile(DynamicOptions().PerOpProfile()) {
    if (IsGiven(options, "xelq-dir")) {
        mDumpDirectory = options["xelq-dir"]->as<std::string>();
    }
}

GPUDevice::~GPUDevice() = default;

StaticString GPUDevice::GetName() {
    return util::GetTypeName<GPUDevice>();
}

// Finds the bytes of code object 0 and has their layout checked, returning a reason on failure and
// none on success. Device memory is preferred to the static data, but only if this manager owns
// the handle, as a foreign one need not be an address. On success bytes views memory held by the
// manager or the result, so it must not be used after they are gone.
std::optional<std::string> GPUDevice::FindCodeBuffer(const dla::CompiledResult& result,
                                                     ArrayRef<uint8_t>& bytes) const {
    if (result.GetCodeInfoTable().empty()) {
        return "The GPU compiled result has no code object.";
    }
    const uint64_t id = result.GetCodeObjId(0);
    const dla::MemoryMap::BufferInfo* buffer = result.GetMemoryMap().QueryBufferInfo(id);
    const dla::CompiledResult::StaticData& stored = result.GetStaticData();
    if (buffer != nullptr && buffer->allocated && Manager().Owns(buffer->handle)) {
        bytes = {static_cast<const uint8_t*>(GetDeviceMemoryManager().GetHostPtr(buffer->handle)),
                 buffer->targetSize};
    } else if (const auto found = stored.find(id); found != stored.end()) {
        bytes = {reinterpret_cast<const uint8_t*>(found->second.data()), found->second.size()};
    } else {
        return "Fail to allocate buffer on device";
    }
    return GPUCodeBuffer::Validate(bytes, result.GetCodeInfoTable()[0].mBindings);
}

// Loads the program on trial, asks the driver about it and takes it out of the handle again. The
// last node after the load is taken as the root, and the lock is held from load to release so that
// no other load can put a node behind it.
std::optional<std::string> GPUDevice::IsCompiledResultIncompatible(
    const dla::CompiledResult& result) const {
    ArrayRef<uint8_t> bytes;
    if (std::optional<std::string> reason = FindCodeBuffer(result, bytes)) {
        return reason;
    }
    const ArrayRef<uint8_t> image = GPUCodeBuffer(bytes.data()).GetImage();
    XelQ_Handle_s* const handle = kXelqHandle.Get();
    if (handle == nullptr) {
        return "XelQ handle is NULL";
    }
    const Lock lock(mMutex);
    if (Xelq().Call(&XelqEntries::XelQ_LoadByBuffer, handle, image.data(), image.size()) !=
        XELQ_SUCCESS) {
        return "Loading XelQ program is failed.";
    }
    uint32_t count = 0;
    if (Xelq().Call(&XelqEntries::XelQ_GetTreeNodeCount, handle, &count) != XELQ_SUCCESS ||
        count == 0) {
        return "Getting XelQ node count is failed.";
    }
    XelQ_TreeNode_s* root = nullptr;
    if (Xelq().Call(&XelqEntries::XelQ_GetTreeNode, handle, count - 1, &root) != XELQ_SUCCESS ||
        root == nullptr) {
        return "Finding XelQ program root is failed.";
    }
    // The root goes whatever the driver says of it.
    const bool compatible =
        Xelq().Call(&XelqEntries::XelQ_CheckDriverCompatibility, handle, root) == XELQ_SUCCESS;
    if (Xelq().Call(&XelqEntries::XelQ_RemoveTreeNode, handle, root) != XELQ_SUCCESS) {
        return "Removing XelQ tree node from handle is failed.";
    }
    if (Xelq().Call(&XelqEntries::XelQ_TreeNodeRelease, root) != XELQ_SUCCESS) {
        return "Release XelQ tree node is failed.";
    }
    // Judged only after the removal, so that an incompatible program does not stay in the handle.
    if (!compatible) {
        return "XelQ is incompatible.";
    }
    return std::nullopt;
}

// Loads the program and runs its INIT stage, which has to succeed before Execute can find the
// program. A second call for the same code object loads the image again, but runs INIT on the
// program kept from the first.
bool GPUDevice::PreprocessCompiledResult(dla::CompiledResult& result) {
    ArrayRef<uint8_t> bytes;
    if (std::optional<std::string> reason = FindCodeBuffer(result, bytes)) {
        QAVREN_LOG(WARNING) << *reason;
        return false;
    }
    std::unique_ptr<XelqProgram> loaded =
        XelqProgram::Create(GPUCodeBuffer(bytes.data()).GetImage());
    if (loaded->GetRoot() == nullptr) {
        QAVREN_LOG(WARNING) << "XelQ program is NULL";
        return false;
    }
    // A code object loaded before keeps its program; the new one ends with this call.
    const uint64_t id = result.GetCodeObjId(0);
    auto [entry, inserted] = mPrograms.try_emplace(id);
    if (inserted) {
        entry->second = std::move(loaded);
    }
    XelQ_TreeNode_s* const root = entry->second->GetRoot();
    XelQ_Handle_s* const handle = kXelqHandle.Get();
    {
        // The lock has a scope of its own because two programs may be destroyed after it, the new
        // one that was not stored and the one erased on failure, and each takes the same lock.
        const Lock lock(mMutex);
        if (!mDumpDirectory.empty()) {
            const std::string path = mDumpDirectory + "/xelq_executor.json";
            Xelq().Call(&XelqEntries::XelQ_TreeNodeDumpJsonFile, root, path.c_str());
        }
        // These controls are set on the handle that all devices share, not on the root, so each
        // device sets its own values again right before INIT.
        Xelq().Call(&XelqEntries::XelQ_SetControl, handle, XELQ_CONTROL_PER_OP_PROFILE,
                    AsControlValue(mPerOpProfile));
        Xelq().Call(&XelqEntries::XelQ_SetControl, handle, XELQ_CONTROL_PROFILE,
                    AsControlValue(mClProfile));
        Xelq().Call(&XelqEntries::XelQ_SetControl, handle, XELQ_CONTROL_FINISH,
                    AsControlValue(mClFinish));
        if (Xelq().Call(&XelqEntries::XelQ_Run, handle, XELQ_RUN_INIT, root) == XELQ_SUCCESS) {
            return true;
        }
    }
    QAVREN_LOG(WARNING) << "Running XelQ INIT program is failed.";
    // Outside the lock: the program's END takes it.
    mPrograms.erase(id);
    return false;
}

// Runs a program that PreprocessCompiledResult has stored; an empty code table is treated like an
// unknown id. The time given to qos spans the wait for the lock and the setting of pointers as
// well as the run itself, and it is not set when either step fails.
bool GPUDevice::Execute(dla::CompiledResult& result, const InferenceOptions&,
                        SubgraphQoSInfo* qos) {
    const NamedScopeTimer timer(kExecuteTimer);
    const auto found = result.GetCodeInfoTable().empty() ? mPrograms.end()
                                                         : mPrograms.find(result.GetCodeObjId(0));
    if (found == mPrograms.end()) {
        QAVREN_LOG(WARNING) << "No XelQ program while execution.";
        return false;
    }
    XelQ_TreeNode_s* const root = found->second->GetRoot();
    if (qos != nullptr) {
        // The answer is ignored on purpose of the flow: without a boost the program still runs,
        // only at the frequency the GPU has.
        BoostWyr(qos->GetBoostValue());
    }
    timeval start{};
    gettimeofday(&start, nullptr);
    {
        const Lock lock(mMutex);
        if (!SetXelqPtr(result, root)) {
            QAVREN_LOG(WARNING) << "Setting XelQ input/output pointer is failed.";
            return false;
        }
        if (Xelq().Call(&XelqEntries::XelQ_Run, kXelqHandle.Get(), XELQ_RUN_EXECUTE, root) !=
            XELQ_SUCCESS) {
            QAVREN_LOG(WARNING) << "Running XelQ EXECUTE program is failed.";
            return false;
        }
    }
    timeval stop{};
    gettimeofday(&stop, nullptr);
    if (qos != nullptr) {
        qos->SetExecTime(static_cast<uint64_t>(ElapsedMicroseconds(start, stop)));
    }
    // Stands after the scope of the lock, since DumpPerOpProfile takes the same lock itself.
    if (mPerOpProfile) {
        DumpPerOpProfile(result, root, NamedScopeTimerManager::GetInstance().GetSubgraphIndex());
    }
    return true;
}

// The caller must hold mMutex, as this takes no lock of its own. The pointers are set anew for
// each run, because a rebound slot or another user pointer changes where the data lie.
bool GPUDevice::SetXelqPtr(const dla::CompiledResult& result, XelQ_TreeNode_s* root) {
    const GPUMemoryManager& manager = Manager();
    const auto* code = static_cast<const uint8_t*>(result.GetCodeBuffer(manager, 0));
    if (code == nullptr) {
        return false;
    }
    const GPUCodeBuffer buffer(code);
    // A slot that names no buffer of this device has not been bound: nothing may be run on it.
    const auto point = [&](XELQ_HostSource_e source, uint32_t index, uint64_t slot) {
        return manager.Owns(slot) &&
               Xelq().Call(&XelqEntries::XelQ_SetHostPtr, kXelqHandle.Get(), root, source, index,
                           manager.GetHostPtr(slot)) == XELQ_SUCCESS;
    };
    for (uint32_t input = 0; input < buffer.GetInputCount(); ++input) {
        if (!point(XELQ_HOST_SOURCE_INPUT, input, buffer.GetInputSlot(input))) {
            QAVREN_LOG(WARNING) << "XelQ_SetHostPtr INPUT is failed.";
            return false;
        }
    }
    for (uint32_t output = 0; output < buffer.GetOutputCount(); ++output) {
        if (!point(XELQ_HOST_SOURCE_OUTPUT, output, buffer.GetOutputSlot(output))) {
            QAVREN_LOG(WARNING) << "XelQ_SetHostPtr OUTPUT is failed.";
            return false;
        }
    }
    return true;
}

// Asks the driver for a higher GPU frequency. A machine without the driver library is no error:
// the answer is false, and no warning is logged.
bool GPUDevice::BoostWyr(uint8_t level) {
    const WyrDriverLibManager* const wyr = WyrDriverLibManager::GetInstance();
    if (wyr == nullptr) {
        return false;
    }
    wyr_handle* const handle = wyr->Call(&WyrEntries::wyr_create);
    bool boosted = false;
    if (handle == nullptr) {
        QAVREN_LOG(WARNING) << "BoostGpu - unable to get a wyr handle";
    } else if (wyr->Call(&WyrEntries::wyr_boost_gpu_freq_ext, handle, level, WYR_BOOST_ORIGIN_NN) !=
               0) {
        QAVREN_LOG(WARNING) << "BoostGpu - Fail to boost GPU freq.";
    } else {
        boosted = true;
    }
    wyr->Call(&WyrEntries::wyr_destroy, handle);
    return boosted;
}

// Reports times by source location rather than by GPU operation. The library writes into the
// caller's memory, so the data are fetched in steps: the count sizes the array of lengths, the
// lengths size the name buffers, and then names and times arrive together. A failed step ends the
// report with a warning and leaves the inference result as it is.
void GPUDevice::DumpPerOpProfile(const dla::CompiledResult& result, XelQ_TreeNode_s* root,
                                 int32_t subgraph) {
    const auto* sections =
        dynamic_cast<const dla::CompiledResultSectionList*>(result.GetSectionList());
    const dla::DebugInfo* debugInfo = sections != nullptr ? sections->GetDebugInfo() : nullptr;
    if (!result.HasSection(dla::SectionKind::DebugInfo) || debugInfo == nullptr) {
        QAVREN_LOG(WARNING) << "The compiled result has no debug info.";
        return;
    }
    std::vector<std::string> names;
    std::vector<double> times;
    {
        XelQ_Handle_s* const handle = kXelqHandle.Get();
        const Lock lock(mMutex);
        uint32_t count = 0;
        if (Xelq().Call(&XelqEntries::XelQ_GetProfiledOpSize, handle, root, &count) !=
            XELQ_SUCCESS) {
            QAVREN_LOG(WARNING) << "XelQ Get per OP node number is failed.";
            return;
        }
        std::vector<uint32_t> lengths(count);
        if (Xelq().Call(&XelqEntries::XelQ_GetProfiledOpNameSize, handle, root, lengths.data()) !=
            XELQ_SUCCESS) {
            QAVREN_LOG(WARNING) << "XelQ Get per OP name size is failed.";
            return;
        }
        std::vector<std::vector<char>> buffers;
        std::vector<char*> pointers;
        for (const uint32_t length : lengths) {
            // The extra byte leaves room for a closing zero. The outer vector may move its
            // elements as it grows, but a moved vector keeps its storage, so pointers taken
            // earlier stay valid.
            pointers.push_back(buffers.emplace_back(uint64_t{length} + 1, '\0').data());
        }
        times.assign(count, 0.0);
        if (Xelq().Call(&XelqEntries::XelQ_GetProfiledOpResult, handle, root, pointers.data(),
                        times.data()) != XELQ_SUCCESS) {
            QAVREN_LOG(WARNING) << "XelQ Get per OP profile result is failed.";
            return;
        }
        for (uint32_t op = 0; op < count; ++op) {
            // strnlen stops at the first zero or at the stated length, so the name is read
            // correctly with or without a zero inside that length.
            names.emplace_back(buffers[op].data(), strnlen(buffers[op].data(), lengths[op]));
        }
    }

    // Collects the operations without a source location under one key. As the largest 32-bit value
    // it sorts last in the map, so their entry is written last.
    constexpr uint32_t kNoLocation = 0xFFFFFFFF;
    struct Source {
        std::string name;
        double time = 0.0;
    };
    std::map<uint32_t, Source> locations;
    for (size_t op = 0; op < names.size(); ++op) {
        uint32_t location = kNoLocation;
        std::string name = "Data Conversion/Relayout Opt";
        const auto found = debugInfo->mOffsetToInstInfosMap.find(GetProfiledOperationId(names[op]));
        if (found != debugInfo->mOffsetToInstInfosMap.end() && !found->second.sourceInfos.empty()) {
            location = found->second.sourceInfos[0].index;
            name = found->second.sourceInfos[0].name;
        }
        // An existing entry keeps the name of its first operation and only gains time: two
        // operations of 40 and 60 at location 12 make one entry of 100.
        auto [entry, inserted] = locations.try_emplace(location, Source{std::move(name)});
        entry->second.time += times[op];
    }
    const uint64_t codeObject = result.GetCodeObjId(0);
    for (const auto& [location, source] : locations) {
        // For subgraph 0, code object 5 and location 12 named conv1, the labels read exe#12: #5
        // and GPU - subgraph#0 location#12: conv1.
        const bool known = location != kNoLocation;
        const TimerAttr attr{
            "exe#" + (known ? fmt::format("{}: #{}", location, codeObject)
                            : fmt::format("N/A: #{}", codeObject)),
            "GPU - subgraph#" +
                (known ? fmt::format("{} location#{}: {}", subgraph, location, source.name)
                       : fmt::format("{} location#N/A: {}", subgraph, source.name)),
            "gpu",
            "GPU Device Status (LEVEL 3)",
            true,
            true,
            true};
        TimeRecordInserter(attr, source.time, -1.0);
    }
}

// After HintFrontendBuffer the destination may be the caller's own memory; the pointers are then
// equal and nothing is copied. Otherwise the smaller of the two sizes bounds the copy, so neither
// side is overrun.
void GPUDevice::PreprocessInput(DeviceMemoryManagerBuffer buffer, const void* data, uint64_t size,
                                const qir::BasicShape&) {
    const NamedScopeTimer timer(kInputTimer);
    void* const destination = GetDeviceMemoryManager().GetHostPtr(buffer.bufferId);
    if (destination != data) {
        std::memcpy(destination, data, std::min(size, buffer.GetValidSize()));
    }
}

// The same test as for inputs: a program that wrote straight into the caller's memory has left
// nothing to copy.
void GPUDevice::PostprocessOutput(void* data, uint64_t size, DeviceMemoryManagerBuffer buffer,
                                  const qir::BasicShape&) {
    const NamedScopeTimer timer(kOutputTimer);
    const void* const source = GetDeviceMemoryManager().GetHostPtr(buffer.bufferId);
    if (source != data) {
        std::memcpy(data, source, std::min(size, buffer.GetValidSize()));
    }
}

}  // namespace qavren::platforms::gpu

namespace qavren::platforms {

// The library is looked for when a device is created and not at registration. Without it the
// caller gets a NullDevice, so creation still yields a device.
void InitializeGPUDevice() {
    DeviceRegistry::Get().Register(
        compiler::TargetId::GPU, [](Executor& executor) -> std::unique_ptr<Device> {
            if (gpu::XelqLibManager::GetInstance() == nullptr) {
                return std::make_unique<null::NullDevice>(executor.GetDeviceOptions());
            }
            return std::make_unique<gpu::GPUDevice>(executor.GetDeviceOptions());
        });
}

}  // namespace qavren::platforms
