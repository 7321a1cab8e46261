#pragma once

// The optimizer's metadata: one identifier and one attribute type per kind (MetaKinds.def), read
// and written on any holder of metadata (a layer, a tensor or a graph).

#include <cstdint>
#include <string_view>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/Attribute.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Context.h"

namespace qavren::qir::pass::graphite {

/// How a value of an attribute class is made and read.
template <typename Attr>
struct AttrValue {
    using Type = typename Attr::ValueType;

    static const Attr* Make(const Context& context, Type value) {
        return Attr::Create(context, value);
    }
    static Type Read(const Attr& attribute) { return attribute.GetValue(); }
};

/// An array is made from its elements and read as them.
template <>
struct AttrValue<AttrArray> {
    using Type = ArrayRef<const Attribute*>;

    static const AttrArray* Make(const Context& context, Type elements) {
        return AttrArray::Create(context, elements);
    }
    static Type Read(const AttrArray& attribute) { return attribute.GetElements(); }
};

class Meta {
public:
    enum class Kind : uint8_t {
#define QAVREN_GRAPHITE_META(number, kind, name, Attr) kind = number,
#include "qavren/proprietary/optimizer/MetaKinds.def"
#undef QAVREN_GRAPHITE_META
    };

    /// The attribute class of kind K.
    template <Kind K>
    struct Traits;

    template <Kind K>
    using AttrOf = typename Traits<K>::Attr;
    template <Kind K>
    using ValueOf = typename AttrValue<AttrOf<K>>::Type;

    /// The identifier's text, such as "TileInfo"; empty for a byte that is no kind.
    static std::string_view GetMetaIdentifierName(Kind kind);

    /// The kind's identifier in `context`.
    static Identifier GetId(Kind kind, const Context& context) {
        return Identifier::Get(context, GetMetaIdentifierName(kind));
    }

    /// Whether the holder has any attribute under the kind's identifier.
    template <Kind K, typename Holder>
    static bool HasAttr(const Context& context, const Holder& holder) {
        return holder.GetAttr(GetId(K, context)) != nullptr;
    }

    /// The attribute under the kind's identifier; null when it is absent or of another type.
    template <Kind K, typename Holder>
    static const AttrOf<K>* GetAttr(const Context& context, const Holder& holder) {
        return dyn_cast<AttrOf<K>>(holder.GetAttr(GetId(K, context)));
    }

    /// The value of an attribute that the holder has, of the kind's type.
    template <Kind K, typename Holder>
    static ValueOf<K> GetValue(const Context& context, const Holder& holder) {
        const AttrOf<K>* const attribute = GetAttr<K>(context, holder);
        QAVREN_CHECK(attribute != nullptr);
        return AttrValue<AttrOf<K>>::Read(*attribute);
    }

    /// Replaces or appends the attribute, made in the context's arena. True when it is new.
    template <Kind K, typename Holder>
    static bool SetAttr(const Context& context, Holder& holder, ValueOf<K> value) {
        return holder.SetAttr(GetId(K, context), AttrValue<AttrOf<K>>::Make(context, value));
    }

    /// True when an attribute was removed.
    template <Kind K, typename Holder>
    static bool RemoveAttr(const Context& context, Holder& holder) {
        return holder.RemoveAttr(GetId(K, context));
    }
};

#define QAVREN_GRAPHITE_META(number, kind, name, AttrClass) \
    template <>                                             \
    struct Meta::Traits<Meta::Kind::kind> {                 \
        using Attr = AttrClass;                             \
    };
#include "qavren/proprietary/optimizer/MetaKinds.def"
#undef QAVREN_GRAPHITE_META

}  // namespace qavren::qir::pass::graphite
