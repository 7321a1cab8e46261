/*
 * Writes the graph to a .dot file in the working directory, leaving the pass successful even when
 * the file cannot be written.
 */
#include "qavren/qir/pass/GraphVisualizationPass.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "qavren/common/Logging.h"
#include "qavren/qir/Graph.h"

namespace qavren::qir::pass {
namespace {

/// Files of passes that run on different threads differ by the thread id.
std::string DumpFileName() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Two dumps by one thread within the same millisecond share a name, and the later replaces the
    // earlier.
    return fmt::format("{}-{}-{}.dot", "graph", gettid(),
                       std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

bool GraphVisualizationPass::Run(Graph& graph) {
    const std::string fileName = DumpFileName();
    std::ofstream file(fileName, std::ios::out | std::ios::trunc);
    if (file) {
        graph.Visualize(file, true);
        file.close();
    }
    // Tested after closing, because buffered text may fail to reach the file until then.
    if (!file) {
        QAVREN_LOG(ERROR) << "Fail to write graph to " << fileName;
        return true;
    }
    QAVREN_LOG(INFO) << "Serialize graph to " << fileName;
    return true;
}

}  // namespace qavren::qir::pass
