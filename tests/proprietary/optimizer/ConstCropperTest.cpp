// Cutting constants for the per-tile copies: contiguous parts are shared, the others copied.

#include <cstdint>
#include <numeric>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/optimizer/ConstCropper.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir::pass::graphite {
namespace {

using Dims = Dimensions;

/// A constant whose elements count 0, 1, 2, ... in row-major order.
template <typename T>
Constant* Counting(const Context& context, DataType type, const Dims& extents) {
    // T has to be the C++ type that matches `type`, since the constant is made from this raw
    // buffer. The memory comes from the context's allocator and is not freed here.
    T* data = context.GetAllocator().allocate<T>(extents.GetSize());
    for (size_t index = 0; index < extents.GetSize(); ++index) {
        // The value equals the position, so the int8_t cases must stay at 128 elements or fewer.
        // The largest here has 2 x 5 x 4 x 3 = 120.
        data[index] = static_cast<T>(index);
    }
    return Constant::Create(context, Shape(type, extents), data);
}

/// Element `index` of the source along `dim` cut to [offset, offset + extent), by brute force.
template <typename T>
std::vector<T> Expected(const Dims& extents, size_t dim, uint32_t extent, uint32_t offset) {
    std::vector<T> values;
    const ArrayRef<uint32_t> dims = extents.GetDims();
    for (size_t index = 0; index < extents.GetSize(); ++index) {
        size_t rest = index;
        size_t coordinate = 0;
        // Peels off one coordinate per axis, innermost first. For extents 2 x 5 x 4 x 3, index 40
        // gives C = 1, W = 1, H = 3 and N = 0, so a cut of 2 rows from row 3 keeps it.
        for (size_t axis = dims.size(); axis-- > 0;) {
            if (axis == dim) {
                coordinate = rest % dims[axis];
            }
            rest /= dims[axis];
        }
        if (coordinate >= offset && coordinate < offset + extent) {
            values.push_back(static_cast<T>(index));
        }
    }
    return values;
}

TEST(ConstCropperTest, CutsAlongTheOutermostDimensionWithoutCopying) {
    Context context;
    Constant* filter = Counting<float>(context, DataType::Float32, {4, 3, 3, 2});
    Constant* cut = CropConst(context, *filter, 2, 1, Dims::N);
    EXPECT_EQ(cut->GetShape().GetDimensions(), Dims(2, 3, 3, 2));
    // One step along N is 3 x 3 x 2 = 18 floats, so offset 1 begins 18 floats into the source.
    // Equal addresses show that the cut shares the source's storage.
    EXPECT_EQ(cut->GetRawData().data(), filter->GetRawData().data() + 18 * sizeof(float));
    EXPECT_THAT(cut->GetData<float>(),
                ::testing::ElementsAreArray(Expected<float>({4, 3, 3, 2}, 0, 2, 1)));

    Constant* bias = Counting<int32_t>(context, DataType::Int32, Dims(6));
    // A bias has a single dimension, which is addressed as N, so it is shared in the same way.
    Constant* part = CropConst(context, *bias, 3, 2, Dims::N);
    EXPECT_EQ(part->GetRawData().data(), bias->GetRawData().data() + 2 * sizeof(int32_t));
    EXPECT_THAT(part->GetData<int32_t>(), ::testing::ElementsAre(2, 3, 4));
}

TEST(ConstCropperTest, CopiesInnerCutsBlockByBlock) {
    Context context;
    struct Case {
        Dims extents;
        Dims::Index dim;
        uint32_t extent, offset;
    };
    // The extent comes before the offset: the first case keeps channels 2 to 4 of 8. The second
    // runs up to the last row, 3 + 2 = 5, and the third keeps a single column.
    const Case kCases[] = {
        {{1, 3, 3, 8}, Dims::C, 3, 2},  // a depthwise filter cut in channels
        {{2, 5, 4, 3}, Dims::H, 2, 3},
        {{2, 5, 4, 3}, Dims::W, 1, 0},
    };
    for (const Case& test : kCases) {
        Constant* source = Counting<int8_t>(context, DataType::Int8, test.extents);
        Constant* cut = CropConst(context, *source, test.extent, test.offset, test.dim);
        Dims shape = test.extents;
        shape[test.dim] = test.extent;
        EXPECT_EQ(cut->GetShape().GetDimensions(), shape);
        EXPECT_THAT(cut->GetData<int8_t>(), ::testing::ElementsAreArray(Expected<int8_t>(
                                                test.extents, test.dim, test.extent, test.offset)));
    }
}

TEST(ConstCropperTest, AConstantOfRankTwoIsCutAfterAnError) {
    Context context;
    test::LogCapture log;
    Constant* source = Counting<float>(context, DataType::Float32, {3, 4});
    // In a 3 x 4 constant, H is the second dimension. Keeping columns 1 and 2 of each row gives 1,
    // 2, then 5, 6, then 9, 10. The error is only logged; the result is still complete.
    Constant* cut = CropConst(context, *source, 2, 1, Dims::H);
    EXPECT_THAT(cut->GetData<float>(), ::testing::ElementsAre(1, 2, 5, 6, 9, 10));
    EXPECT_THAT(log.Text(), ::testing::HasSubstr("unimplemented Crop rank is not verified."));
}

}  // namespace
}  // namespace qavren::qir::pass::graphite
