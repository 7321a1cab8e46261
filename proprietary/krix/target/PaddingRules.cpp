#include <sstream>
#include <string>
#include <type_traits>

#include "qavren/proprietary/krix/target/KRIXLayerVerifier.h"
#include "qavren/proprietary/krix/target/LayerUtilities.h"
#include "qavren/proprietary/krix/target/PadChecker.h"

namespace qavren::krix::V1_X {

using qir::Dimensions;

namespace {

template <typename Padding>
std::string Describe(std::string_view head, const Padding& padding) {
    std::ostringstream text;
    text << head << padding;
    return text.str();
}

void CheckSide(KRIXScope& scope, std::string_view name, uint32_t amount) {
    if (!PadChecker::InEncodingRange(amount)) {
        scope.Fail(std::string(name) + std::to_string(amount));
    }
}

}  // namespace

template <typename Layer>
void KRIXLayerVerifier::CheckPadding(KRIXScope& scope, const Layer& layer, const NNPadding& padding,
                                     bool checkValid) {
    if (checkValid) {
        if (!PadChecker::IsValidPaddingOf(Dimensions::H, layer, padding)) {
            scope.Fail(Describe("invalid padding height: ", padding));
        }
        if (!PadChecker::IsValidPaddingOf(Dimensions::W, layer, padding)) {
            scope.Fail(Describe("invalid padding width: ", padding));
        }
    }
    if constexpr (std::is_same_v<Layer, qir::Conv2DLayer>) {
        if (IsStridedPointwiseConv2D(layer) && padding.HasPadding()) {
            scope.Fail("strided point-wise conv2d should not have padding");
        }
    }
    CheckEncoding(scope, padding);
}

template void KRIXLayerVerifier::CheckPadding(KRIXScope&, const qir::Conv2DLayer&, const NNPadding&,
                                              bool);
template void KRIXLayerVerifier::CheckPadding(KRIXScope&, const qir::DepthwiseConv2DLayer&,
                                              const NNPadding&, bool);
template void KRIXLayerVerifier::CheckPadding(KRIXScope&, const qir::GroupConv2DLayer&,
                                              const NNPadding&, bool);
template void KRIXLayerVerifier::CheckPadding(KRIXScope&, const qir::TransposeConv2DLayer&,
                                              const NNPadding&, bool);
template void KRIXLayerVerifier::CheckPadding(KRIXScope&, const qir::Pool2DBase&, const NNPadding&,
                                              bool);
template void KRIXLayerVerifier::CheckPadding(KRIXScope&, const qir::L2Pool2DLayer&,
                                              const NNPadding&, bool);

void KRIXLayerVerifier::CheckPadding(KRIXScope& scope, const qir::Pool3DBase& layer,
                                     const NNPadding3D& padding, bool checkValid) {
    if (checkValid) {
        static constexpr std::string_view kHeads[] = {
            "invalid padding depth: ", "invalid padding height: ", "invalid padding width: "};
        for (uint32_t axis = 1; axis <= 3; ++axis) {
            if (!PadChecker::IsValidPaddingOf(axis, layer, padding)) {
                scope.Fail(Describe(kHeads[axis - 1], padding));
            }
        }
    }
    CheckEncoding(scope, padding);
}

void KRIXLayerVerifier::CheckEncoding(KRIXScope& scope, const NNPadding& padding) {
    CheckSide(scope, "invalid padding.top: ", padding.top);
    CheckSide(scope, "invalid padding.bottom: ", padding.bottom);
    CheckSide(scope, "invalid padding.left: ", padding.left);
    CheckSide(scope, "invalid padding.right: ", padding.right);
}

void KRIXLayerVerifier::CheckEncoding(KRIXScope& scope, const NNPadding3D& padding) {
    CheckSide(scope, "invalid padding.front: ", padding.front);
    CheckSide(scope, "invalid padding.back: ", padding.back);
    CheckEncoding(scope, NNPadding{padding.top, padding.right, padding.bottom, padding.left});
}

}  // namespace qavren::krix::V1_X
