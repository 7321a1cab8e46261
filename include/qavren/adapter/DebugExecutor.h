#pragma once

// The execution of a debug compilation: either an ordinary run of the compiled network, or a run
// of the kept module one layer at a time through the interpreter on the targets that the
// report folder's config.json names, writing every result into a report.

#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qavren/adapter/Executor.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::qir {
class Context;
class Graph;
}  // namespace qavren::qir

namespace qavren::interpreter {
class Interpreter;
}

namespace qavren::adapter {

/// One output the caller bound; the dimensions are those of the last run's value.
struct OutputInfo {
    uint32_t index = 0;
    uint64_t length = 0;
    void* buffer = nullptr;
    std::vector<uint32_t> dims;
    /// The buffer lies in a pool of the execution, which a successful run releases.
    bool fromPool = false;
    bool released = false;
};

/// One entry of the configuration's layer list.
struct LayerInfo {
    int32_t index = 0;  ///< Its position in the list.
    std::string layerName;
    std::string target;
    std::string reserved;
};

struct ConfigInfo {
    std::vector<LayerInfo> layers;
    int32_t format = 0;  ///< 1 writes raw value files, anything else text.
    bool profiler = false;
    bool normalMode = false;
};

/// One row of the summary table.
struct SummaryInfo {
    std::string index;
    std::string layerName;
    std::string target;
    bool failed = false;
};

/// Text made safe for HTML, for a JSON string and for a file name (letters, digits and "_").
std::string EscapeHtml(const std::string& text);
std::string EscapeJson(const std::string& text);
std::string SanitizeFileName(const std::string& text);

/// The bytes as 3-digit decimals, each followed by a blank; logged with the prefix under the
/// execution debug bit.
std::string ReportValue(const uint8_t* data, uint64_t size, const std::string& prefix);

/// The layer name and the target that an execution plan text names; empty when it names none.
std::pair<std::string, std::string> ParseExecutionInfo(const std::string& plan);

/// One report folder: "summary.html", "config.json" and the value files under "result/". The
/// opening texts are written on creation, the closing ones on destruction. Files that cannot be
/// written are logged and skipped.
class Report {
public:
    explicit Report(std::string folder);
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;
    ~Report();

    void DumpSummary(const SummaryInfo& info);
    void DumpValue(const SummaryInfo& info, uint32_t k, const uint8_t* data, uint64_t size,
                   const std::string& prefix, int32_t format);
    void DumpJSonConfigs(const ConfigInfo& config);
    /// Appends one entry of the layer list, opening the list before the first.
    void DumpJSonLayer(int32_t index, const std::string& layerName, const std::string& target);

    const std::string& GetFolder() const { return mFolder; }

private:
    void Append(const char* file, const char* failure, const std::string& text) const;

    std::string mFolder;
    bool mLayersOpen = false;
};

/// Reads the configuration and owns the report of the current run.
class DebugReporter {
public:
    explicit DebugReporter(std::string reportPath) : mReportPath(std::move(reportPath)) {}

    /// Reads the report path's "config.json"; anything missing or malformed keeps its default.
    void LoadConfig();
    /// A new report folder, which replaces the previous report.
    void CreateReport();
    void DeleteReport() { mReport.reset(); }
    /// The report path with the date and time, and "_" and a number when that exists already.
    std::string GetReportPath() const;

    Report* GetReport() const { return mReport.get(); }
    const ConfigInfo& GetConfig() const { return mConfig; }

private:
    std::string mReportPath;
    std::unique_ptr<Report> mReport;
    ConfigInfo mConfig;
};

class DebugExecutor : public Executor {
public:
    DebugExecutor(const Model& model, Environment& environment, ExecutionGate& gate, QoS* qos,
                  HMP* hmp, const qir::Graph& graph, const std::string& reportPath);
    ~DebugExecutor() override;

    int SetInput(uint32_t index, const QavrenOperandType* type, const void* buffer,
                 uint64_t length) override;
    int SetOutput(uint32_t index, const QavrenOperandType* type, void* buffer,
                  uint64_t length) override;
    int SetInputFromMemory(uint32_t index, const QavrenOperandType* type, const Memory& memory,
                           uint64_t offset, uint64_t length) override;
    int SetOutputFromMemory(uint32_t index, const QavrenOperandType* type, const Memory& memory,
                            uint64_t offset, uint64_t length) override;
    int StartCompute() override;
    /// Runs synchronously: the output fence is -1, an input fence is waited for and closed.
    int ComputeFenced(const int& inFd, std::unique_ptr<SyncFenceEvent>& event) override;
    int GetOutputDimensions(uint32_t index, std::vector<uint32_t>& dims) override;

    const DebugReporter& GetReporter() const { return mReporter; }

private:
    /// Interprets the graph, layer by layer when `perLayer`; QAVREN_OPERATION_FAILED unless
    /// every layer ran.
    int Inference(bool perLayer);
    /// Copies the outputs to the callers' buffers and adds their report rows.
    int FillOutputBuffer();
    /// Records that the output binding just made lies in a pool.
    void MarkLastOutputFromPool();
    /// Sets the targets of `options` from the text, as a compilation without devices would.
    void AddDesiredTarget(compiler::CompilerOptions& options, const std::string& text) const;
    void SetInterpreterTargets(const std::string& text);

    std::unique_ptr<interpreter::Interpreter> mInterpreter;
    std::unique_ptr<qir::Context> mValueContext;
    const qir::Graph& mGraph;
    std::vector<OutputInfo> mOutputInfos;
    DebugReporter mReporter;
    /// The graph inputs that the caller gave values for.
    std::set<uint32_t> mSetInputs;
};

}  // namespace qavren::adapter
