/*
 * Fuses layers of a graph so that one command can do the work of several. The main pass follows
 * chains in which each result has a single reader, compares their categories with the rule table
 * of the target, and moves a matching chain into a composite layer. Structural checks and the
 * tiler then decide: a refused chain goes back to its former places in the graph. Two smaller
 * passes rewrite the graph directly, one merging a channel-wise product into the sum that follows
 * it, the other folding a load into the loads that read it.
 */
#include "qavren/proprietary/krix/target/OperationFusion.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <ostream>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/common/Timer.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/krix/target/FCChecker.h"
#include "qavren/proprietary/krix/target/InputMapper.h"
#include "qavren/proprietary/krix/tiling/CustomPooling.h"
#include "qavren/proprietary/krix/tiling/Tiler.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/CompositeLayer.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::pass {

using Kind = qir::Layer::Kind;

namespace {

// Indexed by the value of the category, so the names must stay in the order of the enumerators.
constexpr std::string_view kCategoryNames[] = {
    "DontCare",
    "ChannelWise",
    "Convolution",
    "CropAndResize",
    "DMA",
    "Elementwise",
    "Elementwise2",
    "ElementwiseActivation",
    "ElementwiseActivation2",
    "Output",
    "Pooling",
    "Reshape",
    "Resize",
    "SoftMax",
};

// The letters of the rule tables.
constexpr Category W = Category::ChannelWise;
constexpr Category C = Category::Convolution;
constexpr Category E = Category::Elementwise;
constexpr Category E2 = Category::Elementwise2;
constexpr Category A = Category::ElementwiseActivation;
constexpr Category A2 = Category::ElementwiseActivation2;
constexpr Category P = Category::Pooling;
constexpr Category R = Category::Resize;

/// The rules of KRIX 1.5, in table order: by length, then as the hardware documents them.
constexpr FusionRule kRules15[] = {
    {C, W},        {C, E2},        {C, A},        {C, A2},        {C, P},        {E, P},
    {E2, P},       {W, P},         {E, A},        {W, A},         {E2, A},       {W, A2},
    {E2, A2},      {A, W},         {A, E2},       {A2, W},        {A2, E2},      {A, P},
    {A2, P},       {P, W},         {P, E2},       {P, A},         {P, A2},       {R, W},
    {R, E2},       {R, A},         {R, A2},

    {C, W, A},     {C, E2, A},     {C, W, A2},    {C, E2, A2},    {C, W, P},     {C, E2, P},
    {C, A, P},     {C, A2, P},     {C, A, W},     {C, A, E2},     {C, A2, W},    {C, A2, E2},
    {C, P, A},     {C, P, A2},     {C, P, W},     {C, P, E2},     {E, A, P},     {E2, A, P},
    {W, A, P},     {W, A2, P},     {E2, A2, P},   {A, W, P},      {A, E2, P},    {A2, W, P},
    {A2, E2, P},   {P, W, A},      {P, E2, A},    {P, W, A2},     {P, E2, A2},   {P, A, W},
    {P, A2, W},    {P, A2, E2},    {R, W, A},     {R, E2, A},     {R, W, A2},    {R, E2, A2},
    {R, A, W},     {R, A2, W},     {R, A2, E2},

    {C, W, A, P},  {C, E2, A, P},  {C, W, A2, P}, {C, E2, A2, P}, {C, A, W, P},  {C, A, E2, P},
    {C, A2, W, P}, {C, A2, E2, P}, {C, P, W, A},  {C, P, E2, A},  {C, P, W, A2}, {C, P, E2, A2},
    {C, P, A, W},  {C, P, A, E2},  {C, P, A2, W}, {C, P, A2, E2},
};

/// What KRIX 1.7 adds: a convolution into an element-wise layer.
constexpr FusionRule kRules17[] = {{C, E}, {C, E, A}, {C, E, A2}};

/// What KRIX 2.0 adds: the element-wise layer after the activation.
constexpr FusionRule kRules20[] = {{C, A, E}, {C, A2, E}};

// 27 pairs, 39 triples and 16 chains of four; an entry dropped or added by accident stops the
// build.
static_assert(std::size(kRules15) == 82);

// Joins the tables in the order given. A target's own additions therefore come behind the rules it
// inherits, and among rules of one length the inherited ones are tried first. The three lists hold
// 82, 85 and 87 rules.
FusionRules Concatenated(std::initializer_list<std::pair<const FusionRule*, size_t>> parts) {
    FusionRules rules;
    for (const auto& [first, count] : parts) {
        rules.insert(rules.end(), first, first + count);
    }
    return rules;
}

const FusionRules kFusionRules15 = Concatenated({{kRules15, std::size(kRules15)}});
const FusionRules kFusionRules17 =
    Concatenated({{kRules15, std::size(kRules15)}, {kRules17, std::size(kRules17)}});
const FusionRules kFusionRules20 = Concatenated({{kRules15, std::size(kRules15)},
                                                 {kRules17, std::size(kRules17)},
                                                 {kRules20, std::size(kRules20)}});

// Relies on the order of the enumerators: a kind placed between these two counts as a convolution.
bool IsConvolutionFamily(Kind kind) {
    return kind >= Kind::Conv2DLayer && kind <= Kind::FullyConnectedLayer;
}

// The bound is exclusive: a depthwise convolution with 1023 output channels may be followed by
// another layer in its chain, one with 1024 may not.
constexpr uint32_t kMaxChainedDepthwiseChannels = 1024;

}  // namespace

std::string_view PrettyCategoryName(Category category) {
    const auto index = static_cast<size_t>(category);
    // A value beyond the table prints as a word instead of reading past its end.
    return index < std::size(kCategoryNames) ? kCategoryNames[index] : "Unknown";
}

// The kinds with a known category. A kind that is absent here ends up as DontCare in Find, and so
// matches no rule.
const std::unordered_map<Kind, Category>& QIRCategoryMap::Get() {
    static const std::unordered_map<Kind, Category> kMap = {
        {Kind::CompositeLayer, Category::DontCare},
        {Kind::WakeLayer, Category::DontCare},
        {Kind::ChannelWiseAddLayer, Category::ChannelWise},
        {Kind::ChannelWiseMulLayer, Category::ChannelWise},
        {Kind::ChannelWiseMulAddLayer, Category::ChannelWise},
        {Kind::ChannelWiseSubLayer, Category::ChannelWise},
        {Kind::ChannelWiseRSubLayer, Category::ChannelWise},
        {Kind::ChannelWiseMinLayer, Category::ChannelWise},
        {Kind::ChannelWiseMaxLayer, Category::ChannelWise},
        {Kind::Conv2DLayer, Category::Convolution},
        {Kind::DepthwiseConv2DLayer, Category::Convolution},
        {Kind::TransposeConv2DVariant, Category::Convolution},
        {Kind::FullyConnectedLayer, Category::Convolution},
        {Kind::CropAndResizeLayer, Category::CropAndResize},
        {Kind::BatchToSpaceLayer, Category::DMA},
        {Kind::ConcatLayer, Category::DMA},
        {Kind::DepthToSpaceLayer, Category::DMA},
        {Kind::LoadLayer, Category::DMA},
        {Kind::StoreLayer, Category::DMA},
        {Kind::ReverseLayer, Category::DMA},
        {Kind::SliceLayer, Category::DMA},
        {Kind::StridedSliceLayer, Category::DMA},
        {Kind::CastLayer, Category::DMA},
        {Kind::SpaceToBatchLayer, Category::DMA},
        {Kind::SpaceToDepthLayer, Category::DMA},
        {Kind::TransposeLayer, Category::DMA},
        {Kind::ElementWiseAddLayer, Category::Elementwise},
        {Kind::ElementWiseDivLayer, Category::Elementwise},
        {Kind::ElementWiseMaxLayer, Category::Elementwise},
        {Kind::ElementWiseMinLayer, Category::Elementwise},
        {Kind::ElementWiseMulLayer, Category::Elementwise},
        {Kind::ElementWiseRSubLayer, Category::Elementwise},
        {Kind::ElementWiseSubLayer, Category::Elementwise},
        {Kind::AbsLayer, Category::Elementwise2},
        {Kind::NegLayer, Category::Elementwise2},
        {Kind::SquareLayer, Category::Elementwise2},
        {Kind::ReLULayer, Category::ElementwiseActivation},
        {Kind::ReLU1Layer, Category::ElementwiseActivation},
        {Kind::ReLU6Layer, Category::ElementwiseActivation},
        {Kind::SigmoidLayer, Category::ElementwiseActivation},
        {Kind::TanhLayer, Category::ElementwiseActivation},
        {Kind::ClipLayer, Category::ElementwiseActivation},
        {Kind::EluLayer, Category::ElementwiseActivation},
        {Kind::HardSwishLayer, Category::ElementwiseActivation},
        {Kind::ExpLayer, Category::ElementwiseActivation},
        {Kind::RecipLayer, Category::ElementwiseActivation},
        {Kind::RSqrtLayer, Category::ElementwiseActivation},
        {Kind::SqrtLayer, Category::ElementwiseActivation},
        {Kind::PReluLayer, Category::ElementwiseActivation2},
        {Kind::OutputLayer, Category::Output},
        {Kind::AvgPool2DLayer, Category::Pooling},
        {Kind::L2Pool2DLayer, Category::Pooling},
        {Kind::MaxPool2DLayer, Category::Pooling},
        {Kind::MinPool2DLayer, Category::Pooling},
        {Kind::Recip2DSumLayer, Category::Pooling},
        {Kind::RecipSqrtOf2DMeanLayer, Category::Pooling},
        {Kind::ReshapeLayer, Category::Reshape},
        {Kind::ResizeLayer, Category::Resize},
    };
    return kMap;
}

// A custom layer is asked for its operation first, because its kind alone does not tell a pooling
// from other custom work.
Category QIRCategoryMap::Find(const qir::Layer& layer) {
    if (const auto* custom = qir::dyn_cast<qir::BackendCustomLayer>(&layer)) {
        if (IsPoolingOp(*custom)) {
            return Category::Pooling;
        }
    }
    // The map laid out by kind once: the fusion pass asks for every layer against every rule.
    static const std::array<Category, qir::Layer::kKindCount> kByKind = [] {
        std::array<Category, qir::Layer::kKindCount> table{};
        // Filled before the map is copied in, so that kinds the map leaves out read as DontCare.
        table.fill(Category::DontCare);
        for (const auto& [kind, category] : Get()) {
            table[static_cast<size_t>(kind)] = category;
        }
        return table;
    }();
    const auto index = static_cast<size_t>(layer.GetKind());
    return index < kByKind.size() ? kByKind[index] : Category::DontCare;
}

// Counts the entries in use: {C, W} leaves the rest at DontCare and has length 2. The count equals
// the position of the end only because DontCare stands at the tail of a rule, which printing and
// matching rely on.
size_t GetRuleLength(const FusionRule& rule) {
    return static_cast<size_t>(std::ranges::count_if(
        rule, [](Category category) { return category != Category::DontCare; }));
}

namespace {

template <typename Range>
std::ostream& PrintCategories(std::ostream& out, const Range& categories) {
    out << '[';
    const char* separator = "";
    for (const Category category : categories) {
        out << separator << PrettyCategoryName(category);
        separator = ", ";
    }
    return out << ']';
}

/// Whether the zero point of what each pooling of the chain reads has a place in the chain's
/// command. The command has one data class, that of the chain's first operand, and the pooling
/// unit takes a zero point, and pads with it, only in asymmetric 8-bit data: a pooling behind a
/// convolution that quantises half-precision data to asymmetric codes would have none.
bool CarriesPoolZeroPoints(const qir::CompositeLayer& composite) {
    // Only a pooling that reads asymmetric data with an offset other than 0 sets a demand. With an
    // offset of 12, say, behind a convolution that reads half floats, the chain is refused; with
    // an offset of 0 it passes, as there is nothing to carry.
    const qir::LayerList& subLayers = composite.GetSubLayers();
    const bool zeroPoints = std::any_of(subLayers.begin(), subLayers.end(), [](const auto& layer) {
        const qir::Shape& read = layer.GetOperand(0)->GetShape();
        return QIRCategoryMap::Find(layer) == Category::Pooling &&
               read.GetDataType().IsAsymmetric() && read.GetQuantParams().GetOffset() != 0;
    });
    const qir::DataType type = subLayers.front().GetOperand(0)->GetShape().GetDataType();
    return !zeroPoints || QirTypeToKRIXType::TypeEnum(type) == hardware::Data::AsymQ8;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const FusionRule& rule) {
    // Cuts off the unused tail, so a pair prints as two names and not with DontCare behind them.
    const Categories named(rule.begin(), rule.begin() + GetRuleLength(rule));
    return PrintCategories(out, named) << '\n';
}

std::ostream& operator<<(std::ostream& out, const Categories& categories) {
    return PrintCategories(out, categories);
}

// A target outside these cases ends the program, since there is no table to fall back on.
const FusionRules& OpFusionRules::GetRules(compiler::TargetId::Kind kind) {
    switch (kind) {
        case compiler::TargetId::KRIX_1_5:
            return kFusionRules15;
        case compiler::TargetId::KRIX_1_7:
            return kFusionRules17;
        case compiler::TargetId::KRIX_2_0:
        case compiler::TargetId::KRIX_2_1:
            return kFusionRules20;
        default:
            QAVREN_LOG(FATAL) << "unsupported target: " << compiler::TargetId::GetShownName(kind);
            std::abort();
    }
}

// The search includes `position` itself. To go on from a rule already found, callers pass the one
// after it, or they would get the same rule again.
FusionRules::const_iterator OpFusionRules::GetNextRuleOfLength(FusionRules::const_iterator position,
                                                               size_t n) const {
    return std::find_if(position, mRules->end(),
                        [n](const FusionRule& rule) { return GetRuleLength(rule) == n; });
}

// Follows the chain of `n` layers that starts at `layer` and collects their categories. On failure
// the list holds only the layers passed so far, a mere prefix, so the flag must be tested before
// the categories are compared.
std::pair<bool, Categories> OpFusionRules::Sequence(size_t n, const qir::Layer& layer) {
    Categories categories;
    const qir::Layer* current = &layer;
    for (size_t position = 0; position + 1 < n; ++position) {
        // The results looked up once: each lookup dispatches on the layer's kind.
        const std::span<const qir::OpResult> results = current->GetResults();
        // A link needs exactly one result with exactly one use: a second reader would need a value
        // that exists only inside the fused command.
        if (results.size() != 1 || !results.front().HasOneUse()) {
            return {false, categories};
        }
        const qir::OpResult& result = results.front();
        const qir::Layer* const consumer = result.GetUses().begin()->GetUser();
        // A reader in another graph or inside a composite cannot be moved together with this
        // layer.
        if (consumer->GetParent() != layer.GetParent()) {
            return {false, categories};
        }
        // Tested only for a layer that has a successor in the chain; a wide depthwise convolution
        // may still be the last one.
        if (current->GetKind() == Kind::DepthwiseConv2DLayer &&
            result.GetShape().GetDimensions().GetLastSize() >= kMaxChainedDepthwiseChannels) {
            return {false, categories};
        }
        categories.push_back(QIRCategoryMap::Find(*current));
        current = consumer;
    }
    // The last layer is added outside the loop and skips the tests above, so its result may have
    // any number of readers.
    categories.push_back(QIRCategoryMap::Find(*current));
    return {true, categories};
}

namespace {

// Compares as many entries as the chain has, so the rule must be of the same length: the pair
// Convolution, Pooling would also match the start of {C, P, W}.
bool Matches(const Categories& categories, const FusionRule& rule) {
    return std::equal(categories.begin(), categories.end(), rule.begin());
}

}  // namespace

std::pair<bool, Categories> OpFusionRules::IsViableSequence(size_t n, const FusionRule& rule,
                                                            const qir::Layer& layer) {
    auto [viable, categories] = Sequence(n, layer);
    viable = viable && Matches(categories, rule);
    return {viable, categories};
}

// The longest match wins: for a convolution, an activation and a pooling the rules of four fail
// and {C, A, P} gives 3. A result of 1 means the layer stands alone. Only links and categories
// count here; neither the structural checks nor the tiler is asked.
size_t OpFusionRules::GetFusedLength(const qir::Layer& layer) const {
    for (size_t n = 4; n >= 2; --n) {
        for (auto rule = GetNextRuleOfLength(mRules->begin(), n); rule != mRules->end();
             rule = GetNextRuleOfLength(std::next(rule), n)) {
            if (IsViableSequence(n, *rule, layer).first) {
                return n;
            }
        }
    }
    return 1;
}

namespace {

/// The layer that follows each of the `n` layers of the chain from `first` in the graph's list:
/// the places to put them back when the chain does not fuse.
std::vector<qir::LayerList::iterator> PlacesOfChain(qir::Layer& first, size_t n) {
    // Must run before the chain is moved, while the neighbours are still in the graph. For a list
    // a, x, b, c with the chain a, b the places are x and c. Were a and b adjacent, the place of a
    // would be b itself, a layer that moves too.
    std::vector<qir::LayerList::iterator> places;
    qir::Layer* layer = &first;
    for (size_t i = 0; i < n; ++i) {
        places.push_back(std::next(layer->getIterator()));
        if (i + 1 < n) {
            // Holds only for a chain that Sequence has accepted, where each layer but the last has
            // one result with one use.
            layer = layer->GetResult(0)->GetUses().begin()->GetUser();
        }
    }
    return places;
}

/// The chains of one length from the layers of a list, each walked once until the list changes:
/// a chain, and whether it can be one command, do not depend on the rule it is held against.
class ChainMemo {
public:
    explicit ChainMemo(size_t length) : mLength(length) {}

    // Walks the chain on the first request and answers from the memo afterwards. The reference
    // outlives later insertions into the map, but not a call of Forget.
    const std::pair<bool, Categories>& From(const qir::Layer& layer) {
        const auto [entry, inserted] = mChains.try_emplace(&layer);
        if (inserted) {
            entry->second = OpFusionRules::Sequence(mLength, layer);
        }
        return entry->second;
    }

    /// Whether the chain from any layer of `layers` can be one command and matches `rule`. Most
    /// rules match no chain of a graph: the distinct chains, gathered once until the list
    /// changes, answer for them without a walk of the list.
    bool AnyMatches(const qir::LayerList& layers, const FusionRule& rule) {
        // The flag, rather than an empty list, tells that the gathering is done, so a graph
        // without any viable chain is not walked again for each rule.
        if (!mGathered) {
            for (const qir::Layer& layer : layers) {
                const auto& [viable, chain] = From(layer);
                if (viable && std::ranges::find(mDistinct, chain) == mDistinct.end()) {
                    mDistinct.push_back(chain);
                }
            }
            mGathered = true;
        }
        return std::ranges::any_of(
            mDistinct, [&rule](const Categories& chain) { return Matches(chain, rule); });
    }

    /// To be called whenever layers move: the chains through them change.
    void Forget() {
        mChains.clear();
        mDistinct.clear();
        mGathered = false;
    }

private:
    size_t mLength;
    std::unordered_map<const qir::Layer*, std::pair<bool, Categories>> mChains;
    std::vector<Categories> mDistinct;
    bool mGathered = false;
};

}  // namespace

bool BaselineOperationFusionPass::Run(qir::Graph& graph) {
    qir::LayerList& layers = graph.GetLayers();
    if (layers.empty()) {
        return true;
    }
    // Longer chains go first, so that a pair does not take layers that a chain of four could use.
    // The start is capped by the number of layers: a graph of three begins at 3, and one of a
    // single layer skips the loop.
    for (size_t n = std::min<size_t>(layers.size(), 4); n >= 2; --n) {
        ChainMemo chains(n);
        // One rule is applied to the whole list before the next is tried, so the order in the
        // table decides between rules of equal length that compete for the same layers.
        for (auto rule = mRules.GetNextRuleOfLength(mRules.GetRules().begin(), n);
             rule != mRules.GetRules().end();
             rule = mRules.GetNextRuleOfLength(std::next(rule), n)) {
            if (!chains.AnyMatches(layers, *rule)) {
                continue;
            }
            // The step is left to the body, because after a fusion the iterator must jump past the
            // layers that were taken.
            for (auto layer = layers.begin(); layer != layers.end();) {
                const auto& [viable, chain] = chains.From(*layer);
                if (!viable || !Matches(chain, *rule)) {
                    ++layer;
                    continue;
                }
                // A copy, because `chain` refers into the memo that the next line clears.
                const Categories categories = chain;
                chains.Forget();
                // A layer inside a composite no longer starts or joins a chain.
                const std::vector<qir::LayerList::iterator> places = PlacesOfChain(*layer, n);
                auto* const composite = qir::CompositeLayer::Create(graph.GetContext());
                const auto after = qir::MoveToCompositeLayer(composite, &graph, layer, n, false);
                // True leaves the layers in the composite. On false the checks have already put
                // them back, and the composite is never inserted.
                if (PerformChecksForCompositeLayer(graph, *composite, categories, places, n,
                                                   false)) {
                    // The uses are updated only for a composite that is kept. That way a refused
                    // chain is undone by moving its layers alone.
                    layers.insert(after, composite);
                    qir::UpdateDefineUseForComposite(composite);
                    layer = after;
                } else {
                    // Moving a layer between lists keeps its iterator valid, so this goes on from
                    // the restored layer to its neighbour in the graph.
                    ++layer;
                }
            }
        }
    }
    return true;
}

// Tests what the categories cannot show. An accepted composite may come out changed, as the last
// check can swap the inputs of the element-wise layer.
bool BaselineOperationFusionPass::PassesStructuralChecks(qir::CompositeLayer& composite) const {
    qir::LayerList& subLayers = composite.GetSubLayers();
    const qir::Layer& first = subLayers.front();
    // The lowering binds no weight of a composite: a filter computed at run time would stay
    // unbound.
    if (const auto* convolution = qir::dyn_cast<qir::ConvolutionBase>(&first)) {
        if (!qir::isa<qir::Constant>(convolution->GetFilter())) {
            return false;
        }
    }
    if (!CarriesPoolZeroPoints(composite)) {
        return false;
    }
    if (mKind == compiler::TargetId::KRIX_2_0 || mKind == compiler::TargetId::KRIX_2_1) {
        // On these targets the coefficients must come from outside the chain: a convolution whose
        // result feeds operand 1 of the channel-wise layer, instead of operand 0, is refused.
        if (const auto* channelWise = composite.FindFirstSubLayer<qir::ChannelWiseBase>()) {
            const qir::Tensor* const coefficients = channelWise->GetOperand(1);
            for (const qir::Layer& layer : subLayers) {
                // Only layers ahead of the channel-wise one can produce its coefficients, so the
                // search ends there.
                if (&layer == channelWise) {
                    break;
                }
                for (const qir::OpResult& result : layer.GetResults()) {
                    if (&result == coefficients) {
                        return false;
                    }
                }
            }
        }
    }
    // The remaining checks concern a convolution fused with an element-wise layer. Other chains,
    // such as an element-wise layer into a pooling, pass at this point. The range test depends on
    // the targets being numbered in order of version.
    auto* const elementWise = composite.FindFirstSubLayer<qir::ElementWiseBase>();
    if (mKind < compiler::TargetId::KRIX_1_7 || mKind > compiler::TargetId::KRIX_2_1 ||
        !IsConvolutionFamily(first.GetKind()) || elementWise == nullptr) {
        return true;
    }
    const Kind kind = first.GetKind();
    // These kinds share the Convolution category, so {C, E} matches them too, and they have to be
    // sorted out here.
    if (kind == Kind::DepthwiseConv2DLayer || kind == Kind::TransposeConv2DVariant ||
        kind == Kind::FullyConnectedLayer) {
        return false;
    }
    const qir::Shape& result = first.GetResult(0)->GetShape();
    const qir::Shape& input = first.GetOperand(0)->GetShape();
    // Needs at least 5 output channels, sizes known at compile time, and a convolution whose input
    // and result have the same data type.
    if (result.GetDimensions().GetLastSize() <= 4 || input.GetDimensions().IsDynamic() ||
        elementWise->GetInput1()->GetShape().GetDimensions().IsDynamic() ||
        elementWise->GetInput2()->GetShape().GetDimensions().IsDynamic() ||
        input.GetDataType() != result.GetDataType()) {
        return false;
    }
    // The fused chain feeds the element-wise layer's first input. A division cannot turn
    // around, and a chain that feeds its divisor stays unfused.
    const qir::Layer& previous = *std::prev(elementWise->getIterator());
    // The first layer is a convolution, so the element-wise layer has a predecessor, and the chain
    // guarantees that it reads that predecessor's result. If it does so as its second input, the
    // swap must succeed. It comes last, so a chain refused by an earlier check keeps its operand
    // order.
    return elementWise->GetInput1() == previous.GetResult(0) || elementWise->TrySwapInputs();
}

namespace {

/// Whether the tiler fits the layer's commands into the accelerator's buffers.
bool TilerFits(compiler::TargetId::Kind kind, const compiler::CompilerOptions& options,
               const qir::Layer& layer) {
    // Static, so the description is built once while the timer below is started on each call.
    static const TimerAttr kTilingQuery{"Tiling API query", "Tiling API query", "",
                                        "OperationFusionUtilityFunction"};
    NamedScopeTimer timer(kTilingQuery);
    // No tiler for this layer counts as not fitting; the null test below must come before the
    // dereference.
    const std::unique_ptr<tile::ITiler> tiler =
        tile::TilerCreator::Get(options).MakeTiler(kind, layer);
    const tile::LayerLowering lowering{[](const qir::Layer& lowered) {
                                           const auto inputs = InputMapper().GetInputs(lowered);
                                           return std::vector<const qir::Tensor*>(inputs.begin(),
                                                                                  inputs.end());
                                       },
                                       &FCChecker::IsFCLikeConv};
    return tiler != nullptr &&
           tile::TilerCapabilityChecker(*tiler, lowering, false, false).CanSupport(layer);
}

}  // namespace

// Decides whether the composite stays. On refusal it also restores the graph's list, so the caller
// must pass the places recorded before the move, one for each layer in chain order.
bool BaselineOperationFusionPass::PerformChecksForCompositeLayer(
    qir::Graph& graph, qir::CompositeLayer& composite, const Categories&,
    ArrayRef<qir::LayerList::iterator> places, size_t, bool) {
    // The structural checks go first and spare the tiler query for a chain that fails them.
    const bool fits = PassesStructuralChecks(composite) && TilerFits(mKind, mOptions, composite);
    if (!fits) {
        // Last first, so that a layer that followed its predecessor in the chain is back when
        // the predecessor is put before it.
        qir::LayerList& subLayers = composite.GetSubLayers();
        // Counts down without wrapping the unsigned index: three places are visited as 2, 1, 0.
        for (size_t i = places.size(); i-- > 0;) {
            // The last remaining sublayer belongs to places[i]. For adjacent layers a, b before c
            // the places are b and c: b goes back before c, then a before b, which by then is in
            // the graph again.
            graph.GetLayers().splice(places[i], subLayers, std::prev(subLayers.end()));
        }
    }
    return fits;
}

// Turns a product x * a whose only reader adds b into a single layer computing x * a + b.
bool ChannelWiseFusionPass::Run(qir::Graph& graph) {
    // Layers to remove, collected because erasing them inside the loop could invalidate its
    // iterator.
    std::vector<qir::Layer*> fused;
    for (qir::Layer& layer : graph.GetLayers()) {
        auto* const product = qir::dyn_cast<qir::ChannelWiseMulLayer>(&layer);
        if (product == nullptr || !product->GetResult(0)->HasOneUse()) {
            continue;
        }
        qir::Layer* const user = product->GetResult(0)->GetUses().begin()->GetUser();
        auto* const sum = qir::dyn_cast<qir::ChannelWiseAddLayer>(user);
        // The product must be what the sum adds to, not its coefficients.
        if (sum == nullptr || sum->GetOperand(0) != product->GetResult(0)) {
            continue;
        }
        qir::Tensor* const input = product->GetOperand(0);
        // The fused layer keeps nothing of the product's own quantisation, so quantised data is
        // merged only if the pass was told to admit it.
        if (input->GetShape().GetDataType().IsQuantized() && !mAdmitQuantised) {
            continue;
        }
        // The sum's result, whose quantisation its users read. A candidate that does not fit
        // stays in the arena, reading nothing.
        auto* const fusedLayer =
            new (graph.GetContext().GetAllocator().allocate<qir::ChannelWiseMulAddLayer>())
                qir::ChannelWiseMulAddLayer(sum->GetResult(0)->GetShape(), input,
                                            product->GetOperand(1), sum->GetOperand(1));
        if (!TilerFits(mKind, mOptions, *fusedLayer)) {
            // Otherwise the abandoned layer would still count as a user of these tensors, and
            // later tests for a single use would fail.
            fusedLayer->DropReferences();
            continue;
        }
        // Placed at the sum and not at the product, because the sum's coefficients may be computed
        // between the two.
        graph.GetLayers().insert(sum->getIterator(), fusedLayer);
        sum->GetResult(0)->ReplaceAllUsesWith(fusedLayer->GetResult(0));
        // The sum is listed before the product, so the reader is erased before the layer whose
        // result it reads.
        fused.push_back(sum);
        fused.push_back(product);
    }
    for (qir::Layer* layer : fused) {
        graph.GetLayers().erase(layer->getIterator());
    }
    return true;
}

// Folds a load into the loads that read it, which then read the original tensor at the combined
// offset.
bool LoadFusionPass::Run(qir::Graph& graph) {
    qir::LayerList& layers = graph.GetLayers();
    if (layers.size() <= 2) {
        return true;
    }
    std::vector<qir::LoadLayer*> folded;
    for (qir::Layer& layer : layers) {
        auto* const load = qir::dyn_cast<qir::LoadLayer>(&layer);
        if (load == nullptr || !load->GetResult(0)->HasUses() || load->mVolatility) {
            continue;
        }
        const auto isBatch1 = [](const qir::Tensor* tensor) {
            return qir::Dimensions::NormalizeTo4D(
                       tensor->GetShape().GetDimensions())[qir::Dimensions::N] == 1;
        };
        constexpr NNMultiplier kUnit{1, 1, 1};
        // Offsets can simply be added only under these conditions: batch size 1 before and after,
        // and a pitch multiplier of 1 in both loads.
        bool foldable = isBatch1(load->GetOperand(0)) && isBatch1(load->GetResult(0)) &&
                        load->mPitchMultiplier == kUnit;
        // One reader that is not a plain load keeps the whole load, since its result would still
        // be needed.
        for (const qir::Use& use : load->GetResult(0)->GetUses()) {
            const auto* const user = qir::dyn_cast<qir::LoadLayer>(use.GetUser());
            foldable = foldable && user != nullptr && !user->mVolatility &&
                       user->mPitchMultiplier == kUnit;
        }
        if (!foldable) {
            continue;
        }
        // Gathered before the uses are replaced, as the load's result has no users left
        // afterwards.
        std::vector<qir::LoadLayer*> users;
        for (qir::Use& use : load->GetResult(0)->GetUses()) {
            users.push_back(qir::cast<qir::LoadLayer>(use.GetUser()));
        }
        load->GetResult(0)->ReplaceAllUsesWith(load->GetOperand(0));
        for (qir::LoadLayer* user : users) {
            // A load at h = 2 read by one at h = 3 becomes a single load at h = 5. In a row of
            // loads at 2, 3 and 4 the sum is handed on, so the last one ends at 9.
            user->mOffset.n += load->mOffset.n;
            user->mOffset.h += load->mOffset.h;
            user->mOffset.w += load->mOffset.w;
            user->mOffset.c += load->mOffset.c;
        }
        folded.push_back(load);
    }
    // Erased only after the walk over the list, and by now nothing reads their results.
    for (qir::LoadLayer* load : folded) {
        layers.erase(load->getIterator());
    }
    return true;
}

}  // namespace qavren::krix::V1_X::pass
