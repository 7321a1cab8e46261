#pragma once

// The pipelines over compiled results and compiled networks that the compiler runs, and the
// passes of its own in them.

#include <string>

#include "qavren/dla/CompiledNetwork.h"
#include "qavren/dla/CompiledResult.h"
#include "qavren/dla/PassFramework.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren {
class Device;
class Executor;
}  // namespace qavren

namespace qavren::compiler {

using CompiledResultPass = PassBase<dla::CompiledResult, CompilerOptions>;
using CompiledResultPipeline = PipelineBase<dla::CompiledResult, CompilerOptions>;
using CompiledNetworkPass = PassBase<dla::CompiledNetwork, CompilerOptions>;
using CompiledNetworkPipeline = PipelineBase<dla::CompiledNetwork, CompilerOptions>;

/// The passes over a step's finished result, before its buffers are mapped. The device outlives
/// the builder.
class CompiledResultPassBuilder : public PassBuilderBase<dla::CompiledResult, CompilerOptions> {
public:
    CompiledResultPassBuilder(const CompilerOptions& options, Device& device)
        : PassBuilderBase("Compiler CompiledResult Passes", options, false), mDevice(device) {}

    Device& GetDevice() const { return mDevice; }

protected:
    void RegisterPasses() override;

private:
    Device& mDevice;
};

/// The passes over the assembled network, before it is installed. The executor outlives the
/// builder.
class CompiledNetworkPassBuilder : public PassBuilderBase<dla::CompiledNetwork, CompilerOptions> {
public:
    CompiledNetworkPassBuilder(const CompilerOptions& options, Executor& executor)
        : PassBuilderBase("Compiler CompiledNetwork Passes", options, false), mExecutor(executor) {}

    Executor& GetExecutor() const { return mExecutor; }

protected:
    void RegisterPasses() override;

private:
    Executor& mExecutor;
};

/// The hardware side's passes over compiled results and networks; defined with its other hooks.
void RegisterProprietaryCompiledResultPasses(CompiledResultPassBuilder& builder);
void RegisterProprietaryCompiledNetworkPasses(CompiledNetworkPassBuilder& builder);

/// Writes hardware semaphore numbers into a result's code and drops the bindings it resolved.
/// A semaphore object is bound in the code object that waits on it (binding kind 3) and in the
/// one that signals it (kind 2); each pair of (signalling, waiting) code objects gets one number,
/// from 0 in ascending order of the objects. An object bound as one kind only is refused with an
/// ERROR, and the result is left as it was.
class BindHardwareSemaphorePass : public CompiledResultPass {
public:
    BindHardwareSemaphorePass(uint64_t passId, Device& device)
        : CompiledResultPass(passId), mDevice(device) {}

    bool Run(dla::CompiledResult& result) override;
    std::string GetPassName() const override { return "BindHardwareSemaphorePass"; }

    /// The binding kind: the attributes above their length type.
    static uint64_t KindOf(const dla::Binding& binding) { return binding.mAttrs.mValue >> 4; }
    /// Bindings that receive a semaphore number.
    static bool IsSemaphore(const dla::Binding& binding) {
        return (binding.mAttrs.mValue & 0xE0) == 0x20;
    }

private:
    Device& mDevice;
};

}  // namespace qavren::compiler
