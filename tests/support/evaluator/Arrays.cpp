// Making, rounding, reading and comparing arrays.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <utility>

#include "qavren/common/Float16.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Tensor.h"
#include "tests/support/evaluator/Rules.h"

namespace qavren::testing {

using qir::DataType;
using qir::Dimensions;
using qir::QuantParams;
using qir::Shape;
using namespace evaluator;

namespace {

// Narrows to a float first, then rounds its bit pattern to the upper 16 bits, which are a
// bfloat16. The result is widened again, so its low 16 bits are zero.
double RoundToBFloat16(double value) {
    const float single = static_cast<float>(value);
    // A NaN has to leave before the integer addition: the pattern 0x7FFFFFFF would carry into the
    // sign bit and come out as negative zero.
    if (std::isnan(single)) {
        return single;
    }
    uint32_t bits = std::bit_cast<uint32_t>(single);
    // The sum carries into bit 16 when the low half is above 0x8000, or equals it while the kept
    // part is odd. So 0x3F808000 falls back to 0x3F800000, but 0x3F818000 goes up to 0x3F820000.
    bits += 0x7FFF + ((bits >> 16) & 1);  // to nearest, ties to even
    bits &= 0xFFFF0000;
    return std::bit_cast<float>(bits);
}

/// The axis along which `count` per-channel values run in `dims`.
size_t ChannelAxis(const Dimensions& dims, size_t count) {
    const ArrayRef<uint32_t> extents = dims.GetDims();
    // The first axis wins when several match; after it the search runs from the last axis
    // backwards. Eight channels in [8, 3, 3, 8] run along axis 0, and in [1, 3, 3, 8] along axis
    // 3.
    if (extents.empty() || extents[0] == count) {
        return 0;
    }
    for (size_t axis = extents.size(); axis-- > 0;) {
        if (extents[axis] == count) {
            return axis;
        }
    }
    throw EvaluationError("reference evaluator finds no axis of " + std::to_string(count) +
                          " channels for per-channel quantisation");
}

/// The scale and zero point of each element of a shape: one pair for the whole tensor, or one
/// for each index along its channel axis.
class ElementGrid {
public:
    explicit ElementGrid(const Shape& shape) {
        const QuantParams& quant = shape.GetQuantParams();
        const ArrayRef<float> scales = quant.GetScales();
        const ArrayRef<int32_t> offsets = quant.GetOffsets();
        // Scales and offsets may differ in number: one of them can be per channel while the other
        // is a single value shared by all channels. Both lists must hold at least one value.
        const size_t channels = std::max(scales.size(), offsets.size());
        mScales.assign(channels, scales[0]);
        mOffsets.assign(channels, offsets[0]);
        // A single pair needs no axis, so no search is made that could throw.
        if (channels < 2) {
            return;
        }
        const Dimensions& dims = shape.GetDimensions();
        const size_t axis = ChannelAxis(dims, channels);
        mStride = StridesOf(dims)[axis];
        for (size_t channel = 0; channel < channels; ++channel) {
            mScales[channel] = scales.size() > 1 ? scales[channel] : scales[0];
            mOffsets[channel] = offsets.size() > 1 ? offsets[channel] : offsets[0];
        }
    }

    double Scale(size_t index) const { return mScales[Channel(index)]; }
    double Offset(size_t index) const { return mOffsets[Channel(index)]; }

private:
    size_t Channel(size_t index) const {
        // Dividing by the stride drops the faster axes and the remainder drops the slower ones.
        // With extents [2, 3, 4] and three channels the stride is 4, so element 17 gives 17 / 4 =
        // 4 and 4 % 3 = 1, which is channel 1.
        return mScales.size() < 2 ? 0 : index / mStride % mScales.size();
    }

    std::vector<double> mScales;
    std::vector<double> mOffsets;
    size_t mStride = 1;
};

// RandomArray uses this to choose between drawing reals and drawing integers.
bool IsFloating(DataType dataType) {
    switch (dataType.GetKind()) {
        case DataType::Float16:
        case DataType::Float32:
        case DataType::Double:
        case DataType::BFloat16:
        case DataType::DLFloat16:
            return true;
        default:
            return false;
    }
}

/// An element of the unquantised kind of `dataType`, from a real value.
double RoundToKind(DataType dataType, double value) {
    switch (dataType.GetKind()) {
        case DataType::Boolean:
            // Any nonzero value counts as true, a NaN included, since it compares unequal to zero.
            return value != 0.0 ? 1.0 : 0.0;
        case DataType::Float16:
        case DataType::DLFloat16:
            return static_cast<float>(Float16(static_cast<float>(value)));
        case DataType::Float32:
            return static_cast<float>(value);
        case DataType::Double:
            return value;
        case DataType::BFloat16:
            return RoundToBFloat16(value);
        default: {
            // A NaN has no integer counterpart and is kept, so that a comparison with an expected
            // number still fails on it.
            if (std::isnan(value)) {
                return value;
            }
            const auto [low, high] = IntegerRange(dataType);
            // Fractions are cut toward zero and values outside the range saturate: -3.7 becomes -3
            // as Int8, and 300.7 becomes 255 as UInt8. Quantised types do not come this way;
            // PutOnGrid rounds those to nearest.
            return std::clamp(std::trunc(value), low, high);
        }
    }
}

/// Element `index` of raw bytes of `dataType`, as stored.
double ReadElement(DataType dataType, const uint8_t* bytes, size_t index) {
    // The argument serves to name the element type and its value is ignored. Copying with memcpy
    // avoids any demand on the alignment of the raw bytes.
    auto read = [&]<typename T>(T) {
        T element;
        std::memcpy(&element, bytes + index * sizeof(T), sizeof(T));
        return static_cast<double>(element);
    };
    switch (dataType.GetKind()) {
        case DataType::Boolean:
            return bytes[index] != 0 ? 1.0 : 0.0;
        // Types narrower than their storage take a whole slot per element: one byte for the 4-bit
        // kinds and two for the 12-bit ones. ConstantFromArray writes the same layout, and the two
        // switches have to stay in step.
        case DataType::Int4:
        case DataType::Int8:
            return read(int8_t{});
        case DataType::Int12:
        case DataType::Int16:
            return read(int16_t{});
        case DataType::Int32:
            return read(int32_t{});
        case DataType::Int64:
            return read(int64_t{});
        case DataType::UInt4:
        case DataType::UInt8:
            return read(uint8_t{});
        case DataType::UInt12:
        case DataType::UInt16:
            return read(uint16_t{});
        case DataType::UInt32:
            return read(uint32_t{});
        case DataType::UInt64:
            return read(uint64_t{});
        case DataType::Float16:
        case DataType::DLFloat16: {
            uint16_t bits;
            std::memcpy(&bits, bytes + index * 2, 2);
            return static_cast<float>(Float16::FromBits(bits));
        }
        case DataType::BFloat16: {
            uint16_t bits;
            std::memcpy(&bits, bytes + index * 2, 2);
            // A bfloat16 is the upper half of a float, so shifting it into place with zeros below
            // gives its exact value.
            return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16);
        }
        case DataType::Float32:
            return read(float{});
        case DataType::Double:
            return read(double{});
        default:
            throw EvaluationError("reference evaluator cannot read elements of type " +
                                  std::string(dataType.GetName()));
    }
}

/// A uniform number in [0, 1) from one draw, the same on every machine.
double UnitDraw(std::mt19937& generator) {
    // The divisor is 2 to the power 32, one more than the largest draw, so the quotient stays
    // below 1. The standard fixes the engine's sequence but not the algorithms of its
    // distributions, which is why none is used here.
    return generator() / 4294967296.0;
}

}  // namespace

// The bounds are doubles because callers clamp in double before any conversion to an integer.
// Quantised types get the range of their storage kind, and kinds without an integer range throw.
std::pair<double, double> evaluator::IntegerRange(DataType dataType) {
    switch (dataType.GetKind()) {
        case DataType::Int4:
            return {-8, 7};
        case DataType::Int8:
            return {-128, 127};
        case DataType::Int12:
            return {-2048, 2047};
        case DataType::Int16:
            return {-32768, 32767};
        case DataType::Int32:
            return {-2147483648.0, 2147483647.0};
        case DataType::Int64:
            return {-9223372036854775808.0, 9223372036854775807.0};
        case DataType::UInt4:
            return {0, 15};
        case DataType::UInt8:
            return {0, 255};
        case DataType::UInt12:
            return {0, 4095};
        case DataType::UInt16:
            return {0, 65535};
        case DataType::UInt32:
            return {0, 4294967295.0};
        case DataType::UInt64:
            return {0, 18446744073709551615.0};
        case DataType::Boolean:
            return {0, 1};
        default:
            throw EvaluationError("reference evaluator has no integer range for type " +
                                  std::string(dataType.GetName()));
    }
}

// Gives the array the shape's element type and replaces each value by the nearest real value that
// type can hold as chosen here. The array's own extents are kept.
void evaluator::PutOnGrid(Array& array, const Shape& shape) {
    const DataType dataType = shape.GetDataType();
    array.dataType = dataType;
    if (!dataType.IsQuantized()) {
        for (double& value : array.values) {
            value = RoundToKind(dataType, value);
        }
        return;
    }
    // Per-channel lookup needs strides that fit the values at hand, so a copy of the shape takes
    // the array's extents before the grid is built.
    Shape extents = shape;
    extents.SetDimensions(array.dimensions);
    const ElementGrid grid(extents);
    const auto [low, high] = IntegerRange(dataType);
    for (size_t index = 0; index < array.values.size(); ++index) {
        double& value = array.values[index];
        if (std::isnan(value)) {
            continue;
        }
        const double scale = grid.Scale(index);
        const double offset = grid.Offset(index);
        // Halves round away from zero and the stored integer saturates. With scale 0.5, offset 10
        // and UInt8, 1.3 becomes integer 13 and returns as 1.5, while 200 would need 410, is held
        // at 255 and returns as 122.5.
        const double integer = std::clamp(offset + std::round(value / scale), low, high);
        value = (integer - offset) * scale;
    }
}

// Takes real values, not stored integers, even for a quantised shape. They are rounded on the way
// in, so the array may differ slightly from what was passed.
Array MakeArray(const Shape& shape, std::vector<double> values) {
    const Dimensions& dims = shape.GetDimensions();
    if (dims.IsDynamic() || dims.GetSize() != values.size()) {
        throw EvaluationError("reference evaluator: " + std::to_string(values.size()) +
                              " values do not fill a shape of " + std::to_string(dims.GetSize()) +
                              " elements");
    }
    Array array{shape.GetDataType(), dims, std::move(values)};
    PutOnGrid(array, shape);
    return array;
}

Array MakeArray(const Shape& shape, const std::vector<float>& values) {
    // Widening a float to double is exact, so the rounding is left entirely to the other overload.
    return MakeArray(shape, std::vector<double>(values.begin(), values.end()));
}

Array ArrayFromValue(const qir::Value& value) {
    const Shape& shape = value.GetShape();
    const DataType dataType = shape.GetDataType();
    const Dimensions& dims = shape.GetDimensions();
    const size_t count = dims.GetSize();
    const ArrayRef<uint8_t> bytes = value.GetRawData();
    // The size check comes before the loop because ReadElement does no bounds checking of its own.
    if (dims.IsDynamic() || count * dataType.GetSize() > bytes.size()) {
        throw EvaluationError("reference evaluator: a constant of type " +
                              std::string(dataType.GetName()) + " has too few bytes");
    }
    Array array = Filled(dataType, dims);
    for (size_t index = 0; index < count; ++index) {
        array.values[index] = ReadElement(dataType, bytes.data(), index);
    }
    // Arrays hold real values, so stored integers are mapped through the grid: integer 13 with
    // offset 10 and scale 0.5 becomes 1.5. PutOnGrid is not called, as the elements are read in
    // their own type.
    if (dataType.IsQuantized()) {
        const ElementGrid grid(shape);
        for (size_t index = 0; index < count; ++index) {
            array.values[index] = (array.values[index] - grid.Offset(index)) * grid.Scale(index);
        }
    }
    return array;
}

// The same shape, seed and bounds give the same array. Quantised and boolean shapes ignore the
// bounds and draw from the whole range of their type.
Array RandomArray(const Shape& shape, uint32_t seed, double low, double high) {
    const DataType dataType = shape.GetDataType();
    const size_t count = shape.GetDimensions().GetSize();
    std::mt19937 generator(seed);
    std::vector<double> values(count);
    if (dataType.IsQuantized() || !IsFloating(dataType)) {
        auto [first, last] = IntegerRange(dataType);
        // The bounds move inward to whole numbers: -1.5 and 2.5 leave -1 to 2. The span is then 4,
        // and floor(draw * 4) yields 0 to 3, each equally likely, before the first value is added.
        if (!dataType.IsQuantized() && dataType.GetKind() != DataType::Boolean) {
            first = std::max(first, std::ceil(low));
            last = std::min(last, std::floor(high));
        }
        const double span = last - first + 1;
        for (double& value : values) {
            value = first + std::floor(UnitDraw(generator) * span);
        }
        // MakeArray expects real values, so the drawn integers are converted here; its rounding
        // then finds the same integers again.
        if (dataType.IsQuantized()) {
            const ElementGrid grid(shape);
            for (size_t index = 0; index < count; ++index) {
                values[index] = (values[index] - grid.Offset(index)) * grid.Scale(index);
            }
        }
        return MakeArray(shape, std::move(values));
    }
    for (double& value : values) {
        value = low + (high - low) * UnitDraw(generator);
    }
    return MakeArray(shape, std::move(values));
}

// Inverse of ArrayFromValue: rounds the array to the shape's type and encodes it as raw bytes. The
// memory comes from the context's allocator and is not released here.
qir::Constant* ConstantFromArray(const qir::Context& context, const Shape& shape,
                                 const Array& array) {
    const DataType dataType = shape.GetDataType();
    const Dimensions& dims = shape.GetDimensions();
    // Element counts have to agree, not extents, so an array of extents [6] can fill a constant of
    // [2, 3].
    if (dims.IsDynamic() || dims.GetSize() != array.values.size()) {
        throw EvaluationError("reference evaluator: " + std::to_string(array.values.size()) +
                              " values do not fill a constant of " +
                              std::to_string(dims.GetSize()) + " elements");
    }
    Array onGrid = array;
    // The shape's extents replace the array's before rounding, so that per-channel scales follow
    // the axis of the constant being made. The caller's array is left as it was, since this is a
    // copy.
    onGrid.dimensions = dims;
    PutOnGrid(onGrid, shape);
    const size_t count = onGrid.values.size();
    const size_t size = std::max<size_t>(dataType.GetSize(), 1);
    // At least one byte is requested, so an empty constant also gets an allocation.
    auto* const bytes = context.GetAllocator().allocate<uint8_t>(std::max<size_t>(count * size, 1));
    std::vector<double> stored = std::move(onGrid.values);
    if (dataType.IsQuantized()) {
        const ElementGrid grid(shape);
        for (size_t index = 0; index < count; ++index) {
            // PutOnGrid left (integer - offset) * scale here. Rounding the quotient removes the
            // floating-point error of that product before the offset is added back; a bare cast
            // could land one too low.
            stored[index] = std::round(stored[index] / grid.Scale(index)) + grid.Offset(index);
        }
    }
    // Captures the count, the buffer and the converted values; as in ReadElement, the argument
    // selects the stored type. Integer kinds were already truncated or rounded, so the cast drops
    // no fraction.
    auto write = [&]<typename T>(T) {
        for (size_t index = 0; index < count; ++index) {
            const T element = static_cast<T>(stored[index]);
            std::memcpy(bytes + index * sizeof(T), &element, sizeof(T));
        }
    };
    switch (dataType.GetKind()) {
        case DataType::Boolean:
            write(uint8_t{});
            break;
        case DataType::Int4:
        case DataType::Int8:
            write(int8_t{});
            break;
        case DataType::Int12:
        case DataType::Int16:
            write(int16_t{});
            break;
        case DataType::Int32:
            write(int32_t{});
            break;
        case DataType::Int64:
            write(int64_t{});
            break;
        case DataType::UInt4:
        case DataType::UInt8:
            write(uint8_t{});
            break;
        case DataType::UInt12:
        case DataType::UInt16:
            write(uint16_t{});
            break;
        case DataType::UInt32:
            write(uint32_t{});
            break;
        case DataType::UInt64:
            write(uint64_t{});
            break;
        case DataType::Float16:
        case DataType::DLFloat16:
            for (size_t index = 0; index < count; ++index) {
                const uint16_t bits = Float16(static_cast<float>(stored[index])).GetBits();
                std::memcpy(bytes + index * 2, &bits, 2);
            }
            break;
        case DataType::BFloat16:
            for (size_t index = 0; index < count; ++index) {
                const auto bits = static_cast<uint16_t>(
                    std::bit_cast<uint32_t>(static_cast<float>(stored[index])) >> 16);
                std::memcpy(bytes + index * 2, &bits, 2);
            }
            break;
        case DataType::Float32:
            write(float{});
            break;
        case DataType::Double:
            write(double{});
            break;
        default:
            throw EvaluationError("reference evaluator cannot write elements of type " +
                                  std::string(dataType.GetName()));
    }
    return qir::Constant::Create(context, shape, bytes);
}

// Returns one array per graph input, in the graph's order. The seed goes up by one for each, so
// inputs of equal shape get different values while a run stays repeatable.
std::vector<Array> RandomInputs(const qir::Graph& graph, uint32_t seed, double low, double high) {
    std::vector<Array> inputs;
    for (const qir::Input* input : graph.GetInputs()) {
        inputs.push_back(RandomArray(input->GetShape(), seed++, low, high));
    }
    return inputs;
}

namespace {

std::string DimsText(const Dimensions& dims) {
    std::string text = "[";
    for (size_t axis = 0; axis < dims.GetRank(); ++axis) {
        text += (axis == 0 ? "" : ", ") + std::to_string(dims.GetDims()[axis]);
    }
    return text + "]";
}

std::string TypeText(DataType dataType) {
    std::ostringstream out;
    out << dataType;
    return out.str();
}

bool Near(double actual, double expected, double tolerance) {
    // Two NaNs count as equal and a NaN never matches a number. Without this test the final
    // comparison would reject a pair of NaNs.
    if (std::isnan(actual) || std::isnan(expected)) {
        return std::isnan(actual) && std::isnan(expected);
    }
    // The difference of two equal infinities is NaN, which is within no tolerance, so equality has
    // to be tested first.
    if (actual == expected) {
        return true;  // also equal infinities
    }
    return std::fabs(actual - expected) <= tolerance;
}

}  // namespace

std::string ToString(const Array& array) {
    std::ostringstream out;
    out << TypeText(array.dataType) << " " << DimsText(array.dimensions) << " {";
    // Long arrays are cut after 16 values and marked with dots, which keeps failure messages
    // readable.
    const size_t shown = std::min<size_t>(array.values.size(), 16);
    for (size_t index = 0; index < shown; ++index) {
        out << (index == 0 ? "" : ", ") << array.values[index];
    }
    out << (shown < array.values.size() ? ", ...}" : "}");
    return out.str();
}

::testing::AssertionResult AreNear(const Array& actual, const Array& expected, double tolerance) {
    if (actual.dataType != expected.dataType) {
        return ::testing::AssertionFailure() << "type " << TypeText(actual.dataType)
                                             << " differs from " << TypeText(expected.dataType);
    }
    // The loop below indexes both arrays with one counter, so it depends on the extents being
    // equal. The counts alone would not do: [2, 3] and [3, 2] are reported as different.
    if (!(actual.dimensions == expected.dimensions)) {
        return ::testing::AssertionFailure() << "extents " << DimsText(actual.dimensions)
                                             << " differ from " << DimsText(expected.dimensions);
    }
    for (size_t index = 0; index < actual.values.size(); ++index) {
        if (!Near(actual.values[index], expected.values[index], tolerance)) {
            std::vector<uint32_t> coordinates = Coordinates(actual.dimensions, index);
            std::string position;
            for (const uint32_t coordinate : coordinates) {
                position += (position.empty() ? "" : ", ") + std::to_string(coordinate);
            }
            std::ostringstream values;
            // Nine significant digits tell any two different floats apart, so a reported mismatch
            // between them does not print as two equal numbers.
            values.precision(9);
            values << actual.values[index] << " where " << expected.values[index]
                   << " was expected";
            return ::testing::AssertionFailure()
                   << "element " << index << " [" << position << "] is " << values.str()
                   << " (tolerance " << tolerance << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult AreNear(const std::vector<Array>& actual,
                                   const std::vector<Array>& expected, double tolerance) {
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << actual.size() << " arrays where " << expected.size() << " were expected";
    }
    for (size_t index = 0; index < actual.size(); ++index) {
        ::testing::AssertionResult result = AreNear(actual[index], expected[index], tolerance);
        if (!result) {
            // The inner message is wrapped to say which array failed; comparison stops at the
            // first one.
            return ::testing::AssertionFailure() << "output " << index << ": " << result.message();
        }
    }
    return ::testing::AssertionSuccess();
}

void ExpectNear(const Array& actual, const Array& expected, double tolerance) {
    // EXPECT_TRUE records the failure and lets the test go on, so later checks still run.
    EXPECT_TRUE(AreNear(actual, expected, tolerance));
}

void ExpectNear(const std::vector<Array>& actual, const std::vector<Array>& expected,
                double tolerance) {
    EXPECT_TRUE(AreNear(actual, expected, tolerance));
}

}  // namespace qavren::testing
