#pragma once

#include <cstdint>
#include <iosfwd>

namespace qavren::compiler {

/// A family of target kinds, which the planner ranks as one.
enum class TargetFamily : uint8_t {
#define QAVREN_TARGET_FAMILY(family, priority) family,
#include "qavren/target/TargetKinds.def"
    None,
};

/// A compiler backend's kind: one byte, stored as it is in compiled networks and plans.
class TargetId {
public:
    enum Kind : uint8_t {
#define QAVREN_TARGET_KIND(number, name, family, description) name = number,
#include "qavren/target/TargetKinds.def"
    };

    constexpr TargetId() = default;
    constexpr TargetId(Kind kind) : mKind(kind) {}

    constexpr Kind GetKind() const {
        return mKind;
    }
    constexpr operator Kind() const {
        return mKind;
    }

    /// Null for a kind that has no name: every byte not listed, also one read from a file.
    static const char* GetName(Kind kind);
    static const char* GetDesc(Kind kind);
    /// The name that plans, reports and dumps show: the kind's alias where it has one, else its
    /// name, else "UnknownTarget".
    static const char* GetShownName(Kind kind);
    /// None for a kind that is not listed.
    static TargetFamily GetFamily(Kind kind);
    /// The planner prefers a lower one; -1 for a kind that it cannot rank.
    static int GetFamilyPriority(Kind kind);
    const char* GetName() const {
        return GetName(mKind);
    }
    const char* GetDesc() const {
        return GetDesc(mKind);
    }

private:
    Kind mKind = UnknownTarget;
};

/// Orders ids by kind, for ordered maps keyed by TargetId.
struct TargetIdCompare {
    constexpr bool operator()(TargetId left, TargetId right) const {
        return left.GetKind() < right.GetKind();
    }
};

/// The kind's name, or "UnknownTarget" for a kind that has none.
std::ostream& operator<<(std::ostream& out, TargetId id);

}  // namespace qavren::compiler
