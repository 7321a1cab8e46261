#pragma once

// The bytes of the convolution buffer that one candidate tile of a command needs for its
// activations and its weights: by the version-1 formulas for the code generator's contexts, by
// the version-2 formulas for contexts of the exported interface.

#include <cstdint>
#include <optional>
#include <string>

#include "qavren/proprietary/krix/onchip/CBCtx.h"

namespace qavren::krix {

/// The intermediate terms of one version-2 size, for printing, named as the statistics print
/// them. All zero until a formula fills them.
struct CBTermV2 {
    enum Kind : uint64_t { kNone = 0, kActivation = 1, kWeight = 2, kCompressedWeight = 3 };

    /// "Activation" or "Weight", then one "name: value" line per term that the kind shows,
    /// joined by `separator`; empty for kind 0.
    std::string GetStat(char separator) const;

    uint64_t kind = kNone;
    uint64_t ic = 0;
    uint64_t ic1 = 0;
    uint64_t num_ic_set = 0;
    uint64_t pack_ic = 0;
    uint64_t tile_id = 0;
    uint64_t tile_ic = 0;
    uint64_t tile_ic_1 = 0;
    uint64_t batch = 0;
    uint64_t num_bb_x = 0;
    uint64_t num_bb_y = 0;
    uint64_t row_bb = 0;
    uint64_t row_cb_act = 0;
    uint64_t tile_ix = 0;
    uint64_t tile_iy = 0;
    uint64_t coef_per_bank = 0;
    uint64_t num_coef = 0;
    uint64_t num_oc_set = 0;
    uint64_t oc_per_set = 0;
    uint64_t row_oc_set = 0;
    uint64_t valid_ic = 0;
    uint64_t valid_ic_1 = 0;
    uint64_t entry_oc_set = 0;
    uint64_t row_cb_wgt = 0;
    uint64_t num_ic = 0;
    uint64_t header_bit = 0;
    uint64_t header_size = 0;
    uint64_t oc_mode = 0;
};

/// The terms of the version-2 formulas. Each records what it computes in `term` when given.
struct CBFormulaV2 {
    static uint64_t GetActPackIC(const CBCtxFromLayer& layer, CBTermV2* term = nullptr);
    static uint64_t GetActNumICSet(const CBCtxFromLayer& layer, CBTermV2* term = nullptr);
    static uint64_t GetFCMode(const CBCtxFromLayer& layer, ConvWgtLayout layout);
    static uint64_t GetFCRowCBAct(const CBCtxFromLayer& layer, ConvWgtLayout layout,
                                  CBTermV2* term = nullptr);
    static uint64_t GetTileID(const CBCtxFromLayer& layer, CBTermV2* term = nullptr);
    static uint64_t GetRowBB(const CBCtxFromLayer& layer, ConvWgtLayout layout,
                             CBTermV2* term = nullptr);
    static uint64_t GetWgtPackIC(const CBCtxFromLayer& layer, ConvWgtLayout layout,
                                 CBTermV2* term = nullptr);
    static uint64_t GetValidIC(const CBCtxFromLayer& layer, ConvWgtLayout layout,
                               CBTermV2* term = nullptr);
    static uint64_t GetValidIC1(const CBCtxFromLayer& layer, ConvWgtLayout layout,
                                CBTermV2* term = nullptr);
    static uint64_t GetNumIC(const CBCtxFromLayer& layer, ConvWgtLayout layout,
                             CBTermV2* term = nullptr);
    static uint64_t GetWgtNumICSet(const CBCtxFromLayer& layer, ConvWgtLayout layout,
                                   CBTermV2* term = nullptr);
    static uint64_t GetNumCoef(const CBCtxFromLayer& layer, ConvWgtLayout layout,
                               CBTermV2* term = nullptr);
    static uint64_t GetCoefPerBank(ConvWgtLayout layout, CBTermV2* term = nullptr);
    static uint64_t GetOCPerSet(ConvWgtLayout layout, CBTermV2* term = nullptr);
    static uint64_t GetRowOCSet(const CBCtxFromLayer& layer, ConvWgtLayout layout,
                                CBTermV2* term = nullptr);
    /// Fatal for a pair of types that the weight entries do not cover.
    static uint64_t GetEntryOCSet(const CBCtxFromLayer& layer, ConvWgtLayout layout,
                                  CBTermV2* term = nullptr);
    /// The header of compressed weights, in 128-bit words.
    static uint64_t GetHeaderSize(const CBCtx& context, CBTermV2* term = nullptr);
};

/// Sizes are whole counts of `unit` bytes. The context must outlive the reporter.
class CBSizeReporter {
public:
    CBSizeReporter(const CBCtx& context, uint64_t unit) : mContext(context), mUnit(unit) {}

    /// By the formulas of the context's target part; none without one. The version-1 size is
    /// none, after an error record, for a fully connected batch other than 1, 2, 4 or 8.
    std::optional<uint64_t> GetActSizeInBytes(CBTermV2* term = nullptr) const;
    std::optional<uint64_t> GetWgtSizeInBytes(CBTermV2* term = nullptr) const;

    std::optional<uint64_t> GetActSizeInBytesV1() const;
    std::optional<uint64_t> GetWgtSizeInBytesV1() const;
    /// The context must have a version-2 target part. Fatal for compressed fully connected
    /// weights of any layout but 15.
    uint64_t GetActSizeInBytesV2(CBTermV2* term = nullptr) const;
    uint64_t GetWgtSizeInBytesV2(CBTermV2* term = nullptr) const;

    /// The activation of a convolution as the version-2 formula gives it for one row of blocks;
    /// 0 for other kinds and without a version-2 part.
    uint64_t GetDlfRingSizeInBytes() const;

private:
    uint64_t ConvolutionActivation(const TargetCBCtxV1& target) const;
    uint64_t DepthwiseActivation(const TargetCBCtxV1& target) const;
    std::optional<uint64_t> FullyConnectedActivation(const TargetCBCtxV1& target) const;
    uint64_t ConvolutionWeight(const TargetCBCtxV1& target) const;
    uint64_t ConvolutionActivationV2(const TargetCBCtxV2& target, bool oneBlockRow,
                                     CBTermV2* term) const;

    const CBCtx& mContext;
    uint64_t mUnit;
};

}  // namespace qavren::krix
