#pragma once

// Where a command's per-channel constants start in the on-chip configuration buffer. The
// placements are not computed: they are looked up in two answer tables, one for a single command
// and one for a fused pair, keyed by which constant-carrying layers the commands hold, their data
// type and the channel extent of a tile. The tables are read-only and made once.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <utility>
#include <vector>

#include "qavren/common/Geometry.h"
#include "qavren/qir/DataType.h"

namespace qavren::qir {
class ChannelWiseBase;
class ConvolutionBase;
class Layer;
class PReluLayer;
}  // namespace qavren::qir

namespace qavren::krix {

/// Whether a channel-wise layer can run on the batch-norm path: an add or multiply by a constant,
/// or a multiply-add of two constants.
bool CanUseBN(const qir::ChannelWiseBase& layer);

}  // namespace qavren::krix

namespace qavren::krix::V1_X {

/// The start rows, of 7 bits, of each kind of constant in the configuration buffer.
struct CfgBufConfig {
    uint32_t bnConst0 = 0;
    uint32_t bnConst1 = 0;
    uint32_t preluConst0 = 0;
    uint32_t preluConst1 = 0;
    uint32_t convRquConst0 = 0;
    uint32_t convRquConst1 = 0;

    bool operator==(const CfgBufConfig&) const = default;
};

/// The answer of a lookup: whether the tables hold one, and the placement (all 0 when not).
using CfgBufAnswer = std::pair<bool, CfgBufConfig>;
/// For a fused pair: the first command's placement and the second's, which is always all 0.
using CfgBufPairAnswer = std::tuple<bool, CfgBufConfig, CfgBufConfig>;

struct CfgBufSolution {
    /// What a command's channel-wise layer asks of the batch-norm path.
    enum class BnKind : uint8_t { NONE = 0, BN_ADD = 1, BN_MUL = 2, BN_MULADD = 3 };

    /// An answer word: start rows in bits 8j to 8j+7 for position j, the largest tile channel
    /// count that the answer holds for in bits 50 to 63. A word below 2^50 holds no answer.
    static constexpr uint64_t kNoAnswer = uint64_t{1} << 49;
    static constexpr unsigned kMaxChannelShift = 50;

    /// The single-command table has answers up to 2048 channels, the fused one up to 1024.
    static constexpr uint64_t kSingleMaxChannels = 2048;
    static constexpr uint64_t kFusedMaxChannels = 1024;

    static std::pair<bool, qir::DataType> HasPreComputedAnswer(
        std::initializer_list<qir::DataType> types, uint64_t channels);
    static std::pair<bool, qir::DataType> HasPreComputedAnswer(
        std::initializer_list<qir::DataType> types, uint64_t firstChannels,
        uint64_t secondChannels);

    /// The one type of all placed constants, which must agree in the whole byte; Invalid when
    /// none is placed. False for mixed types and for a kind that has no table column.
    static std::pair<bool, qir::DataType> GetType(std::initializer_list<qir::DataType> types);
    static BnKind GetBnKind(const qir::ChannelWiseBase* layer);
    /// The table column of the type: 0 for 8-bit, 1 for 16-bit, 2 for floating point; fatal for
    /// any other kind.
    static uint32_t GetTypeIdx(qir::DataType type);

    static CfgBufAnswer GetPreComputedAnswer(uint64_t channels, bool oneChannelTile, bool hasConv,
                                             bool hasPRelu, BnKind bnKind, qir::DataType type);
    static CfgBufPairAnswer GetPreComputedAnswer(uint64_t firstChannels, uint64_t secondChannels,
                                                 bool hasConv, BnKind firstBnKind,
                                                 BnKind secondBnKind, bool hasPRelu1,
                                                 bool hasPRelu2, qir::DataType type);

    static CfgBufConfig Decode(uint64_t word);
};

/// The fused-pair table, indexed [K2 / 8 - 1][convolution in the first][first BnKind][second
/// BnKind][PReLU in the first][PReLU in the second][type index], the last fastest. Made on first
/// use, from any thread; read-only afterwards.
class CfgAnswerFuse {
public:
    static constexpr size_t kEntryCount = 128 * 2 * 4 * 4 * 2 * 2 * 3;

    static const CfgAnswerFuse& Instance();

    const uint64_t* GetTable() const { return mTable.data(); }

private:
    CfgAnswerFuse();

    std::vector<uint64_t> mTable;
};

/// The factors of a lookup in one word: the two sizes in bits 0-25 and 26-51, then for the
/// first and the second layer whether its channel-wise layer is a batch-norm add, a multiply (or
/// any channel-wise layer off the batch-norm path), a multiply-add, and whether it holds a PReLU
/// and a convolution.
struct CacheKey {
    CacheKey(uint64_t size1, uint64_t size2, bool bnAdd1, bool bnMul1, bool bnMulAdd1, bool prelu1,
             bool conv1, bool bnAdd2, bool bnMul2, bool bnMulAdd2, bool prelu2, bool conv2);

    uint64_t value;
};

/// The data types of the constants that the layers place, 0 where they place none: the
/// channel-wise layer's input type in the slot of its batch-norm kind (0 add; 1 multiply, or any
/// channel-wise layer off the batch-norm path; 2 and 3 multiply-add), the convolution's result
/// type in 4 and the PReLU's in 5.
std::array<qir::DataType, 6> CollectTypes(const qir::ChannelWiseBase* channelWise,
                                          const qir::PReluLayer* prelu,
                                          const qir::ConvolutionBase* conv);

/// The layers of a command that carry configuration constants, and the key of its lookup.
struct CfgBufFactors {
    const qir::ChannelWiseBase* channelWise = nullptr;
    const qir::PReluLayer* prelu = nullptr;
    const qir::ConvolutionBase* conv = nullptr;
    CacheKey key;
    const qir::ChannelWiseBase* secondChannelWise = nullptr;
    const qir::PReluLayer* secondPRelu = nullptr;
    const qir::ConvolutionBase* secondConv = nullptr;
};

/// The factors of `layer` (and of `second`, which may be null) for sizes `size1` and `size2`.
CfgBufFactors CollectFactors(const qir::Layer& layer, uint64_t size1, uint64_t size2,
                             const qir::Layer* second);

/// The placement for one command whose convolution tile has `convTile.channel` channels and that
/// has `tileCounts.channel` tiles along channels.
CfgBufAnswer LookUpCfgBufConfig(const qir::Layer& layer, NNCube convTile, NNCube tileCounts);

/// The placement for a fused pair, by the channels of the two convolution tiles.
CfgBufPairAnswer LookUpCfgBufConfig(const qir::Layer& first, NNCube firstConvTile,
                                    const qir::Layer& second, NNCube secondConvTile);

}  // namespace qavren::krix::V1_X
