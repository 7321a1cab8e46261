#include "qavren/qir/tflite/SerializeGraphToTFLitePass.h"

#include <unistd.h>

#include <chrono>
#include <string>

#include <fmt/core.h>

#include "qavren/common/Logging.h"
#include "qavren/qir/tflite/QirToTFLiteConverter.h"

namespace qavren::qir::pass {

bool SerializeGraphToTFLitePass::Run(Graph& graph) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::string name =
        fmt::format("{}-{}-{}.tflite", "graph", gettid(), milliseconds.count());

    QirToTFLiteConverter converter(graph);
    if (!converter.Convert()) {
        return true;
    }
    if (converter.GetBuilder().SaveFile(name.c_str())) {
        QAVREN_LOG(INFO) << "Serialize graph to " << name;
    } else {
        QAVREN_LOG(ERROR) << "Fail to write the TFLite model " << name;
    }
    return true;
}

}  // namespace qavren::qir::pass
