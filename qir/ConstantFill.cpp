/*
 * Creates constants whose data is allocated in the context's arena and filled at once. Each
 * overload passes CreateFilled a small callback, which uses TypeDispatch to pick the FillConstant
 * for the shape's data type. The overloads differ in the source of the values: one scalar, a list
 * or another constant.
 */
#include "qavren/qir/Tensor.h"
#include "qavren/qir/TypeDispatch.h"

namespace qavren::qir {
namespace {

/// A constant over `shape`'s physical size of arena bytes that `fill(data, count)` fills.
template <typename Fill>
Constant* CreateFilled(const Context& context, const Shape& shape, Fill fill) {
    // The allocation is sized by the physical size, while the callback receives the number of
    // elements, not bytes.
    void* const data = context.GetAllocator().allocImpl(shape.GetPhysicalSize());
    fill(data, shape.GetDimensions().GetSize());
    return Constant::Create(context, shape, data);
}

}  // namespace

Constant* Constant::Create(const Context& context, const Shape& shape, float value) {
    return CreateFilled(context, shape, [&](void* data, uint64_t /*count*/) {
        // Unlike the other overloads, this one hands the filler the whole shape in place of the
        // element count.
        TypeDispatch<FillConstant>(shape.GetDataType(), data, shape, value);
    });
}

template <typename V>
requires std::is_same_v<V, int32_t> || std::is_same_v<V, uint32_t> Constant* Constant::Create(
    const Context& context, const Shape& shape, V value) {
    return CreateFilled(context, shape, [&](void* data, uint64_t count) {
        TypeDispatch<FillConstant>(shape.GetDataType(), data, count, value);
    });
}

// The template is defined in this source file, so the two permitted types are instantiated here
// for callers elsewhere.
template Constant* Constant::Create<int32_t>(const Context&, const Shape&, int32_t);
template Constant* Constant::Create<uint32_t>(const Context&, const Shape&, uint32_t);

Constant* Constant::Create(const Context& context, const Shape& shape,
                           std::initializer_list<int64_t> values) {
    return CreateFilled(context, shape, [&](void* data, uint64_t count) {
        TypeDispatch<FillConstant>(shape.GetDataType(), data, count, values);
    });
}

Constant* Constant::Create(const Context& context, const Shape& shape, const Constant& source) {
    // Only the kinds have to match; the shapes themselves are not compared.
    QAVREN_CHECK_EQ(source.GetShape().GetDataType().GetKind(), shape.GetDataType().GetKind());
    return CreateFilled(context, shape, [&](void* data, uint64_t count) {
        TypeDispatch<FillConstant>(shape.GetDataType(), data, count, source);
    });
}

}  // namespace qavren::qir
