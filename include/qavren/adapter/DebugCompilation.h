#pragma once

// A compilation that also keeps the mapped, uncompiled module of its model, so that its
// executions can run the model layer by layer and report every intermediate result.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qavren/adapter/PreparedModel.h"
#include "qavren/qir/Module.h"

namespace qavren::qir {
class Context;
}  // namespace qavren::qir

namespace qavren::adapter {

class DebugCompilation : public PreparedModel {
public:
    /// The folder that reports go to when the model names none.
    static constexpr const char* kDefaultReportPath = "/data/vendor/nn/debug_plus/";

    /// `reportPath` ends with "/".
    DebugCompilation(Model& model, std::unique_ptr<Environment> environment, std::string reportPath,
                     std::optional<std::vector<Device>> devices = std::nullopt,
                     std::optional<std::string> text = std::nullopt);
    ~DebugCompilation() override;

    /// Compiles into the environment and maps the model once more into the kept module. Never
    /// written to or read from the compilation cache, never dumped.
    int Compile() override;
    /// Compiles: a network from the cache would come without the kept module.
    int Finish() override { return Compile(); }
    /// A DebugExecutor over the kept module.
    int CreateExecutor(Executor** out) override;

    const std::string& GetReportPath() const { return mReportPath; }
    const qir::Module* GetModule() const { return mModule.get(); }

private:
    /// Gives the kept module copies of the constants that refer to the caller's bytes.
    void CopyReferencedConstants();

    // Declared so that the module goes before the context that holds it.
    std::unique_ptr<qir::Context> mContext;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> mModule;
    std::string mReportPath;
};

}  // namespace qavren::adapter
