/*
 * Stores typed metadata values that are told apart at run time by a kind tag instead of virtual
 * functions. Create places an object in the context's arena, and readers go through isa, dyn_cast
 * or cast, which rely on the static classof of the target class, before they call GetValue or
 * GetElements. There are no setters, so lists can share one attribute, which stays valid as long
 * as its context.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <new>

#include "qavren/common/ArrayRef.h"
#include "qavren/qir/Context.h"
#include "qavren/target/TargetId.h"

namespace qavren::qir {

/// An immutable value of metadata, in a context's arena and shared by any number of lists. Its
/// first byte is its kind; the value follows.
class Attribute {
public:
    // Each value belongs to exactly one class below; two classes sharing one would pass each
    // other's classof and be cast wrongly.
    enum class Kind : uint8_t {
        Bool = 0,
        Int64 = 4,
        Uint8 = 5,
        Uint32 = 7,
        Double = 10,
        Target = 13,
        Opaque = 14,
        Array = 15,
    };

    Kind GetKind() const { return mKind; }

protected:
    explicit Attribute(Kind kind) : mKind(kind) {}

private:
    Kind mKind;
};

/// An attribute of one value of type T.
template <typename Derived, Attribute::Kind kKind, typename T>
class SimpleAttribute : public Attribute {
public:
    using ValueType = T;
    static constexpr Kind kAttributeKind = kKind;

    static const Derived* Create(const Context& context, T value) {
        // Nothing registers the object for destruction, so the destructor of T never runs; T must
        // not own memory or other resources.
        return new (context.GetAllocator().allocate<Derived>()) Derived(value);
    }

    // Reads the kind without a null check; isa tests for null first.
    static bool classof(const Attribute* attribute) { return attribute->GetKind() == kKind; }

    T GetValue() const { return mValue; }

protected:
    explicit SimpleAttribute(T value) : Attribute(kKind), mValue(value) {}

private:
    T mValue;
};

#define QAVREN_SIMPLE_ATTRIBUTE(Class, kind, Type)                                   \
    class Class final : public SimpleAttribute<Class, Attribute::Kind::kind, Type> { \
        friend SimpleAttribute;                                                      \
        using SimpleAttribute::SimpleAttribute;                                      \
    };

QAVREN_SIMPLE_ATTRIBUTE(AttrBool, Bool, bool)
QAVREN_SIMPLE_ATTRIBUTE(AttrInt64, Int64, int64_t)
QAVREN_SIMPLE_ATTRIBUTE(AttrUint8, Uint8, uint8_t)
QAVREN_SIMPLE_ATTRIBUTE(AttrUint32, Uint32, uint32_t)
QAVREN_SIMPLE_ATTRIBUTE(AttrDouble, Double, double)
QAVREN_SIMPLE_ATTRIBUTE(AttrTarget, Target, compiler::TargetId)
QAVREN_SIMPLE_ATTRIBUTE(AttrOpaque, Opaque, const void*)

#undef QAVREN_SIMPLE_ATTRIBUTE

/// A list of attributes, kept in the same arena block as the record.
class AttrArray final : public Attribute {
public:
    static constexpr Kind kAttributeKind = Kind::Array;

    static const AttrArray* Create(const Context& context, ArrayRef<const Attribute*> elements);
    static const AttrArray* Create(const Context& context,
                                   std::initializer_list<const Attribute*> elements) {
        // Only the pointers are passed on, so the elements must live as long as the array does.
        return Create(context, ArrayRef<const Attribute*>(elements));
    }

    static bool classof(const Attribute* attribute) {
        return attribute->GetKind() == kAttributeKind;
    }

    ArrayRef<const Attribute*> GetElements() const {
        // The pointers start right behind the record: with 8-byte pointers the record takes 16
        // bytes, so element 2 lies at byte 16 + 2 * 8 = 32.
        return {reinterpret_cast<const Attribute* const*>(this + 1), mCount};
    }

private:
    explicit AttrArray(uint64_t count) : Attribute(kAttributeKind), mCount(count) {}

    uint64_t mCount;
};

}  // namespace qavren::qir
