#pragma once

// Operation fusion: a KRIX command runs a short chain of layers at once, such as a convolution,
// a channel-wise step, an activation and a pooling. Which chains fuse is data: rules over the
// layers' fusion categories, one table per version. A chain also passes structural checks and
// the tiler's fit before it becomes one composite layer, which lowering makes one command.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/SmallVector.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/LayerList.h"
#include "qavren/qir/pass/Pass.h"
#include "qavren/target/CompilerOptions.h"
#include "qavren/target/TargetId.h"

namespace qavren::qir {
class CompositeLayer;
}

namespace qavren::krix::V1_X::pass {

/// The kind of step that a layer is to a fused command.
enum class Category : uint8_t {
    DontCare = 0,
    ChannelWise = 1,
    Convolution = 2,
    CropAndResize = 3,
    DMA = 4,
    Elementwise = 5,
    Elementwise2 = 6,
    ElementwiseActivation = 7,
    ElementwiseActivation2 = 8,
    Output = 9,
    Pooling = 10,
    Reshape = 11,
    Resize = 12,
    SoftMax = 13,
};

/// The category's name, "Unknown" above 13.
std::string_view PrettyCategoryName(Category category);

/// The categories of the layer kinds that fusion meets.
class QIRCategoryMap {
public:
    /// The 58 kinds with a category.
    static const std::unordered_map<qir::Layer::Kind, Category>& Get();

    /// Pooling for a backend custom pooling, else the kind's category; DontCare for a kind
    /// without one.
    static Category Find(const qir::Layer& layer);
};

/// Up to four categories in chain order; the unused tail is DontCare.
using FusionRule = std::array<Category, 4>;
using FusionRules = std::vector<FusionRule>;
using Categories = SmallVector<Category, 4>;

/// The number of categories that a rule names: 2, 3 or 4.
size_t GetRuleLength(const FusionRule& rule);

/// "[" the rule's categories "]" and a line end.
std::ostream& operator<<(std::ostream& out, const FusionRule& rule);
/// "[" the categories "]".
std::ostream& operator<<(std::ostream& out, const Categories& categories);

/// The fusion rules of one version, built once at load and read-only.
class OpFusionRules {
public:
    explicit OpFusionRules(compiler::TargetId::Kind kind) : mRules(&GetRules(kind)) {}

    /// KRIX 1.5, 1.7, and 2.0 and 2.1 (which share one table). Fatal "unsupported target: " for
    /// any other kind.
    static const FusionRules& GetRules(compiler::TargetId::Kind kind);

    const FusionRules& GetRules() const { return *mRules; }

    /// The first rule at or after `position` of length `n`, or the end.
    FusionRules::const_iterator GetNextRuleOfLength(FusionRules::const_iterator position,
                                                    size_t n) const;

    /// The categories of the chain of `n` layers from `layer` along its only users, and whether
    /// the chain can be one command: every layer but the last has a single result with a single
    /// user in the first layer's list, and no depthwise convolution of 1024 or more output
    /// channels is followed by anything.
    static std::pair<bool, Categories> Sequence(size_t n, const qir::Layer& layer);

    /// Sequence, viable only when its categories are the rule's first `n`.
    static std::pair<bool, Categories> IsViableSequence(size_t n, const FusionRule& rule,
                                                        const qir::Layer& layer);

    /// The length of the longest rule that the chain from `layer` matches, 1 for none.
    size_t GetFusedLength(const qir::Layer& layer) const;

private:
    const FusionRules* mRules;
};

/// Replaces the chains of the linearised graph that a rule matches, longest rules first and in
/// table order, by composite layers. Never fails: a chain that does not pass stays as it is.
class BaselineOperationFusionPass : public qir::GraphPass {
public:
    BaselineOperationFusionPass(uint64_t id, compiler::TargetId::Kind kind,
                                const compiler::CompilerOptions& options)
        : GraphPass(id), mKind(kind), mOptions(options), mRules(kind) {}

    const char* GetPassName() const override { return "BaselineOperationFusionPass"; }

    /// The structural checks and the tiler's fit of a composite that holds a chain of `n`
    /// layers; on failure each layer goes back to the graph before its place, the layer that
    /// followed it there.
    bool PerformChecksForCompositeLayer(qir::Graph& graph, qir::CompositeLayer& composite,
                                        const Categories& categories,
                                        ArrayRef<qir::LayerList::iterator> places, size_t n,
                                        bool flag);

protected:
    bool Run(qir::Graph& graph) override;

private:
    /// The checks that need no tiler.
    bool PassesStructuralChecks(qir::CompositeLayer& composite) const;

    compiler::TargetId::Kind mKind;
    const compiler::CompilerOptions& mOptions;
    OpFusionRules mRules;
};

/// Fuses a channel-wise multiplication whose only user adds channel-wise to it into one
/// multiply-add, where the tiler fits it. Quantised inputs only when `admitQuantised` is set.
class ChannelWiseFusionPass : public qir::GraphPass {
public:
    ChannelWiseFusionPass(uint64_t id, compiler::TargetId::Kind kind,
                          const compiler::CompilerOptions& options, bool admitQuantised)
        : GraphPass(id), mKind(kind), mOptions(options), mAdmitQuantised(admitQuantised) {}

    const char* GetPassName() const override { return "ChannelWiseFusionPass"; }

protected:
    bool Run(qir::Graph& graph) override;

private:
    compiler::TargetId::Kind mKind;
    const compiler::CompilerOptions& mOptions;
    bool mAdmitQuantised;
};

/// Folds a Load whose every user is a Load into those users, which then read its input at the
/// summed offset.
class LoadFusionPass : public qir::GraphPass {
public:
    using GraphPass::GraphPass;

    const char* GetPassName() const override { return "LoadFusionPass"; }

protected:
    bool Run(qir::Graph& graph) override;
};

}  // namespace qavren::krix::V1_X::pass
