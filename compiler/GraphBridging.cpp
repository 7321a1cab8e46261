#include "qavren/compiler/GraphBridging.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/compiler/Target.h"
#include "qavren/compiler/TargetRegistry.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/runtime/Executor.h"

namespace qavren::compiler {
namespace {

/// The paused steps of a graph, read from their tensor records. Keys follow the order of their
/// step graph's inputs and outputs.
class StepsView final : public PartsView {
public:
    StepsView(CompilationContextList& contexts, CompilationProgressList& progresses) {
        for (CompilationContext& context : contexts) {
            mContexts.push_back(&context);
        }
        for (CompilationProgress& progress : progresses) {
            mStates.push_back(progress.GetState());
        }
    }

    size_t size() const override { return mStates.size(); }

    dla::IOOpndToTensorMap& GetIOMap(size_t part) override { return *mStates[part]->ioMap; }

    std::optional<TensorLayout> GetLayout(size_t part,
                                          const dla::IOTensorInfo& info) const override {
        const Activation* const activation = mStates[part]->tensorRecord->Get(info.mId);
        if (activation == nullptr) {
            return std::nullopt;
        }
        const std::optional<qir::Dimensions> dims =
            qir::Dimensions::TryNormalizeTo4D(activation->dims);
        if (!dims) {
            QAVREN_LOG(ERROR) << "Tensor " << info.mId << " has an unknown extent in a rank of "
                              << activation->dims.GetRank() << ", which has no 4-D layout";
            return std::nullopt;
        }
        return TensorLayout{
            .dims = *dims,
            .dataType = activation->dataType,
            .rawDataType = activation->rawDataType,
            .pitch = GraphBridging::DlaPitchToQirPitch(activation->pitch, activation->dims),
            .natural = GraphBridging::DimsToQirPitch(activation->dims),
        };
    }

    std::vector<uint64_t> GetKeys(size_t part, bool inputs) override {
        const dla::IOOpndToTensorMap& map = GetIOMap(part);
        const dla::IOOpndToTensorMap::MapType& side =
            inputs ? map.GetInputMap() : map.GetOutputMap();
        std::vector<uint64_t> keys;
        std::unordered_set<uint64_t> taken;
        const auto take = [&](uint64_t key) {
            if (side.contains(key) && taken.insert(key).second) {
                keys.push_back(key);
            }
        };
        const qir::Graph& graph = mContexts[part]->GetGraph();
        if (inputs) {
            for (const qir::Input* input : graph.GetInputs()) {
                take(input->GetLink().mLinkId);
            }
        } else {
            for (const qir::OutputLayer* output : graph.GetOutputs()) {
                take(output->mLink.mLinkId);
            }
        }
        // Keys the target published beyond its graph's.
        for (const uint64_t key : PartsView::GetKeys(part, inputs)) {
            take(key);
        }
        return keys;
    }

private:
    std::vector<CompilationContext*> mContexts;
    std::vector<CompilationState*> mStates;
};

bool IsSuppressed(const CompilerOptions& options, const char* name, bool flag) {
    return flag || options.count(name) != 0;
}

}  // namespace

qir::Pitch GraphBridging::DimsToQirPitch(const qir::Dimensions& dims) {
    return qir::Pitch::FromDimensions(dims.GetRank() == 4 ? dims
                                                          : qir::Dimensions::NormalizeTo4D(dims));
}

qir::Pitch GraphBridging::DlaPitchToQirPitch(const dla::TensorInfoPitch& pitch,
                                             const qir::Dimensions& dims) {
    if (!pitch.IsValid()) {
        return DimsToQirPitch(dims);
    }
    const ArrayRef<uint32_t> strides = pitch.mStrides.GetDims();
    const auto quotient = [](uint32_t dividend, uint32_t divisor) {
        return divisor == 0 ? 0 : dividend / divisor;
    };
    return {quotient(strides[1], strides[0]), quotient(strides[2], strides[1]), strides[0]};
}

bool GraphBridging::Precondition() {
    CompilationContextList& contexts = GetGlobalOpt().GetContexts();
    CompilationProgressList& progresses = GetProgresses();
    if (!GetOptions().graphBridging || contexts.empty() || progresses.empty()) {
        return false;
    }
    const uint8_t group = contexts.front().GetDeviceGroupId();
    const bool oneGroup = std::all_of(contexts.begin(), contexts.end(), [&](const auto& context) {
        return context.GetDeviceGroupId() == group;
    });
    if (!oneGroup) {
        return false;
    }
    for (CompilationProgress& progress : progresses) {
        while (!progress.IsFinished() && progress.GetState()->stage <= Stage::IOMap) {
            progress.Resume();
        }
    }
    return std::all_of(progresses.begin(), progresses.end(), [](const CompilationProgress& step) {
        if (step.IsFinished()) {
            return false;
        }
        const CompilationState& state = *step.GetState();
        return state.stage <= Stage::TensorRecord && state.ioMap != nullptr &&
               state.tensorRecord != nullptr;
    });
}

bool GraphBridging::Run() {
    const CompilerOptions& options = GetOptions();
    StepsView view(GetGlobalOpt().GetContexts(), GetProgresses());
    ConversionGraphBuilder builder(view, GetModule());
    const std::optional<ConversionGraphMap> graphs =
        builder.Build(!IsSuppressed(options, "suppress-input", options.suppressInput),
                      !IsSuppressed(options, "suppress-output", options.suppressOutput));
    if (!graphs) {
        return false;
    }
    UpdateCompilation(*graphs);
    mDone = true;
    return true;
}

void GraphBridging::UpdateCompilation(const ConversionGraphMap& graphs) {
    if (graphs.empty()) {
        return;
    }
    CompilationContextList& contexts = GetGlobalOpt().GetContexts();
    CompilationProgressList& progresses = GetProgresses();
    const uint8_t group = contexts.front().GetDeviceGroupId();
    const TargetId bridgingTarget = GetOptions().GetGraphBridgingTarget();
    Device& device = GetBridgingDevice();

    std::vector<CompilationContextList::iterator> oldContexts;
    std::vector<CompilationProgressList::iterator> oldProgresses;
    for (auto context = contexts.begin(); context != contexts.end(); ++context) {
        oldContexts.push_back(context);
    }
    for (auto progress = progresses.begin(); progress != progresses.end(); ++progress) {
        oldProgresses.push_back(progress);
    }

    // Splicing keeps every context where it is: the paused coroutines refer to them.
    CompilationContextList orderedContexts;
    CompilationProgressList orderedProgresses;
    for (const ConversionGraphBuilder::Slot& slot : ConversionGraphBuilder::Schedule(
             oldContexts.size(), ConversionGraphBuilder::EdgesOf(graphs))) {
        if (const size_t* step = std::get_if<size_t>(&slot)) {
            orderedContexts.splice(orderedContexts.end(), contexts, oldContexts[*step]);
            orderedProgresses.splice(orderedProgresses.end(), progresses, oldProgresses[*step]);
            continue;
        }
        qir::Graph& graph = *graphs.at(std::get<Edge>(slot));
        CompilationContext& context =
            orderedContexts.emplace_back(bridgingTarget, graph, GetOptions(), &device,
                                         GetGlobalOpt().GetReport(), nullptr, group);
        orderedProgresses.push_back(context.GetBuilder().Build());
    }
    contexts.splice(contexts.end(), orderedContexts);
    progresses.splice(progresses.end(), orderedProgresses);
}

Device& GraphBridging::GetBridgingDevice() {
    if (mBridgingDevice != nullptr) {
        return *mBridgingDevice;
    }
    const TargetId id = GetOptions().GetGraphBridgingTarget();
    const std::unique_ptr<Target> target = TargetFactory(GetOptions()).Create(id);
    if (target == nullptr) {
        QAVREN_LOG(FATAL) << "Fail to create target: " << id;
    }
    mBridgingDevice = GetExecutor().PrepareDevice(target->id.GetKind());
    if (mBridgingDevice == nullptr) {
        QAVREN_LOG(FATAL) << "Fail to create device for " << target->id;
    }
    return *mBridgingDevice;
}

}  // namespace qavren::compiler
