// Reshapes, joins and splits, slices, transposition, gathering, tiling, padding, block
// rearrangements, channel shuffles, resizing, top-k, selection and filling.

#include <algorithm>
#include <cmath>
#include <limits>

#include "adapter/mapper/ModelMapper.h"
#include "qavren/Qavren.h"
#include "qavren/adapter/Utils.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::adapter {
namespace {

using enum MapResult;

// Scalar type codes that ResizedExtents() uses to tell whether a size operand holds an integer, a
// half or a 32-bit float.
constexpr OperandType kInt32 = 1;
constexpr OperandType kFloat16 = 10;

}  // namespace

// Turns a begin or end index into a position on an axis of `extent` elements, counting negative
// indexes from the back. `extent` must be above 0, since modulo() divides by it;
// StridedSlicePrepare() deals with unknown extents before it calls. For extent 5 and a positive
// stride, -2 gives 3, -9 is clamped to -5 and gives 0, and 7 gives 5.
int64_t ClampedIndex(int64_t index, int64_t extent, bool positiveStride) {
    // The C++ remainder of a negative number is not positive, so the extent is added and the
    // remainder taken again: -2 of 5 becomes 3.
    const auto modulo = [extent](int64_t x) { return ((x % extent) + extent) % extent; };
    if (positiveStride) {
        // One past the last element has to survive as a position. The modulo would fold 5 of 5 to
        // 0, and a slice ending there would come out empty.
        if (index >= extent) {
            return extent;
        }
        return modulo(std::clamp(index, -extent, extent));
    }
    // Walking backwards, the position past the final element is -1. It is returned directly
    // because modulo() would turn it into the last element.
    if (index < -extent) {
        return -1;
    }
    // A backward walk starts at the last element at the latest: for extent 5, index 9 becomes 4,
    // and -5 becomes 0.
    return modulo(std::min(index, extent - 1));
}

// Computes the shape a strided slice yields and, if `clampedBegins` is given, a begin for each
// input axis with negative indexes resolved. Entries of the three lists beyond the input's rank
// are not read. `output` is written only on kMapped, while `clampedBegins` may be left partly
// filled on a refusal. On success each begin of a known axis lies inside it, because a begin of -1
// or d gives extent 0, which is refused.
MapResult StridedSlicePrepare(const Shape& input, ArrayRef<int32_t> begins, ArrayRef<int32_t> ends,
                              ArrayRef<int32_t> strides, int32_t beginMask, int32_t endMask,
                              int32_t shrinkMask, Shape& output,
                              std::vector<int32_t>* clampedBegins) {
    const size_t rank = input.dimensions.size();
    if (begins.size() < rank || ends.size() < rank || strides.size() < rank) {
        QAVREN_LOG(ERROR) << "StridedSlicePrepare: begins, ends or strides are shorter than rank "
                          << rank;
        return kInvalid;
    }
    std::vector<uint32_t> dims;
    if (clampedBegins != nullptr) {
        clampedBegins->clear();
    }
    for (size_t i = 0; i < rank; ++i) {
        const int64_t d = input.dimensions[i];
        const int64_t s = strides[i];
        // Bit i of a mask stands for input axis i, so a shrinkMask of 5 drops axes 0 and 2.
        const bool isBeginMasked = ((beginMask >> i) & 1) != 0;
        const bool isEndMasked = ((endMask >> i) & 1) != 0;
        const bool isShrunk = ((shrinkMask >> i) & 1) != 0;
        // Tested ahead of everything else on the axis because the extent is divided by the stride
        // further down.
        if (s == 0) {
            QAVREN_LOG(ERROR) << "stride " << i << " is 0";
            return kInvalid;
        }
        int64_t extent = 0;
        int64_t begin = 0;
        // ClampedIndex() cannot work with extent 0, so this branch never calls it. An accepted
        // axis keeps begin 0 and extent 0, which carries the unknown extent into the output shape.
        if (d == 0) {
            // An extent known only at run time: only the whole axis can be taken.
            if (s != 1 || isShrunk || !(isBeginMasked || begins[i] == 0) || !isEndMasked) {
                QAVREN_LOG(INFO) << "StridedSlicePrepare: axis " << i
                                 << " of unknown extent is not taken whole";
                return kNotSupported;
            }
        } else {
            // A masked begin starts where the walk enters the axis: element 0 going forwards,
            // element d - 1 going backwards.
            begin = isBeginMasked ? (s > 0 ? 0 : d - 1) : ClampedIndex(begins[i], d, s > 0);
            // The end is exclusive in both directions, so a masked end is d going forwards and -1
            // going backwards.
            const int64_t end = isEndMasked ? (s > 0 ? d : -1) : ClampedIndex(ends[i], d, s > 0);
            const int64_t span = s > 0 ? end - begin : begin - end;
            const int64_t step = s > 0 ? s : -s;
            // The division rounds up so that a last, partial step still counts its element. With d
            // = 5, stride -2 and both ends masked, begin is 4, end is -1, the span is 5 and the
            // extent (5 + 1) / 2 = 3, for elements 4, 2 and 0. A span of 0 or less selects
            // nothing.
            extent = span > 0 ? (span + step - 1) / step : 0;
        }
        // Stored before the shrink test, so dropped axes keep their entry too. MapStridedSlice()
        // slices at the full input rank and needs one begin per input axis.
        if (clampedBegins != nullptr) {
            clampedBegins->push_back(static_cast<int32_t>(begin));
        }
        // A dropped axis leaves no entry in `dims`, which preserves the element count only if it
        // selects exactly one element. As stride 0 is already refused, the first test catches
        // negative strides.
        if (isShrunk) {
            if (s <= 0) {
                QAVREN_LOG(ERROR) << "stride " << i << " is " << s << ", expected postive";
                return kInvalid;
            }
            if (extent != 1) {
                QAVREN_LOG(ERROR) << "Outdim " << i << " is " << extent << ", expected 1";
                return kInvalid;
            }
            continue;
        }
        // Extent 0 stands for unknown in these shapes, so an empty axis could not be told apart
        // from one whose extent comes at run time.
        if (d != 0 && extent == 0) {
            QAVREN_LOG(INFO) << "StridedSlicePrepare: axis " << i << " keeps no element";
            return kNotSupported;
        }
        dims.push_back(static_cast<uint32_t>(extent));
    }
    // When every axis is dropped, or the input has rank 0, the result is described as rank 1 with
    // one element.
    if (dims.empty()) {
        dims.push_back(1);
    }
    // Slicing only picks elements, so the element type and quantisation of the input carry over.
    output = Shape{input.type, std::move(dims), input.scale, input.zeroPoint, {}};
    return kMapped;
}

// The value of in[1] is not read, but it must be constant or explicitly absent. An operation with
// no second position at all meets neither test and is refused too.
MapResult ModelMapper::MapReshapeOps(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapReshapeOps"));
    // The output operand gives the shape; a squeeze without axes drops every extent of 1.
    if (!in.IsConstant(1) && !in.IsAbsent(1)) {
        QAVREN_LOG(INFO) << "MapReshapeOps: Output shape as inputs not supported";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(qir::Tensor* const input, in.Tensor(0));
    DefLayer(outputs[0], mBuilder.CreateReshape(shape, input));
    return kMapped;
}

// The axis is the last input and everything before it is a tensor to join. The axis is checked
// against the output's rank, and a negative one reaches the builder unchanged.
MapResult ModelMapper::MapConcat(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapConcat"));
    // With no inputs the position wraps to the largest size_t, which Info() refuses as missing.
    QAVREN_MAP_TRY(const int32_t axis, in.Axis(in.size() - 1, shape.GetRank()));
    std::vector<qir::Tensor*> tensors;
    // Written as k + 1 < size so that nothing is subtracted from an unsigned size.
    for (size_t k = 0; k + 1 < in.size(); ++k) {
        QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(k));
        tensors.push_back(tensor);
    }
    DefLayer(outputs[0], mBuilder.CreateConcat(shape, tensors, axis));
    return kMapped;
}

// Here the inputs are the tensor, the axis and the number of splits. One layer produces all the
// parts, and DefResults() binds them to the outputs together.
MapResult ModelMapper::MapSplit(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const int32_t splits, in.Int(2));
    // The count must agree with the outputs because the layer is built from one shape per output.
    // The sign is tested before the cast to an unsigned type.
    if (splits < 0 || static_cast<size_t>(splits) != outputs.size()) {
        QAVREN_LOG(ERROR) << "MapSplit: The parameter 'number of splits' " << splits
                          << " not equal to output count " << outputs.size();
        return kInvalid;
    }
    QAVREN_MAP_TRY(const OperandInfo* const input, in.Info(0));
    QAVREN_MAP_TRY(const int32_t axis, in.Axis(1, input->dimensions.size()));
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    const std::vector<qir::Shape> shapes = OutputShapes(outputs);
    qir::Layer* const layer = mBuilder.CreateSplit(shapes, tensor, axis, true);
    DefResults(layer, outputs);
    return kMapped;
}

// Checks begin and size against both the input's and the output's extents, axis by axis, before
// any constant or layer is made. The size list goes to the builder as it was read, so a -1 stays
// in it.
MapResult ModelMapper::MapSlice(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    if (!in.IsConstant(1) || !in.IsConstant(2)) {
        QAVREN_LOG(INFO) << "MapSlice: Not supported begin/size as input now";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapSlice"));
    QAVREN_MAP_TRY(const OperandInfo* const input, in.Info(0));
    const size_t rank = input->dimensions.size();
    // One integer per input axis is read from each list; a shorter list is refused as kInvalid by
    // Ints().
    QAVREN_MAP_TRY(const IntList begin, in.Ints(1, rank));
    QAVREN_MAP_TRY(const IntList size, in.Ints(2, rank));
    // The loop indexes the output's dimensions by input axis, so the ranks must match first.
    if (shape.GetRank() != rank) {
        QAVREN_LOG(ERROR) << "MapSlice: the output rank " << shape.GetRank()
                          << " is not the input rank " << rank;
        return kInvalid;
    }
    for (size_t i = 0; i < rank; ++i) {
        const int64_t b = begin[i];
        const int64_t z = size[i];
        const int64_t d = input->dimensions[i];
        const uint32_t o = shape.GetDimensions()[static_cast<qir::Dimensions::Index>(i)];
        // This test has to precede the range check on begin: an unknown input extent is 0, and
        // every begin would then look malformed instead of merely unsupported.
        if (d == 0 || o == qir::Dimensions::kDynamic) {
            QAVREN_LOG(INFO) << "MapSlice: axis " << i << " has an unknown extent";
            return kNotSupported;
        }
        if (b < 0 || b >= d) {
            QAVREN_LOG(ERROR) << "MapSlice: The begin[" << i << "]: " << b << "is invaild.";
            return kInvalid;
        }
        // A size of -1 takes the rest of the axis: with d = 10 and b = 3 the output must declare
        // 7.
        if (z == -1 && o != d - b) {
            QAVREN_LOG(ERROR)
                << "MapSlice: The size is -1 but the output dim is wrong! input dim = " << d
                << " begin = " << b << " outdim: " << o;
            return kInvalid;
        }
        // Other sizes must equal the declared extent. As that extent is unsigned, a negative size
        // other than -1 fails here as well.
        if (z != -1 && z != o) {
            QAVREN_LOG(ERROR) << "MapSlice: The size is not equal to output dim! Size = " << z
                              << " output dim = " << o;
            return kInvalid;
        }
    }
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    DefLayer(outputs[0], mBuilder.CreateSlice(shape, tensor, CreateInt32Vector(begin),
                                              CreateInt32Vector(size)));
    return kMapped;
}

// Works out the sliced shape with StridedSlicePrepare(), then emits one strided slice, followed by
// a reshape if axes are dropped. For a 4x5x6 input with begin {1,0,0}, end {2,5,6}, strides of 1
// and shrinkMask 1, the slice yields 1x5x6 and the reshape 5x6.
MapResult ModelMapper::MapStridedSlice(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    if (!in.IsConstant(1) || !in.IsConstant(2) || !in.IsConstant(3)) {
        QAVREN_LOG(INFO) << "MapStridedSlice: Not support begin/end/strides as input now";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const int32_t beginMask, in.Int(4));
    QAVREN_MAP_TRY(const int32_t endMask, in.Int(5));
    QAVREN_MAP_TRY(const int32_t shrinkMask, in.Int(6));
    QAVREN_MAP_TRY(const OperandInfo* const input, in.Info(0));
    const size_t rank = input->dimensions.size();
    QAVREN_MAP_TRY(const IntList begins, in.Ints(1, rank));
    QAVREN_MAP_TRY(const IntList ends, in.Ints(2, rank));
    QAVREN_MAP_TRY(const IntList strides, in.Ints(3, rank));

    const Shape inputShape = GetShape(*input);
    Shape sliced;
    std::vector<int32_t> clampedBegins;
    const MapResult prepared = StridedSlicePrepare(inputShape, begins, ends, strides, beginMask,
                                                   endMask, shrinkMask, sliced, &clampedBegins);
    if (prepared != kMapped) {
        return prepared;
    }
    // The extents computed from the parameters are passed on with the output operand before any
    // layer is built, so a refusal here leaves nothing behind.
    if (const MapResult verdict = RequireDeclaredExtents(outputs, 0, sliced.dimensions);
        verdict != kMapped) {
        return verdict;
    }
    const qir::Shape shape = ConvertToQIRShape(sliced);
    // ConvertToQIRShape() reports a shape it cannot express through the Invalid data type rather
    // than a verdict, so the result has to be tested by hand.
    if (shape.GetDataType().GetKind() == qir::DataType::Invalid) {
        QAVREN_LOG(INFO) << "MapStridedSlice does not support invalid shape.";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    // The clamped begins are used, not the raw ones, so masks and negative indexes are already
    // resolved. The ends are not passed; the result shape fixes how many elements are taken.
    qir::Constant* const beginConstant = CreateInt32Vector(clampedBegins);
    qir::Constant* const strideConstant = CreateInt32Vector(strides);
    if (shrinkMask == 0) {
        DefLayer(outputs[0],
                 mBuilder.CreateStridedSlice(shape, tensor, beginConstant, strideConstant));
        return kMapped;
    }
    // The second run clears the shrink mask to get the shape with the dropped axes still present
    // as extents of 1. It passes no list for the begins, because those from the first run already
    // cover every input axis.
    Shape full;
    const MapResult unshrunk = StridedSlicePrepare(inputShape, begins, ends, strides, beginMask,
                                                   endMask, 0, full, nullptr);
    if (unshrunk != kMapped) {
        return unshrunk;
    }
    qir::Layer* const slice =
        mBuilder.CreateStridedSlice(ConvertToQIRShape(full), tensor, beginConstant, strideConstant);
    // The reshape, not the slice, defines the operation's output; the slice's result is only an
    // intermediate.
    DefLayer(outputs[0], mBuilder.CreateReshape(shape, slice->GetResult(0)));
    return kMapped;
}

// A constant permutation supplies one entry per input axis. The operand may also be marked absent,
// but a missing second position is refused.
MapResult ModelMapper::MapTranspose(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    if (!in.IsConstant(1) && !in.IsAbsent(1)) {
        QAVREN_LOG(INFO) << "MapTranspose: Not supported permutation as input now";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapTranspose"));
    QAVREN_MAP_TRY(const OperandInfo* const input, in.Info(0));
    const size_t rank = input->dimensions.size();
    IntList permutation;
    // Without a permutation the axes are reversed: rank 4 gives 3, 2, 1, 0. The loop counts from
    // rank down to 1 and stores i - 1, since an unsigned counter could not go below 0 to stop.
    if (in.IsAbsent(1)) {
        for (size_t i = rank; i > 0; --i) {
            permutation.push_back(static_cast<int32_t>(i - 1));
        }
    } else {
        // The macro's first argument may be an existing variable, which is assigned here. It
        // expands to several statements, so it needs the braces of this branch.
        QAVREN_MAP_TRY(permutation, in.Ints(1, rank));
    }
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    DefLayer(outputs[0], mBuilder.CreateTranspose(shape, tensor, CreateInt32Vector(permutation)));
    return kMapped;
}

// The axis must be constant because it becomes a plain number in the layer. The indices are passed
// as a tensor and carry no such demand.
MapResult ModelMapper::MapGather(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    if (!in.IsConstant(1)) {
        QAVREN_LOG(INFO) << "MapGather: Not supported axis as input now";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapGather"));
    QAVREN_MAP_TRY(const OperandInfo* const input, in.Info(0));
    QAVREN_MAP_TRY(const int32_t axis, in.Axis(1, input->dimensions.size()));
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    QAVREN_MAP_TRY(qir::Tensor* const indices, in.Tensor(2));
    DefLayer(outputs[0], mBuilder.CreateGather(shape, tensor, indices, axis));
    return kMapped;
}

// The multiples go to the builder as a tensor, so unlike the paddings of MapPad() they are not
// required to be constant.
MapResult ModelMapper::MapTile(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapTile"));
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    QAVREN_MAP_TRY(qir::Tensor* const multiples, in.Tensor(1));
    DefLayer(outputs[0], mBuilder.CreateTile(shape, tensor, multiples));
    return kMapped;
}

// Takes no pad value and leaves that argument of CreatePad() out; MapPadV2() supplies one.
MapResult ModelMapper::MapPad(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    if (!in.IsConstant(1)) {
        QAVREN_LOG(INFO) << "MapPad: Paddings data as inputs not supported";
        return kNotSupported;
    }
    // Must come before the shape below, which is taken from element 0 of the list.
    if (outputs.empty()) {
        return kNotSupported;
    }
    const qir::Shape shape = OutputShapes(outputs)[0];
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    QAVREN_MAP_TRY(qir::Constant* const paddings, in.Constant(1));
    DefLayer(outputs[0], mBuilder.CreatePad(shape, tensor, paddings));
    return kMapped;
}

// Turns the pad value into a constant of rank 0 described by the input tensor, not by the value's
// own operand record.
MapResult ModelMapper::MapPadV2(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    if (!in.IsConstant(1) || !in.IsConstant(2)) {
        QAVREN_LOG(INFO) << "MapPadV2: Paddings data as inputs not supported";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapPadV2"));
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    QAVREN_MAP_TRY(qir::Constant* const paddings, in.Constant(1));
    // The pad value takes the input's element type and quantisation.
    const qir::Shape valueShape(tensor->GetShape().GetDataType(), qir::Dimensions(),
                                tensor->GetShape().GetQuantParams());
    // The input's element type sets how many bytes are read from in[2]. A value narrower than
    // that, such as 2 bytes for a 4-byte element, is refused as kInvalid by Bytes().
    const size_t size = valueShape.GetDataType().GetSize();
    QAVREN_MAP_TRY(const uint8_t* const value, in.Bytes(2, size));
    qir::Constant* const padValue = CopyConstant(valueShape, value, size);
    DefLayer(outputs[0], mBuilder.CreatePad(shape, tensor, paddings, padValue));
    return kMapped;
}

// The layout flag sits at position 3 because the paddings take position 2.
MapResult ModelMapper::MapSpaceToBatch(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    if (!in.IsConstant(1) || !in.IsConstant(2)) {
        QAVREN_LOG(INFO) << "MapSpaceToBatch: Weight as inputs not supported";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const bool isNchw, IsNchwFormat(in, 3));
    if (isNchw) {
        QAVREN_LOG(INFO) << "MapSpaceToBatch: NCHW format not supported";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapSpaceToBatch"));
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    QAVREN_MAP_TRY(qir::Tensor* const blockShape, in.Tensor(1));
    QAVREN_MAP_TRY(qir::Constant* const paddings, in.Constant(2));
    DefLayer(outputs[0], mBuilder.CreateSpaceToBatch(shape, tensor, blockShape, paddings));
    return kMapped;
}

// The inputs hold only the tensor, the block shape and the layout flag, so the crops the layer
// requires are made here.
MapResult ModelMapper::MapBatchToSpace(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const bool isNchw, IsNchwFormat(in, 2));
    if (isNchw) {
        QAVREN_LOG(INFO) << "MapBatchToSpace: NCHW format not supported";
        return kNotSupported;
    }
    if (!in.IsConstant(1)) {
        QAVREN_LOG(INFO) << "MapBatchToSpace: Weight as inputs not supported";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapBatchToSpace"));
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    QAVREN_MAP_TRY(qir::Constant* const blockShape, in.Constant(1));
    // Two rows for two spatial axes, each with a crop before and after. All are 0, so nothing is
    // cut off.
    const int32_t zeros[4] = {0, 0, 0, 0};
    qir::Constant* const crops = CreateInt32Constant(zeros, qir::Dimensions{2, 2});
    DefLayer(outputs[0], mBuilder.CreateBatchToSpace(shape, tensor, blockShape, crops));
    return kMapped;
}

// The block size is read as a plain integer, so Int() refuses it unless it is constant; the layout
// flag follows it at position 2.
MapResult ModelMapper::MapSpaceToDepth(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const bool isNchw, IsNchwFormat(in, 2));
    if (isNchw) {
        QAVREN_LOG(INFO) << "MapSpaceToDepth: NCHW format not supported";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapSpaceToDepth"));
    QAVREN_MAP_TRY(const int32_t blockSize, in.Int(1));
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    DefLayer(outputs[0], mBuilder.CreateSpaceToDepth(shape, tensor, blockSize));
    return kMapped;
}

// Takes its inputs in the same positions as MapSpaceToDepth().
MapResult ModelMapper::MapDepthToSpace(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const bool isNchw, IsNchwFormat(in, 2));
    if (isNchw) {
        QAVREN_LOG(INFO) << "MapDepthToSpace: NCHW format not supported";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapDepthToSpace"));
    QAVREN_MAP_TRY(const int32_t blockSize, in.Int(1));
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    DefLayer(outputs[0], mBuilder.CreateDepthToSpace(shape, tensor, blockSize));
    return kMapped;
}

// The axis is validated against the input's rank and handed over unnormalised, so it may be
// negative.
MapResult ModelMapper::MapChannelShuffle(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapChannelShuffle"));
    QAVREN_MAP_TRY(const OperandInfo* const input, in.Info(0));
    QAVREN_MAP_TRY(const int32_t groups, in.Int(1));
    QAVREN_MAP_TRY(const int32_t axis, in.Axis(2, input->dimensions.size()));
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    DefLayer(outputs[0],
             mBuilder.CreateChannelShuffle(shape, tensor, static_cast<uint32_t>(groups), axis));
    return kMapped;
}

// Works out the extents a resize should produce from its size operands, for comparison with the
// declared output. An empty list means they cannot be computed here, because the input is not of
// rank 4 or a size is not constant. Inside a full list, 0 marks a single extent as unknown.
Expected<std::vector<uint32_t>, MapResult> ModelMapper::ResizedExtents(
    const OperandReader& in) const {
    QAVREN_MAP_TRY(const OperandInfo* const input, in.Info(0));
    std::vector<uint32_t> extents = input->dimensions;
    if (extents.size() != 4 || !in.IsConstant(1) || !in.IsConstant(2)) {
        return std::vector<uint32_t>{};
    }
    // The sizes are the output's width and height, or scales of the input's.
    for (const auto& [position, axis] : {std::pair<size_t, size_t>{1, 2}, {2, 1}}) {
        QAVREN_MAP_TRY(const OperandInfo* const size, in.Info(position));
        if (size->type == kInt32) {
            QAVREN_MAP_TRY(const int32_t value, in.Int(position));
            extents[axis] = value > 0 ? static_cast<uint32_t>(value) : 0;
            continue;
        }
        // Any type other than kInt32 is read as a scale, as a half if the operand says so and as a
        // 32-bit float otherwise.
        QAVREN_MAP_TRY(const float scale, in.Float(position, size->type == kFloat16));
        // The product is rounded down: extent 7 with scale 1.5 gives 10.5 and so 10.
        const double scaled = std::floor(static_cast<double>(extents[axis]) * scale);
        // Guards the cast, which is undefined for a value out of range. NaN fails both
        // comparisons, and an unknown extent of 0 stays 0 for any finite scale.
        const bool isExtent = scaled >= 1.0 && scaled <= std::numeric_limits<uint32_t>::max();
        extents[axis] = isExtent ? static_cast<uint32_t>(scaled) : 0;
    }
    return extents;
}

// The layout is tested first because ResizedExtents() assumes height and width on axes 1 and 2.
MapResult ModelMapper::MapResizeBilinear(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const bool isNchw, IsNchwFormat(in, 3));
    if (isNchw) {
        QAVREN_LOG(INFO) << "MapResizeBilinear: NCHW format not supported";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapResizeBilinear"));
    QAVREN_MAP_TRY(const std::vector<uint32_t> resized, ResizedExtents(in));
    if (const MapResult verdict = RequireDeclaredExtents(outputs, 0, resized); verdict != kMapped) {
        return verdict;
    }
    // Positions 4 and 5 go through the same helper as the layout flag, so a missing flag is
    // treated the same way there.
    QAVREN_MAP_TRY(const bool alignCorners, IsNchwFormat(in, 4));
    QAVREN_MAP_TRY(const bool halfPixelCenters, IsNchwFormat(in, 5));
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    DefLayer(outputs[0], mBuilder.CreateResize(shape, tensor, qir::ResizeLayer::Mode::BILINEAR,
                                               alignCorners, halfPixelCenters));
    return kMapped;
}

// Differs from MapResizeBilinear() only in the resize mode, so a change to the checks in one
// usually belongs in both.
MapResult ModelMapper::MapResizeNearestNeighbor(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const bool isNchw, IsNchwFormat(in, 3));
    if (isNchw) {
        QAVREN_LOG(INFO) << "MapResizeNearestNeighbor: NCHW format not supported";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapResizeNearestNeighbor"));
    QAVREN_MAP_TRY(const std::vector<uint32_t> resized, ResizedExtents(in));
    if (const MapResult verdict = RequireDeclaredExtents(outputs, 0, resized); verdict != kMapped) {
        return verdict;
    }
    QAVREN_MAP_TRY(const bool alignCorners, IsNchwFormat(in, 4));
    QAVREN_MAP_TRY(const bool halfPixelCenters, IsNchwFormat(in, 5));
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    DefLayer(outputs[0], mBuilder.CreateResize(shape, tensor, qir::ResizeLayer::Mode::NEAREST,
                                               alignCorners, halfPixelCenters));
    return kMapped;
}

// The flags sit at positions 2 and 3 and are read with Bool(), so both must be present and
// constant. There is no layout flag, and the output shape is taken as declared, without
// ResizedExtents().
MapResult ModelMapper::MapResizeBilinearOem(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapResizeBilinearOem"));
    QAVREN_MAP_TRY(const bool alignCorners, in.Bool(2));
    QAVREN_MAP_TRY(const bool halfPixelCenters, in.Bool(3));
    if (IsDebugEnabled(kDebugCompile)) {
        QAVREN_LOG(INFO) << "alignCorner: " << static_cast<int>(alignCorners)
                         << ",halfPixelCenter:" << static_cast<int>(halfPixelCenters);
    }
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    DefLayer(outputs[0], mBuilder.CreateResize(shape, tensor, qir::ResizeLayer::Mode::BILINEAR,
                                               alignCorners, halfPixelCenters));
    return kMapped;
}

// One layer yields both the values and their indices, so both output shapes are needed before it
// is built. The integer k is wrapped in a constant of rank 0 because the builder takes it as a
// tensor.
MapResult ModelMapper::MapTopKV2(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape values, OutputShape(outputs, 0, "MapTopKV2"));
    QAVREN_MAP_TRY(const qir::Shape indices, OutputShape(outputs, 1, "MapTopKV2"));
    QAVREN_MAP_TRY(const int32_t k, in.Int(1));
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    qir::Layer* const layer =
        mBuilder.CreateTopK(values, indices, tensor, CreateInt32Constant({k}, qir::Dimensions()));
    DefResults(layer, outputs);
    return kMapped;
}

// The condition is the first input but the last argument of CreateSelect(); swapping them would
// still compile, since all three are tensors.
MapResult ModelMapper::MapSelect(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapSelect"));
    QAVREN_MAP_TRY(qir::Tensor* const condition, in.Tensor(0));
    QAVREN_MAP_TRY(qir::Tensor* const trueValues, in.Tensor(1));
    QAVREN_MAP_TRY(qir::Tensor* const falseValues, in.Tensor(2));
    DefLayer(outputs[0], mBuilder.CreateSelect(shape, trueValues, falseValues, condition));
    return kMapped;
}

// A fill value computed at run time is passed on as its tensor, while a constant one is rebuilt
// from its bytes as a new constant.
MapResult ModelMapper::MapFill(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapFill"));
    QAVREN_MAP_TRY(qir::Tensor* const dims, in.Tensor(0));
    qir::Tensor* value = nullptr;
    if (!in.IsConstant(1)) {
        QAVREN_MAP_TRY(value, in.Tensor(1));
    } else {
        QAVREN_MAP_TRY(const OperandInfo* const operand, in.Info(1));
        const qir::Shape valueShape = ConvertToQIRShape(GetShape(*operand));
        if (valueShape.GetDataType().GetKind() == qir::DataType::Invalid) {
            QAVREN_LOG(INFO) << "MapFill does not support invalid value shape.";
            return kNotSupported;
        }
        // Only one element is read, sized by the value operand's own type rather than the
        // output's.
        const size_t size = valueShape.GetDataType().GetSize();
        QAVREN_MAP_TRY(const uint8_t* const bytes, in.Bytes(1, size));
        value = CopyConstant(valueShape, bytes, size);
    }
    DefLayer(outputs[0], mBuilder.CreateFill(shape, dims, value));
    return kMapped;
}

}  // namespace qavren::adapter
