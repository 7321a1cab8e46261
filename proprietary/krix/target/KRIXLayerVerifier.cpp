/*
 * Decides whether the accelerator can run a layer. Each layer gets a scope whose constructor
 * checks data types and ranks; further checks may then fail it, and with kCheckBuffer set the
 * destructor asks last, and only if all went well, whether the layer fits on the chip. For that
 * the layer is legalized in a scratch context, and the layers it turns into, or the layer itself
 * if nothing replaces it, are tested for scales, extents and tiling. The verifier supplies the
 * options, the table of offered types and the memo used on the way.
 */
#include "qavren/proprietary/krix/target/KRIXLayerVerifier.h"

#include <cstdint>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qavren/common/Arithmetic.h"
#include "qavren/compiler/plan/OpCapability.h"
#include "qavren/proprietary/krix/legalize/Legalizer.h"
#include "qavren/proprietary/krix/target/FCChecker.h"
#include "qavren/proprietary/krix/target/InputMapper.h"
#include "qavren/proprietary/krix/target/KRIXCapability.h"
#include "qavren/proprietary/krix/target/RequantizeLowering.h"
#include "qavren/proprietary/krix/tiling/Tiler.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/Utils.h"

namespace qavren::krix::V1_X {

using qir::Dimensions;

namespace {

/// What a command's extent fields hold: 16 bits for N, H and W, and for the output channels.
constexpr uint32_t kMaxCommandExtent = 0xFFFF;
// An exclusive bound: CheckBatch accepts 255 and rejects 256.
constexpr uint32_t kMaxBatch = 256;

// The 3-D pools and convolution need a depth extent besides N, H, W and C, and a reshape may lead
// to or from such a tensor; other kinds stop at four.
uint32_t GetRankLimit(qir::Layer::Kind kind) {
    switch (kind) {
        case qir::Layer::Kind::AvgPool3DLayer:
        case qir::Layer::Kind::L2Pool3DLayer:
        case qir::Layer::Kind::MaxPool3DLayer:
        case qir::Layer::Kind::MinPool3DLayer:
        case qir::Layer::Kind::Conv3DLayer:
        case qir::Layer::Kind::ReshapeLayer:
            return 5;
        default:
            return 4;
    }
}

/// Every result of the layer, then every operand, until `visit` answers false.
template <typename F>
void ForEachTensor(const qir::Layer& layer, F visit) {
    for (const qir::OpResult& result : layer.GetResults()) {
        if (!visit(static_cast<const qir::Tensor&>(result))) {
            return;
        }
    }
    // Operand slots can be null and are skipped. A false answer from `visit` ends the whole walk,
    // so a false on a result means that no operand is seen.
    for (size_t slot = 0; slot < layer.GetNumOperands(); ++slot) {
        const qir::Tensor* operand = layer.GetOperand(slot);
        if (operand != nullptr && !visit(*operand)) {
            return;
        }
    }
}

bool HasDynamicShape(const qir::Layer& layer) {
    bool dynamic = false;
    ForEachTensor(layer, [&](const qir::Tensor& tensor) {
        // Overwritten for each tensor, which works because the walk stops at the first dynamic
        // one; a layer without tensors counts as static.
        dynamic = tensor.GetShape().GetDimensions().IsDynamic();
        return !dynamic;
    });
    return dynamic;
}

std::optional<Dimensions> Get4D(const qir::Tensor& tensor) {
    return Dimensions::TryNormalizeTo4D(tensor.GetShape().GetDimensions());
}

bool FitsCommandFields(const std::optional<Dimensions>& dims, bool withChannels) {
    // Extents that cannot be brought to four dimensions count as not fitting.
    if (!dims) {
        return false;
    }
    const bool planeFits = (*dims)[Dimensions::N] <= kMaxCommandExtent &&
                           (*dims)[Dimensions::H] <= kMaxCommandExtent &&
                           (*dims)[Dimensions::W] <= kMaxCommandExtent;
    // An input of 70000 channels passes, while a result of 70000 channels fails; 65535 is the
    // largest value a checked field takes.
    return planeFits && (!withChannels || (*dims)[Dimensions::C] <= kMaxCommandExtent);
}

/// Whether every extent that the layer's commands carry fits its field: the inputs' and
/// results' N, H and W, and the results' channels.
bool FitsCommandExtents(const qir::Layer& layer) {
    // InputMapper leaves out a convolution's filter and bias, so their extents are not measured
    // here.
    for (const qir::Tensor* input : InputMapper().GetInputs(layer)) {
        if (!FitsCommandFields(Get4D(*input), false)) {
            return false;
        }
    }
    return std::ranges::all_of(layer.GetResults(), [](const qir::OpResult& result) {
        return FitsCommandFields(Get4D(result), true);
    });
}

}  // namespace

template <bool kCheckBuffer>
KRIXVerificationScope<kCheckBuffer>::KRIXVerificationScope(KRIXLayerVerifier& verifier,
                                                           const qir::Layer& layer)
    : VerificationScope(verifier, layer) {
    // Runs before any check specific to the layer's kind, so a wrong type or rank already counts
    // when those begin.
    CommonCheck();
}

template <bool kCheckBuffer>
KRIXVerificationScope<kCheckBuffer>::~KRIXVerificationScope() {
    // Being in the destructor, this comes after every check made while the scope was open.
    // Legalizing and tiling are the expensive part, so a layer that has already failed is spared
    // them.
    if (kCheckBuffer && ok) {
        CheckKRIXBuffer();
    }
}

template <bool kCheckBuffer>
void KRIXVerificationScope<kCheckBuffer>::CommonCheck() {
    CheckDataType();
    CheckTensorRank();
}

template <bool kCheckBuffer>
void KRIXVerificationScope<kCheckBuffer>::CheckDataType() {
    const compiler::TargetCapability capability = GetTargetCapability();
    // Float32 computed in half precision.
    const bool relaxed = verifier.GetOptions().relaxFp32;
    // With relaxFp32 set, Float32 passes whatever the table holds for the layer's kind; any other
    // type must be in the table.
    const auto check = [&](qir::DataType type, std::string_view role) {
        if (capability.CanSupportedQirType(layer, type) ||
            (relaxed && type == qir::DataType::Float32)) {
            return;
        }
        compiler::ErrorReporter<KRIXVerificationScope> reporter(*this);
        reporter.stream() << "cannot support " << type << role;
    };
    for (const qir::Tensor* input : InputMapper().GetInputs(layer)) {
        // The types of constant operands are not looked up, only those of tensors computed or fed
        // in at run time.
        if (!qir::isa<qir::Constant>(input)) {
            check(input->GetShape().GetDataType(), " input");
        }
    }
    for (const qir::OpResult& result : layer.GetResults()) {
        check(result.GetShape().GetDataType(), " output");
    }
}

template <bool kCheckBuffer>
void KRIXVerificationScope<kCheckBuffer>::CheckTensorRank() {
    const uint32_t limit = GetRankLimit(layer.GetKind());
    // Stops at the first tensor over the limit, so the message appears once per layer. A rank of 5
    // passes for a reshape and fails for a 2-D convolution.
    ForEachTensor(layer, [&](const qir::Tensor& tensor) {
        if (tensor.GetShape().GetRank() <= limit) {
            return true;
        }
        Fail("the rank of shape should be in range [0, " + std::to_string(limit) + "]");
        return false;
    });
}

template <bool kCheckBuffer>
compiler::TargetCapability KRIXVerificationScope<kCheckBuffer>::GetTargetCapability() const {
    return verifier.GetCapability();
}

template <bool kCheckBuffer>
void KRIXVerificationScope<kCheckBuffer>::Fail(std::string_view message) {
    compiler::ErrorReporter<KRIXVerificationScope> reporter(*this);
    reporter.stream() << message;
}

template <bool kCheckBuffer>
void KRIXVerificationScope<kCheckBuffer>::CheckKRIXBuffer() {
    // The accelerator addresses its memory in 32 bits: a tensor of more bytes has no place, and
    // the legalizer is not asked to build the constants of its rewrite (a pad's borders).
    bool addressable = true;
    ForEachTensor(layer, [&](const qir::Tensor& tensor) {
        // A tensor of 4294967295 bytes still passes; one of 2^32 does not. The early return below
        // keeps such a layer away from the legalizer.
        addressable = tensor.GetShape().GetPhysicalSize() <= UINT32_MAX;
        return addressable;
    });
    if (!addressable) {
        Fail("cannot fit on internal buffers");
        return;
    }
    // The layers that the legalizer makes of the layer in the scratch context stand for it; they
    // are discarded with the list. What the tiler does not take itself and the legalizer leaves
    // alone is asked as the layers it becomes.
    Legalizer legalizer(verifier.GetScratchContext(), verifier.GetKind(), verifier.GetOptions(),
                        verifier.GetFitMemo());
    // The checks below read a convolution's filter by its shape alone, as the tiler does.
    legalizer.BuildFiltersByShape();
    // The list is held until the end of this function, which keeps the replacement layers alive
    // while they are checked.
    const auto [replacements, results] = legalizer.Convert(layer);
    // Replacements are checked as they are and not legalized a second time.
    if (!replacements.empty()) {
        CheckKRIXBuffer(replacements);
        return;
    }
    CheckKRIXBuffer(layer);
}

template <bool kCheckBuffer>
void KRIXVerificationScope<kCheckBuffer>::CheckKRIXBuffer(const qir::Layer& candidate) {
    // The accelerator converts between quantisations in convolutions only; the legalizer keeps
    // a conversion whose identity filter is over more channels than one convolution takes.
    if (qir::isa<qir::QuantizeLayer>(candidate) || qir::isa<qir::DequantizeLayer>(candidate) ||
        qir::isa<qir::RequantizeLayer>(candidate)) {
        Fail("cannot fit on internal buffers");
        return;
    }
    // This check and the next do not return, so one layer can collect several messages.
    if (!HasEncodableScales(candidate)) {
        Fail("Quantization scale settings violate KRIX constraint.");
    }
    if (!KeepsAverageWithinAStep(candidate)) {
        Fail("an average into a finer quantization should keep its input's range");
    }
    // The field widths are compared first; when they fail, the tiler is not asked.
    if (!FitsCommandExtents(candidate) || !verifier.FitsOnChip(candidate)) {
        Fail("cannot fit on internal buffers");
    }
}

template <bool kCheckBuffer>
void KRIXVerificationScope<kCheckBuffer>::CheckKRIXBuffer(const qir::LayerList& layers) {
    // Goes on after a failure, so each replacement layer reports its own problems.
    for (const qir::Layer& candidate : layers) {
        CheckKRIXBuffer(candidate);
    }
}

// The members are defined in this source file, so both variants are instantiated here for the
// others that open scopes.
template class KRIXVerificationScope<true>;
template class KRIXVerificationScope<false>;

// Takes the types the architecture offers, which is a wider set than the one
// GetKRIXTargetCapability reports, where types without encoded commands are masked out. An
// unsupported kind is fatal in the table lookup.
KRIXLayerVerifier::KRIXLayerVerifier(compiler::TargetId::Kind kind,
                                     const compiler::CompilerOptions& options,
                                     const qir::LayerList& layers, bool collectReports,
                                     tile::CapabilityMemo* memo)
    : KRIXLayerVerifier(kind, options, layers, collectReports, GetArchitectureTable(kind), memo) {}

// Keeps the table's address, not a copy, so the table must outlive the verifier.
KRIXLayerVerifier::KRIXLayerVerifier(compiler::TargetId::Kind kind,
                                     const compiler::CompilerOptions& options,
                                     const qir::LayerList& layers, bool collectReports,
                                     const CapabilityTable& offered, tile::CapabilityMemo* memo)
    : LayerVerifierBase("KRIX", options, layers, collectReports),
      mKind(kind),
      mOffered(&offered),
      mMemo(memo) {}

compiler::TargetCapability KRIXLayerVerifier::GetCapability() const {
    compiler::TargetCapability capability = GetKRIXTargetCapability(mKind);
    // Title and kind stay those of the target; the type table is replaced by the one given at
    // construction, so CheckDataType follows that choice.
    capability.opTable = mOffered->data();
    return capability;
}

// Gives the tiling code what it needs to know about lowering: which operands are data, and which
// convolutions run as fully connected layers. The vector is rebuilt because a vector of Tensor*
// does not convert to one of const Tensor*; the tensors themselves are not copied.
tile::LayerLowering GetLayerLowering() {
    return tile::LayerLowering{
        [](const qir::Layer& lowered) {
            const std::vector<qir::Tensor*> inputs = InputMapper().GetInputs(lowered);
            return std::vector<const qir::Tensor*>(inputs.begin(), inputs.end());
        },
        FCChecker::IsFCLikeConv};
}

// Finds a tiler for the layer's kind and lets the capability checker try it. No tiler means the
// layer does not fit. The checker works on the tiler by reference, so the tiler is declared first
// and destroyed last.
bool KRIXLayerVerifier::FitsOnChip(const qir::Layer& layer, bool excludeChannelBlocks) {
    const std::unique_ptr<tile::ITiler> tiler =
        tile::TilerCreator::Get(GetOptions()).MakeTiler(mKind, layer);
    if (tiler == nullptr) {
        return false;
    }
    tile::TilerCapabilityChecker checker(*tiler, GetLayerLowering(), excludeChannelBlocks, true,
                                         mMemo);
    return checker.CanSupport(layer);
}

// The layers are made in mScratch, so the returned list must not outlive that context. Unlike
// CheckKRIXBuffer, this does not switch to filters built by shape.
qir::LayerList KRIXLayerVerifier::Legalize(const qir::Layer& layer) {
    Legalizer legalizer(mScratch, mKind, GetOptions(), mMemo);
    return legalizer.Convert(layer).first;
}

template <bool kCheckBuffer>
void KRIXLayerVerifier::RejectDynamicShape(KRIXVerificationScope<kCheckBuffer>& scope,
                                           const qir::Layer& layer) {
    ForEachTensor(layer, [&](const qir::Tensor& tensor) {
        if (tensor.GetShape().GetDimensions().IsDynamic()) {
            scope.Fail("Dynamic shape not supported.");
        }
        // Carries on after a dynamic tensor, so a layer with two of them fails with two messages.
        return true;
    });
}

template void KRIXLayerVerifier::RejectDynamicShape(KRIXScope&, const qir::Layer&);
template void KRIXLayerVerifier::RejectDynamicShape(KRIXBaseScope&, const qir::Layer&);

// Compares each operand with the first result and reports every mismatch: Int8 into UInt8 passes,
// Int8 into Int16 does not. Constants are included, and every operand slot must be filled.
void KRIXLayerVerifier::CheckInputOuputSameBitWidth(KRIXScope& scope, const qir::Layer& layer) {
    const qir::DataType output = layer.GetResult(0)->GetShape().GetDataType();
    for (size_t slot = 0; slot < layer.GetNumOperands(); ++slot) {
        const qir::DataType operand = layer.GetOperand(slot)->GetShape().GetDataType();
        if (operand.GetBitWidth() != output.GetBitWidth()) {
            compiler::ErrorReporter<KRIXScope> reporter(scope);
            reporter.stream() << "Non-CONV OPs should have identical input/output bitwidth: "
                              << "opeand[" << slot << "]:" << operand << ", output: " << output;
        }
    }
}

namespace {

// Shared by both batch checks: tests N of every result and of the tensors the caller lists, so
// operands left out of that list go unchecked.
template <typename Test>
void CheckBatches(KRIXScope& scope, const qir::Layer& layer,
                  std::initializer_list<const qir::Tensor*> tensors, Test test,
                  std::string_view message) {
    // A dynamic extent has no batch to compare yet; RejectDynamicShape is the check that reports
    // it.
    if (HasDynamicShape(layer)) {
        return;
    }
    const auto check = [&](const qir::Tensor& tensor) {
        const std::optional<Dimensions> dims = Get4D(tensor);
        // A tensor that cannot be brought to four extents has no N here and is passed over without
        // a message.
        if (dims && !test((*dims)[Dimensions::N])) {
            scope.Fail(message);
        }
    };
    for (const qir::OpResult& result : layer.GetResults()) {
        check(result);
    }
    for (const qir::Tensor* tensor : tensors) {
        check(*tensor);
    }
}

}  // namespace

void KRIXLayerVerifier::CheckBatch(KRIXScope& scope, const qir::Layer& layer,
                                   std::initializer_list<const qir::Tensor*> tensors) {
    CheckBatches(
        scope, layer, tensors, [](uint32_t batch) { return batch < kMaxBatch; },
        "batch size should be smaller than 256");
}

void KRIXLayerVerifier::CheckBatchX2Y(KRIXScope& scope, const qir::Layer& layer,
                                      std::initializer_list<const qir::Tensor*> tensors) {
    CheckBatches(
        scope, layer, tensors, [](uint32_t batch) { return batch == 1; },
        "batch size should be equal to 1");
}

// Looks at direct users only, so a convolution behind another layer does not count. Both the
// single output channel and the convolution are required for a failure, which is reported once
// however many such users there are.
void KRIXLayerVerifier::CheckX2YUsers(KRIXScope& scope, const qir::Layer& layer) {
    const qir::Layer::Kind kind = layer.GetKind();
    if (kind != qir::Layer::Kind::DepthToSpaceLayer &&
        kind != qir::Layer::Kind::SpaceToBatchLayer) {
        return;
    }
    const qir::OpResult& result = *layer.GetResult(0);
    if (result.GetShape().GetDimensions().GetLastSize() != 1) {
        return;
    }
    for (const qir::Use& use : result.GetUses()) {
        if (qir::isa<qir::ConvolutionBase>(use.GetUser())) {
            scope.Fail(std::string(layer.GetName()) +
                       " with OC=1, and one of the users is Convolution-family op");
            return;
        }
    }
}

// Tells whether N, H or W, or their product, exceeds `limit`. A shape that cannot be normalised
// counts as too large.
bool IsNxHxWOverSize(const qir::Tensor& tensor, unsigned limit) {
    const std::optional<qir::Shape> shape =
        qir::TryGetNormalizedShape(&tensor, Dimensions::NormalizeTo4D);
    if (!shape) {
        return true;
    }
    const Dimensions& dims = shape->GetDimensions();
    const uint32_t n = dims[Dimensions::N];
    const uint32_t h = dims[Dimensions::H];
    const uint32_t w = dims[Dimensions::W];
    // Divides instead of multiplying, so that the product cannot overflow 32 bits. The order
    // matters: once n <= limit / h holds, n * h is at most the limit and can be used in the last
    // test. For limit 1000 and 2 x 20 x 30, 2 <= 50 passes, but 30 > 1000 / 40 = 25 makes it too
    // large, as 1200 is.
    return n > limit || h > limit || w > limit || n > SafeDivide(limit, h) ||
           w > SafeDivide(limit, n * h);
}

}  // namespace qavren::krix::V1_X
