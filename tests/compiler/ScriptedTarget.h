#pragma once

// Compile targets of the tests. A scripted target runs a given set of layer kinds and refuses the
// others with a reason. Its coroutine compiles element-wise additions and reshapes of float32
// tensors into a program of the runtime tests' device, so that a compiled network really runs,
// and it publishes its records at the stages a real target does, pausing after each when asked.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qavren/compiler/Target.h"
#include "qavren/compiler/TargetRegistry.h"
#include "qavren/qir/Layer.h"
#include "tests/runtime/TestDevice.h"

namespace qavren::test {

struct TargetScript {
    enum class Outcome : uint8_t {
        Compile,
        /// Ends with TargetPipeline.
        Fail,
        /// Ends with Success but no result.
        NoResult,
        /// Gives an empty progress in place of a coroutine.
        EmptyProgress,
    };

    std::set<qir::Layer::Kind> supported;
    /// Pause after each published record.
    bool pauses = false;
    Outcome outcome = Outcome::Compile;
    /// The result claims dynamic shapes.
    bool dynamic = false;
    /// The report holds no text at all, not even for supported layers.
    bool silentReport = false;
    /// The pitch it holds the tensors in that it exchanges with other steps; natural when empty.
    std::optional<qir::Pitch> linkPitch;
    /// The element type it holds its model inputs in; Invalid: the model's.
    qir::DataType inputsHeldIn = qir::DataType::Invalid;
    /// The element type and the pitch it holds its model outputs in; the model's and natural
    /// when not given.
    qir::DataType outputsHeldIn = qir::DataType::Invalid;
    std::optional<qir::Pitch> outputPitch;
};

class ScriptedTarget : public compiler::Target {
public:
    ScriptedTarget(compiler::TargetId id, const compiler::CompilerOptions& options,
                   TargetScript script)
        : Target(id, options), mScript(std::move(script)) {}

    std::vector<bool> GetSupportedLayers(const qir::LayerList& layers) const override;
    std::vector<std::string> GetTargetReport(const qir::LayerList& layers) const override;
    compiler::CompilationProgress GenCompiledResult(
        qir::Graph& graph, Device& device, std::ostream& report,
        const compiler::GraphBindings& bindings) const override;
    qir::Pipeline GetQIRPipeline() const override { return qir::Pipeline(GetName(), false); }

    /// The reason given for a refused layer.
    std::string Reason() const {
        return std::string(" ├ ") + GetName() + ": unsupported operation\n";
    }

    /// Stages each compile of this kind has published, the latest compile last. A compile's
    /// entry stays in place while later compiles add theirs.
    static std::deque<std::vector<compiler::Stage>>& Trace(compiler::TargetId::Kind kind);
    /// The layer kinds of each graph compiled for this kind, the latest compile last.
    static std::vector<std::vector<qir::Layer::Kind>>& Layers(compiler::TargetId::Kind kind);

private:
    /// The coroutine of GenCompiledResult.
    compiler::CompilationProgress Compile(qir::Graph& graph, Device& device, std::ostream& report,
                                          const compiler::GraphBindings& bindings) const;

    TargetScript mScript;
};

/// The code object's id: no tensor has it, as tensor ids are addresses.
inline constexpr uint64_t kProgramObject = 1;

/// Gives the kind a scripted target with the script, replacing the script of an earlier call.
///
/// A scripted target places what a memory hint pins to L1 at the hint's offset in one L1 buffer,
/// and the rest in DRAM buffers of their own. It holds a relayout's operand and result in the
/// relayout's pitches, as a bridging target does.
void ScriptTarget(compiler::TargetId::Kind kind, TargetScript script);

/// The same for a kind whose own target the library registers at load, which the scripted one
/// replaces in this process.
void ScriptInPlaceOfLibraryTarget(compiler::TargetId::Kind kind, TargetScript script);

/// The two kinds that the runtime tests' device serves, with both registered.
inline constexpr compiler::TargetId::Kind kTargetA = TestDevice::kKindA;
inline constexpr compiler::TargetId::Kind kTargetB = TestDevice::kKindB;

/// A kind that the library never registers, which the tests make the bridging target in place of
/// the library's own. It runs on the runtime tests' device.
inline constexpr compiler::TargetId::Kind kBridgingTarget = TestDevice::kKindBridging;

/// Gives the bridging kind a scripted target with the script, ranks it above every bridging
/// target of the library and lists it in the options' targets.
void ScriptBridgingTarget(compiler::CompilerOptions& options, TargetScript script = {});

}  // namespace qavren::test
