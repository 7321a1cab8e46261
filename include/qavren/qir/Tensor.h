#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/IOLink.h"
#include "qavren/qir/Metadata.h"
#include "qavren/qir/Shape.h"
#include "qavren/qir/Use.h"

namespace qavren::qir {

class Constant;
class Graph;
class Layer;

/// Lets the graph-image reader restore what construction otherwise fixes: only the classes that
/// read images can make one.
class StoredImageKey {
    StoredImageKey() = default;
    friend class Graph;
    friend class Layer;
    friend class Tensor;
};

/// A value of the intermediate representation, with the list of the operand slots that read it.
/// Tensors are neither copied nor moved; their storage is never freed singly: Destroy runs the
/// destructor of their kind. Destroying a tensor takes its uses out of its list, so that a user
/// destroyed later does not write into it.
class Tensor : public MetadataTrait<Tensor> {
public:
    enum class Kind : uint8_t {
        Auxiliary = 0,
        Input = 1,
        Invalid = 2,
        OpResult = 3,
        Constant = 4,
        Variable = 5,
    };

    Tensor(const Tensor&) = delete;
    Tensor& operator=(const Tensor&) = delete;

    /// Runs the destructor of the tensor's kind; nothing for a byte that is no kind.
    static void Destroy(Tensor* tensor);

    Kind GetKind() const { return mKind; }

    /// The kind's name, such as "OpResult"; empty for a byte that is no kind.
    std::string_view GetName() const { return GetName(mKind); }
    static std::string_view GetName(Kind kind);

    /// The address divided by 8, fixed at construction: unique among live tensors, with no
    /// meaning beyond that. Never order by it.
    uint64_t GetId() const { return mId; }

    /// For the graph-image reader, which names tensors by the ids that it stored.
    void RestoreId(uint64_t id, StoredImageKey) { mId = id; }

    /// Appends the tensor's record of a graph image: its kind, shape and id, and for a constant or
    /// a variable its bytes; a constant's only when `withData` is set. False for an OpResult,
    /// which travels in its layer's record. The stream must be able to seek back.
    bool Serialize(std::ostream& out, bool withData = true) const;

    /// A new tensor in the context's arena from one tensor record, the bytes after its length;
    /// null, after an ERROR record, when the record is damaged or of a kind that images do not
    /// hold. Nobody owns the tensor yet: the caller registers it with the context or, for an
    /// input, gives it to a graph.
    static Tensor* Deserialize(const Context& context, ArrayRef<uint8_t> record);

    const Shape& GetShape() const { return mShape; }
    Shape& GetMutableShape() { return mShape; }
    void SetShape(const Shape& shape) { mShape = shape; }

    /// Whether the shape is usable: an element kind, no extent 0, and for a constant or a variable
    /// no dynamic extent. An invalid tensor passes. A failure writes one WARNING record.
    bool Verify() const;

    /// Newest first.
    UseRange GetUses() { return UseRange(mFirstUse); }
    ConstUseRange GetUses() const { return ConstUseRange(mFirstUse); }
    bool HasUses() const { return mFirstUse != nullptr; }
    bool HasOneUse() const { return mFirstUse != nullptr && mFirstUse->GetNext() == nullptr; }

    /// Some user is an output layer.
    bool IsOutput() const;

    /// Moves every use to `other`, where they come before the uses that it has; each keeps its
    /// user and slot. Replacing a tensor with itself changes nothing.
    void ReplaceAllUsesWith(Tensor* other);

    /// Moves to `other` each use for which `predicate(use)` is true.
    template <typename Predicate>
    void ReplaceUsesWithIf(Tensor* other, Predicate predicate) {
        if (other == this) {
            return;
        }
        for (Use& use : GetUses()) {
            if (predicate(use)) {
                use.SetDefTensor(other);
            }
        }
    }

    /// Moves to `other` every use whose user is none of `layers`.
    void ReplaceAllUsesExcept(Tensor* other, std::initializer_list<const Layer*> layers);

    /// Makes the tensor asymmetric quantised UInt8 with `quantParams`; extents and data stay.
    void AsymInt8toAsymUInt8(const QuantParams& quantParams);

protected:
    Tensor(Kind kind, const Shape& shape);
    ~Tensor();

private:
    friend class Use;
    friend class MetadataTrait<Tensor>;

    Use* mFirstUse = nullptr;
    Shape mShape;
    Kind mKind;
    uint64_t mId;
    std::unique_ptr<MetadataList> mMetadata;
};

/// A value that no layer defines, made by a backend.
class Auxiliary final : public Tensor {
public:
    explicit Auxiliary(const Shape& shape) : Tensor(Kind::Auxiliary, shape) {}

    static bool classof(const Tensor* tensor) { return tensor->GetKind() == Kind::Auxiliary; }
};

/// The placeholder for a missing operand; its shape is Shape::Invalid().
class Invalid final : public Tensor {
public:
    Invalid() : Tensor(Kind::Invalid, Shape::Invalid()) {}

    static bool classof(const Tensor* tensor) { return tensor->GetKind() == Kind::Invalid; }
};

/// An input of a graph, which owns it.
class Input final : public Tensor {
public:
    Input(const Shape& shape, IOLink link) : Tensor(Kind::Input, shape), mLink(link) {}

    static bool classof(const Tensor* tensor) { return tensor->GetKind() == Kind::Input; }

    IOLink GetLink() const { return mLink; }

private:
    IOLink mLink;
};

/// A result of a layer, which holds it and destroys it.
class OpResult final : public Tensor {
public:
    OpResult(const Shape& shape, Layer* owner) : Tensor(Kind::OpResult, shape), mOwner(owner) {}

    static bool classof(const Tensor* tensor) { return tensor->GetKind() == Kind::OpResult; }

    Layer* GetOwner() const { return mOwner; }

    /// For a composite layer, which owns the results of its last sub-layer.
    void SetOwner(Layer* owner) { mOwner = owner; }

    /// The position of this result among its layer's results.
    uint32_t GetResultId() const;

private:
    Layer* mOwner;
};

/// A tensor with bytes: a constant or a variable. The bytes are viewed, not owned.
class Value : public Tensor {
public:
    static bool classof(const Tensor* tensor) {
        return tensor->GetKind() == Kind::Constant || tensor->GetKind() == Kind::Variable;
    }

    /// Whether `data` is aligned for the element size of `dataType`. For the sizes 0, of Invalid
    /// and Raw, only null is.
    static bool IsAligned(const void* data, DataType dataType);

    /// The element size of the data type, in bytes.
    uint32_t GetDataSize() const { return GetShape().GetDataType().GetSize(); }

    /// All bytes, as many as the shape's physical size when the value was made.
    ArrayRef<uint8_t> GetRawData() const { return mData; }

    /// One T per element of the shape, which must fit in the bytes.
    template <typename T>
    ArrayRef<T> GetData() const {
        return {reinterpret_cast<const T*>(mData.data()), CheckedElementCount(sizeof(T))};
    }

    template <typename T>
    std::span<T> GetMutableData() {
        return {reinterpret_cast<T*>(const_cast<uint8_t*>(mData.data())),
                CheckedElementCount(sizeof(T))};
    }

    /// A constant over the same bytes.
    Constant* GetConstant(const Context& context) const;

    /// A constant over a copy of the bytes in the context's arena.
    Constant* CopyConstant(const Context& context) const;

    /// For the graph-image reader: the bytes read, or none when the image carried none.
    void RestoreData(ArrayRef<uint8_t> data, StoredImageKey) { mData = data; }

protected:
    Value(Kind kind, const Shape& shape, const void* data);

private:
    size_t CheckedElementCount(size_t elementSize) const;

    ArrayRef<uint8_t> mData;
};

/// Bytes that a layer reads and none writes, kept by whoever made them: the constant never copies
/// them.
class Constant final : public Value {
public:
    Constant(const Shape& shape, const void* data) : Value(Kind::Constant, shape, data) {}

    static bool classof(const Tensor* tensor) { return tensor->GetKind() == Kind::Constant; }

    /// A constant over `data`, which must live as long as the context; null when `data` is null
    /// or not aligned for the shape's element type.
    static Constant* Create(const Context& context, const Shape& shape, const void* data);

    /// Writes elements of type T into a buffer: one Run for each way of filling a constant.
    template <typename T>
    struct FillConstant;

    /// A constant of the shape's physical size in the context's arena, every element `value`;
    /// for a quantised shape, the first zero point plus `value` over the first scale, rounded
    /// half away from zero. Nothing is clamped to the element type's range.
    static Constant* Create(const Context& context, const Shape& shape, float value);

    /// The same, every element the integer `value` converted to the element type.
    template <typename V>
    requires std::is_same_v<V, int32_t> || std::is_same_v<V, uint32_t>
    static Constant* Create(const Context& context, const Shape& shape, V value);

    /// The same, the elements `values` in order: exactly one for each element of the shape.
    static Constant* Create(const Context& context, const Shape& shape,
                            std::initializer_list<int64_t> values);

    /// The same, every element the first element of `source`, of the same element type.
    static Constant* Create(const Context& context, const Shape& shape, const Constant& source);

    /// Element `index`; for bool, whether byte `index` is not zero.
    template <typename T>
    T Get(size_t index) const {
        using Element = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;
        const ArrayRef<Element> elements = GetData<Element>();
        QAVREN_CHECK_LT(index, elements.size());
        if constexpr (std::is_same_v<T, bool>) {
            return elements[index] != 0;
        } else {
            return elements[index];
        }
    }
};

/// Bytes that layers may write.
class Variable final : public Value {
public:
    Variable(const Shape& shape, const void* data) : Value(Kind::Variable, shape, data) {}

    static bool classof(const Tensor* tensor) { return tensor->GetKind() == Kind::Variable; }

    /// A variable over `data`, or, when `data` is null, over uninitialised bytes of the shape's
    /// physical size right behind the record. Null when `data` is not aligned for the shape's
    /// element type.
    static Variable* Create(const Context& context, const Shape& shape, void* data = nullptr);
};

}  // namespace qavren::qir
