#pragma once

// The storage forms of operands and results, and the templates that every layer class derives
// from. A class lays out, after the header: its fixed results, its family base's fields, its fixed
// operands, its own fields, and last the tail list behind it, if it has one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/Logging.h"
#include "qavren/common/SmallVector.h"
#include "qavren/qir/Layer.h"

namespace qavren::qir {

namespace image {
/// The record of a layer class in graph images (LayerRecords.h).
template <typename Class>
struct LayerRecord;
}  // namespace image

/// A signed axis as layers store it: a negative one counts from `rank`.
constexpr uint32_t NormalizeAxis(int32_t axis, size_t rank) {
    return static_cast<uint32_t>(axis < 0 ? axis + static_cast<int64_t>(rank) : axis);
}

/// The classof of a family base.
template <LayerFamily kFamily>
struct FamilyTest {
    static bool classof(const Layer* layer) { return IsKindInFamily(layer->GetKind(), kFamily); }
};

/// Room for one object of T, constructed and destroyed by its holder.
template <typename T>
struct alignas(T) Slot {
    std::byte bytes[sizeof(T)];

    T* get() { return std::launder(reinterpret_cast<T*>(bytes)); }
    const T* get() const { return std::launder(reinterpret_cast<const T*>(bytes)); }
};

/// `kCount` objects of T inside the layer, destroyed with the list.
template <typename T, size_t kCount>
class FixedList {
public:
    /// Constructs element i by `make(where, i)`.
    template <typename Make>
    explicit FixedList(Make make) {
        for (size_t index = 0; index < kCount; ++index) {
            make(mSlots[index].get(), index);
        }
    }
    FixedList(const FixedList&) = delete;
    FixedList& operator=(const FixedList&) = delete;
    ~FixedList() { std::destroy_n(mSlots[0].get(), kCount); }

    std::span<T> Get() { return {mSlots[0].get(), kCount}; }
    std::span<const T> Get() const { return {mSlots[0].get(), kCount}; }

private:
    Slot<T> mSlots[kCount];
};

/// `kCount` uses inside the layer, linked at construction.
template <size_t kCount>
class FixedOperandList : public FixedList<Use, kCount> {
public:
    FixedOperandList(Layer* user, const std::array<Tensor*, kCount>& operands)
        : FixedList<Use, kCount>(
              [&](Use* where, size_t index) { std::construct_at(where, user, operands[index]); }) {}
};

/// Uses in a small vector of eight inline slots. The full count is reserved before the first use
/// is linked, so the uses never move.
class SmallVectorOperandList {
public:
    SmallVectorOperandList(Layer* user, ArrayRef<Tensor*> operands) : mSlots(operands.size()) {
        for (size_t index = 0; index < operands.size(); ++index) {
            std::construct_at(mSlots[index].get(), user, operands[index]);
        }
    }
    SmallVectorOperandList(const SmallVectorOperandList&) = delete;
    SmallVectorOperandList& operator=(const SmallVectorOperandList&) = delete;
    ~SmallVectorOperandList() { std::destroy_n(Data(), mSlots.size()); }

    std::span<Use> Get() { return {Data(), mSlots.size()}; }
    std::span<const Use> Get() const {
        return {const_cast<SmallVectorOperandList*>(this)->Data(), mSlots.size()};
    }

private:
    Use* Data() { return mSlots.empty() ? nullptr : mSlots[0].get(); }

    SmallVector<Slot<Use>, 8> mSlots;
};

/// A count and the elements, behind the layer in its arena block. Room for one element is always
/// there, so a layer with none still has a valid tail.
template <typename T>
class TailAllocatedList {
public:
    static_assert(alignof(T) <= alignof(uint64_t));

    static constexpr size_t BytesFor(size_t count) {
        return sizeof(TailAllocatedList) + std::max<size_t>(count, 1) * sizeof(T);
    }

    /// Constructs element i by `make(where, i)`.
    template <typename Make>
    TailAllocatedList(size_t count, Make make) : mCount(count) {
        for (size_t index = 0; index < count; ++index) {
            make(Elements() + index, index);
        }
    }
    TailAllocatedList(const TailAllocatedList&) = delete;
    TailAllocatedList& operator=(const TailAllocatedList&) = delete;
    ~TailAllocatedList() { std::destroy_n(Elements(), mCount); }

    std::span<T> Get() { return {Elements(), mCount}; }
    std::span<const T> Get() const {
        return {const_cast<TailAllocatedList*>(this)->Elements(), mCount};
    }

private:
    T* Elements() { return std::launder(reinterpret_cast<T*>(this + 1)); }

    uint64_t mCount;
};

/// The operand form of ConcatLayer, PackLayer, UnknownLayer and StoreLayer.
using TailAllocatedOperandList = TailAllocatedList<Use>;

/// Result forms: each derives from Layer and is the base of a family base or of a class.
class SingleOutputLayer : public Layer {
public:
    static constexpr ResultForm kResultForm = ResultForm::SingleOutput;

    std::span<OpResult> GetResultsImpl() { return {&mResult, 1}; }
    std::span<const OpResult> GetResultsImpl() const { return {&mResult, 1}; }

protected:
    SingleOutputLayer(Kind kind, const Shape& shape) : Layer(kind), mResult(shape, this) {}

private:
    OpResult mResult;
};

/// `kCount` results inside the layer.
template <size_t kCount>
class FixedOpResultList : public FixedList<OpResult, kCount> {
public:
    FixedOpResultList(Layer* owner, ArrayRef<Shape> shapes)
        : FixedList<OpResult, kCount>([&](OpResult* where, size_t index) {
              QAVREN_CHECK_EQ(shapes.size(), kCount);
              std::construct_at(where, shapes[index], owner);
          }) {}
};

template <size_t kCount>
class MultipleOutputLayer : public Layer {
public:
    static_assert(kCount >= 2 && kCount <= 4);
    static constexpr ResultForm kResultForm =
        static_cast<ResultForm>(static_cast<int>(ResultForm::MultipleOutput2) + kCount - 2);

    std::span<OpResult> GetResultsImpl() { return mResults.Get(); }
    std::span<const OpResult> GetResultsImpl() const { return mResults.Get(); }

protected:
    /// `shapes` holds one shape per result.
    MultipleOutputLayer(Kind kind, ArrayRef<Shape> shapes) : Layer(kind), mResults(this, shapes) {}

private:
    FixedOpResultList<kCount> mResults;
};

class NoOutputLayer : public Layer {
public:
    static constexpr ResultForm kResultForm = ResultForm::NoOutput;

    std::span<OpResult> GetResultsImpl() { return {}; }
    std::span<const OpResult> GetResultsImpl() const { return {}; }

protected:
    explicit NoOutputLayer(Kind kind) : Layer(kind) {}
};

/// The results lie behind the class, which KindLayerBase places them in.
class TailAllocatedOpResultList : public Layer {
public:
    static constexpr ResultForm kResultForm = ResultForm::TailAllocated;

protected:
    explicit TailAllocatedOpResultList(Kind kind) : Layer(kind) {}
};

/// How the generic clone treats an attribute.
enum class AttributeRole : uint8_t {
    kArgument,  ///< passed to the constructor, in list order
    kAssigned,  ///< written into the new layer after construction
    kComputed,  ///< derived by the constructor from its inputs: never copied, never shown
};

/// One stored member of a layer class: its name as the system writes it (also the text of the
/// Graphviz dump), the member, and the label of the text dump.
template <typename Owner, typename Member, AttributeRole kAttributeRole>
struct LayerAttribute {
    using Type = Member;
    static constexpr AttributeRole kRole = kAttributeRole;

    std::string_view name;
    Member Owner::*member;
    std::string_view label;
};

template <AttributeRole kRole = AttributeRole::kArgument, typename Owner, typename Member>
constexpr LayerAttribute<Owner, Member, kRole> MakeAttribute(std::string_view name,
                                                             Member Owner::*member,
                                                             std::string_view label) {
    return {name, member, label};
}

/// The part of every class that knows its kind, and through it the class itself: the tail
/// results, the kind test and the generic parts of cloning.
template <Layer::Kind kLayerKind, typename Base>
class KindLayerBase : public Base {
public:
    static constexpr Layer::Kind kKind = kLayerKind;
    using Self = typename LayerClassOf<kLayerKind>::type;
    static constexpr bool kHasTailResults = std::is_base_of_v<TailAllocatedOpResultList, Base>;

    /// A class without attributes; the others list theirs under this name.
    static constexpr std::tuple<> kAttributes{};

    /// The class's record in graph images.
    using SerializedData = image::LayerRecord<Self>;

    static bool classof(const Layer* layer) { return layer->GetKind() == kKind; }

    std::span<OpResult> GetResultsImpl() {
        if constexpr (kHasTailResults) {
            return TailResults().Get();
        } else {
            return Base::GetResultsImpl();
        }
    }
    std::span<const OpResult> GetResultsImpl() const {
        return const_cast<KindLayerBase*>(this)->GetResultsImpl();
    }

protected:
    template <typename... Arguments>
    requires(!kHasTailResults) explicit KindLayerBase(Arguments&&... arguments)
        : Base(kKind, std::forward<Arguments>(arguments)...) {}

    /// The layer must lie in a block with room for the results behind it.
    template <typename... Arguments>
    requires kHasTailResults KindLayerBase(ArrayRef<Shape> shapes, Arguments&&... arguments)
        : Base(kKind, std::forward<Arguments>(arguments)...) {
        Layer* const owner = this;
        std::construct_at(
            reinterpret_cast<TailAllocatedList<OpResult>*>(Layer::TailOf(SelfOf(this))),
            shapes.size(),
            [&](OpResult* where, size_t index) { std::construct_at(where, shapes[index], owner); });
    }

    ~KindLayerBase() {
        if constexpr (kHasTailResults) {
            std::destroy_at(&TailResults());
        }
    }

    static const Self* SelfOf(const KindLayerBase* layer) {
        return static_cast<const Self*>(layer);
    }

    /// The bytes of a layer whose tail list holds `count` elements of T.
    template <typename T>
    static constexpr size_t BytesWithTail(size_t count) {
        return sizeof(Self) + TailAllocatedList<T>::BytesFor(count);
    }

    /// A new layer of the class in a block of `bytes` of the context's arena.
    template <typename... Arguments>
    static Self* ConstructIn(const Context& context, size_t bytes, Arguments&&... arguments) {
        void* const block = context.GetAllocator().allocImpl(bytes);
        return new (block) Self(std::forward<Arguments>(arguments)...);
    }

    /// The constructor arguments that reproduce `source`: its result shapes, then `operands`,
    /// then its attributes of the kArgument role.
    template <typename Operands>
    static auto CloneArguments(const Self& source, const Operands& operands) {
        return std::tuple_cat(ResultArguments(source), operands, ArgumentValues(source));
    }

    /// A clone built from the arguments, with the kAssigned attributes copied in.
    template <typename Arguments>
    static Self* CloneFrom(const Context& context, const Self& source, size_t bytes,
                           Arguments arguments) {
        Self* const clone = std::apply(
            [&](auto&&... values) { return ConstructIn(context, bytes, values...); }, arguments);
        std::apply(
            [&](const auto&... attributes) { (AssignAttribute(*clone, source, attributes), ...); },
            Self::kAttributes);
        return clone;
    }

private:
    static auto ResultArguments(const Self& source) {
        if constexpr (Base::kResultForm == ResultForm::SingleOutput) {
            return std::tuple<Shape>(source.GetResult(0)->GetShape());
        } else if constexpr (Base::kResultForm == ResultForm::NoOutput ||
                             Base::kResultForm == ResultForm::None) {
            return std::tuple<>();
        } else {
            return std::tuple<std::vector<Shape>>(source.GetOutputShapes());
        }
    }

    static auto ArgumentValues(const Self& source) {
        return std::apply(
            [&](const auto&... attributes) {
                return std::tuple_cat(ArgumentValue(source, attributes)...);
            },
            Self::kAttributes);
    }

    template <typename Attribute>
    static auto ArgumentValue(const Self& source, const Attribute& attribute) {
        if constexpr (Attribute::kRole == AttributeRole::kArgument) {
            return std::tuple<typename Attribute::Type>(source.*attribute.member);
        } else {
            return std::tuple<>();
        }
    }

    template <typename Attribute>
    static void AssignAttribute(Self& target, const Self& source, const Attribute& attribute) {
        if constexpr (Attribute::kRole == AttributeRole::kAssigned) {
            target.*attribute.member = source.*attribute.member;
        }
    }

    TailAllocatedList<OpResult>& TailResults() const {
        return *std::launder(
            reinterpret_cast<TailAllocatedList<OpResult>*>(Layer::TailOf(SelfOf(this))));
    }
};

/// A class with `kCount` operands inside it: UnaryLayerBase and the other operand-count templates.
template <Layer::Kind kLayerKind, typename Base, size_t kCount>
class FixedOperandLayerBase : public KindLayerBase<kLayerKind, Base> {
    using KindBase = KindLayerBase<kLayerKind, Base>;

public:
    using typename KindBase::Self;
    static constexpr OperandForm kOperandForm = kCount == 1    ? OperandForm::Unary
                                                : kCount == 2  ? OperandForm::Binary
                                                : kCount == 3  ? OperandForm::Ternary
                                                : kCount == 4  ? OperandForm::Quaternary
                                                : kCount == 15 ? OperandForm::Pentadecimal
                                                : kCount == 24 ? OperandForm::TwentyFourAry
                                                               : OperandForm::TwentySixAry;

    std::span<Use> GetOperandsImpl() { return mOperands.Get(); }
    std::span<const Use> GetOperandsImpl() const { return mOperands.Get(); }

    /// Binary layers with an operand order are cloned in that order, so the clone's is 0, 1.
    /// Classes with more than four operands take them as one array.
    Self* CloneImpl(const Context& context) const {
        static_assert(!KindBase::kHasTailResults, "a class with tail results clones itself");
        const Self& source = *KindBase::SelfOf(this);
        std::array<Tensor*, kCount> operands;
        if constexpr (requires { source.GetInput2(); }) {
            operands = {source.GetInput1(), source.GetInput2()};
        } else {
            for (size_t index = 0; index < kCount; ++index) {
                operands[index] = mOperands.Get()[index].GetDefTensor();
            }
        }
        if constexpr (kCount > 4) {
            return KindBase::CloneFrom(context, source, sizeof(Self),
                                       KindBase::CloneArguments(source, std::tuple(operands)));
        } else {
            return KindBase::CloneFrom(context, source, sizeof(Self),
                                       KindBase::CloneArguments(source, operands));
        }
    }

protected:
    template <typename... Arguments>
    explicit FixedOperandLayerBase(const std::array<Tensor*, kCount>& operands,
                                   Arguments&&... arguments)
        : KindBase(std::forward<Arguments>(arguments)...), mOperands(this, operands) {}

private:
    FixedOperandList<kCount> mOperands;
};

template <Layer::Kind kKind, typename Base>
using UnaryLayerBase = FixedOperandLayerBase<kKind, Base, 1>;
template <Layer::Kind kKind, typename Base>
using BinaryLayerBase = FixedOperandLayerBase<kKind, Base, 2>;
template <Layer::Kind kKind, typename Base>
using TernaryLayerBase = FixedOperandLayerBase<kKind, Base, 3>;
template <Layer::Kind kKind, typename Base>
using QuaternaryLayerBase = FixedOperandLayerBase<kKind, Base, 4>;
template <Layer::Kind kKind, typename Base>
using PentadecimalLayerBase = FixedOperandLayerBase<kKind, Base, 15>;
template <Layer::Kind kKind, typename Base>
using TwentyFourAryLayerBase = FixedOperandLayerBase<kKind, Base, 24>;
template <Layer::Kind kKind, typename Base>
using TwentySixAryLayerBase = FixedOperandLayerBase<kKind, Base, 26>;

/// A class whose operands lie in a tail list behind it; made by its Create function.
template <Layer::Kind kLayerKind, typename Base>
class TailOperandLayerBase : public KindLayerBase<kLayerKind, Base> {
    using KindBase = KindLayerBase<kLayerKind, Base>;

public:
    using typename KindBase::Self;
    static constexpr OperandForm kOperandForm = OperandForm::TailAllocated;

    std::span<Use> GetOperandsImpl() { return Tail().Get(); }
    std::span<const Use> GetOperandsImpl() const { return Tail().Get(); }

protected:
    /// The layer must lie in a block of BytesWithTail<Use>(operands.size()) bytes.
    template <typename... Arguments>
    explicit TailOperandLayerBase(ArrayRef<Tensor*> operands, Arguments&&... arguments)
        : KindBase(std::forward<Arguments>(arguments)...) {
        Layer* const user = this;
        std::construct_at(
            reinterpret_cast<TailAllocatedOperandList*>(Layer::TailOf(KindBase::SelfOf(this))),
            operands.size(),
            [&](Use* where, size_t index) { std::construct_at(where, user, operands[index]); });
    }

    ~TailOperandLayerBase() { std::destroy_at(&Tail()); }

private:
    TailAllocatedOperandList& Tail() const {
        return *std::launder(
            reinterpret_cast<TailAllocatedOperandList*>(Layer::TailOf(KindBase::SelfOf(this))));
    }
};

/// A class without operands and results: a bare header of its kind.
template <Layer::Kind kLayerKind>
class HeaderOnlyLayerBase : public KindLayerBase<kLayerKind, Layer> {
    using KindBase = KindLayerBase<kLayerKind, Layer>;

public:
    using typename KindBase::Self;
    static constexpr OperandForm kOperandForm = OperandForm::None;
    static constexpr ResultForm kResultForm = ResultForm::None;

    std::span<Use> GetOperandsImpl() { return {}; }
    std::span<const Use> GetOperandsImpl() const { return {}; }
    std::span<OpResult> GetResultsImpl() { return {}; }
    std::span<const OpResult> GetResultsImpl() const { return {}; }

    Self* CloneImpl(const Context& context) const {
        return KindBase::ConstructIn(context, sizeof(Self));
    }

protected:
    HeaderOnlyLayerBase() = default;
};

}  // namespace qavren::qir
