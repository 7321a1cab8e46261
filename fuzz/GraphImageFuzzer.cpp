// The QIR graph image reader over arbitrary bytes, and the verifier over every graph it accepts.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "qavren/common/ArrayRef.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Module.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qavren::fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qavren::qir;
    Context context;
    const std::unique_ptr<Module, ModuleDeleter> module{Module::Create(context)};
    Graph& graph = *module->CreateGraph();
    if (graph.Deserialize(qavren::ArrayRef<uint8_t>(data, size))) {
        graph.Verify();
    }
    return 0;
}
