#pragma once

#include <cstdint>
#include <iosfwd>

namespace qavren::compiler {

/// A compiler backend's kind: one byte, stored as it is in compiled networks and plans.
class TargetId {
public:
    enum Kind : uint8_t {
#define QAVREN_TARGET_KIND(number, name, description) name = number,
#include "qavren/target/TargetKinds.def"
#undef QAVREN_TARGET_KIND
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
