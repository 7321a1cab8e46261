/*
 * Maps a metadata kind to its name with a switch generated from MetaKinds.def, giving an empty
 * view for values outside the list.
 */
#include "qavren/proprietary/optimizer/Meta.h"

namespace qavren::qir::pass::graphite {

std::string_view Meta::GetMetaIdentifierName(Kind kind) {
    switch (kind) {
#define QAVREN_GRAPHITE_META(number, kind, name, Attr) \
    case Kind::kind:                                   \
        return name;
#include "qavren/proprietary/optimizer/MetaKinds.def"
#undef QAVREN_GRAPHITE_META
    }
    return {};
}

}  // namespace qavren::qir::pass::graphite
