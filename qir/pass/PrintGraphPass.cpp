#include "qavren/qir/pass/PrintGraphPass.h"

#include <iostream>

#include "qavren/qir/Graph.h"
#include "qavren/qir/print/Printing.h"

namespace qavren::qir::pass {

bool PrintGraphPass::Run(Graph& graph) {
    std::cout << graph << std::endl;
    return true;
}

}  // namespace qavren::qir::pass
