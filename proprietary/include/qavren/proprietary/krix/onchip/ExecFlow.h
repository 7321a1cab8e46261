#pragma once

// The order in which a command's engines pass its data on, as the shared-buffer planner sees it.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qavren::qir {
class Layer;
}  // namespace qavren::qir

namespace qavren::krix::V1_X::shrbuf {

/// The engines of a command, in the values that the shared-buffer planner records.
enum class EngineCategory : uint8_t {
    ACT = 0,
    CBL = 1,
    CE = 2,
    DMA = 3,
    EWE = 4,
    Pool = 5,
    Resize = 6,
    STE = 7,
    TNPS = 8,
    InvalidEngine = 9,
};

/// "ACT", "CBL", ..., "InvalidEngine".
std::string_view GetName(EngineCategory category);

/// The layers that only move or requantise data: no engine of their own runs them, and they
/// take no shared-buffer area.
bool MovesDataOnly(const qir::Layer& layer);

/// The engines of one command in the order its layers run them. Each engine remembers the one
/// that ran before its first appearance.
class ExecFlow {
public:
    struct ExecInfo {
        EngineCategory category = EngineCategory::InvalidEngine;
        /// Null for a loading or storing engine.
        const qir::Layer* layer = nullptr;
    };

    /// Starts at the convolution engine when the command's first layer is a convolution, else at
    /// loading; ends at the convolution-buffer loader for the first command of a fused pair, else
    /// at storing. Fatal for a layer that no engine runs.
    ExecFlow(const qir::Layer& layer, bool isFirstOfPair);

    /// Records `category` after the current engine, unless it ran before; makes it current.
    void AddInfo(EngineCategory category, const qir::Layer* layer);

    /// The engine that ran before `category` first did; InvalidEngine when it never ran.
    ExecInfo GetImmediatePrevEngine(EngineCategory category) const;
    /// The nearest engine before `category` that is not an activation or element-wise engine.
    ExecInfo GetPrevExecInfo(EngineCategory category) const;
    bool IsAfterActiOrElw(EngineCategory category) const;

    static std::string_view GetName(EngineCategory category) { return shrbuf::GetName(category); }
    /// ACT for the activation kinds and Exp, Recip, RSqrt and Sqrt; EWE for the rest of the
    /// element-wise family.
    static EngineCategory GetElementWiseCategory(const qir::Layer& layer);

private:
    void Visit(const qir::Layer& layer);

    EngineCategory mCurrent = EngineCategory::InvalidEngine;
    const qir::Layer* mCurrentLayer = nullptr;
    std::array<std::optional<ExecInfo>, 10> mPrevInfo{};
};

}  // namespace qavren::krix::V1_X::shrbuf
