#include "qavren/qir/pass/SerializeGraphPass.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "qavren/common/Logging.h"
#include "qavren/qir/Graph.h"

namespace qavren::qir::pass {

std::string SerializeGraphPass::MakeFileName() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch);
    return fmt::format("{}-{}-{}.qir", "graph", gettid(), milliseconds.count());
}

bool SerializeGraphPass::Run(Graph& graph) {
    std::ostringstream image;
    if (!graph.Serialize(image, true)) {
        return true;
    }
    const std::string fileName = MakeFileName();
    std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
    const std::string bytes = std::move(image).str();
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
        QAVREN_LOG(ERROR) << "Fail to write the graph image " << fileName;
    }
    return true;
}

}  // namespace qavren::qir::pass
