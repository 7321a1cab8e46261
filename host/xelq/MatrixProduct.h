#pragma once

// The matrix product under the convolutions and fully connected layers, in plain loops with one
// order of operations: each result starts from its start value, and the products of its row and
// column join it one at a time in order of depth, every product and every sum rounded to
// Float32. No step is fused or reordered, so the same operands give the same bits on every
// processor, whatever its vector width, registers or cache sizes; how the work is blocked
// changes nothing but the speed.

#include <cstdint>
#include <vector>

namespace host::xelq {

/// A depth x columns matrix, packed once (when a network is prepared) for MultiplyInto: panels
/// of kPanelColumns columns, each laid out row after row of depth, the last panel padded with
/// zeros.
class PackedMatrix {
public:
    static constexpr uint64_t kPanelColumns = 8;

    /// `at(k, column)` gives element (k, column) of the matrix.
    template <typename At>
    PackedMatrix(uint64_t depth, uint64_t columns, At&& at)
        : mDepth(depth), mColumns(columns), mValues(Panels() * depth * kPanelColumns, 0.0f) {
        for (uint64_t column = 0; column < columns; ++column) {
            float* panel = mValues.data() + column / kPanelColumns * depth * kPanelColumns;
            for (uint64_t k = 0; k < depth; ++k) {
                panel[k * kPanelColumns + column % kPanelColumns] = at(k, column);
            }
        }
    }

    uint64_t Depth() const { return mDepth; }
    uint64_t Columns() const { return mColumns; }
    uint64_t Panels() const { return (mColumns + kPanelColumns - 1) / kPanelColumns; }
    const float* Panel(uint64_t panel) const {
        return mValues.data() + panel * mDepth * kPanelColumns;
    }

private:
    uint64_t mDepth;
    uint64_t mColumns;
    std::vector<float> mValues;
};

/// Row r of `out` = `start` + row r of `lhs` x `matrix`, for `rows` rows. A row of `lhs` holds
/// matrix.Depth() values and the next one begins `lhsStride` values further; rows of `out` lie
/// `outStride` apart. `start` holds matrix.Columns() values; null starts every result at zero.
void MultiplyInto(const float* lhs, uint64_t rows, uint64_t lhsStride, const PackedMatrix& matrix,
                  const float* start, float* out, uint64_t outStride);

}  // namespace host::xelq
