#include "host/xelq/MatrixProduct.h"

#include <algorithm>

namespace host::xelq {
namespace {

constexpr uint64_t kColumns = PackedMatrix::kPanelColumns;

/// Rows of a tile: its 4 x 8 sums fill eight 128-bit registers, which leaves room for the
/// operands in the sixteen of x86-64.
constexpr uint64_t kTileRows = 4;

/// `kRows` rows of results in one panel's columns. The sums stay in vector registers for the
/// whole depth, each lane adding its own products in order of depth. Plain element loops
/// throughout: GCC keeps such sums in registers, but not those that a library copy fills.
template <uint64_t kRows>
void Tile(const float* lhs, uint64_t lhsStride, uint64_t depth, const float* panel,
          const float* start, float* out, uint64_t outStride, uint64_t width) {
    float sums[kRows][kColumns];
    for (uint64_t row = 0; row < kRows; ++row) {
        for (uint64_t column = 0; column < kColumns; ++column) {
            sums[row][column] = start[column];
        }
    }
    for (uint64_t k = 0; k < depth; ++k) {
        const float* values = panel + k * kColumns;
#pragma GCC unroll 8
        for (uint64_t row = 0; row < kRows; ++row) {
            const float value = lhs[row * lhsStride + k];
#pragma GCC unroll 16
            for (uint64_t column = 0; column < kColumns; ++column) {
                sums[row][column] += value * values[column];
            }
        }
    }
    for (uint64_t row = 0; row < kRows; ++row) {
        std::copy(sums[row], sums[row] + width, out + row * outStride);
    }
}

}  // namespace

void MultiplyInto(const float* lhs, uint64_t rows, uint64_t lhsStride, const PackedMatrix& matrix,
                  const float* start, float* out, uint64_t outStride) {
    // Panel by panel, so that one panel serves every row from the cache.
    for (uint64_t panel = 0; panel < matrix.Panels(); ++panel) {
        const uint64_t first = panel * kColumns;
        const uint64_t width = std::min(kColumns, matrix.Columns() - first);
        float panelStart[kColumns] = {};
        if (start != nullptr) {
            std::copy(start + first, start + first + width, panelStart);
        }
        const float* values = matrix.Panel(panel);
        uint64_t row = 0;
        for (; row + kTileRows <= rows; row += kTileRows) {
            Tile<kTileRows>(lhs + row * lhsStride, lhsStride, matrix.Depth(), values, panelStart,
                            out + row * outStride + first, outStride, width);
        }
        for (; row < rows; ++row) {
            Tile<1>(lhs + row * lhsStride, lhsStride, matrix.Depth(), values, panelStart,
                    out + row * outStride + first, outStride, width);
        }
    }
}

}  // namespace host::xelq
