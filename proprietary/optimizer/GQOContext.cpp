/*
 * Resets the optimizer context between agents: the graph pointer is dropped and the supernodes it
 * owns are destroyed.
 */
#include "qavren/proprietary/optimizer/GQOContext.h"

#include "qavren/proprietary/optimizer/Supernode.h"

namespace qavren::qir::pass::graphite {

void GQOContext::Clear() {
    mGraph = nullptr;
    for (TSupernode* supernode : mSupernodes) {
        TSupernode::Destroy(supernode);
    }
    mSupernodes.clear();
}

}  // namespace qavren::qir::pass::graphite
