// What runs when the library is loaded.

#include "qavren/adapter/Utils.h"

namespace {

[[gnu::constructor]] void __Init__() {
    qavren::adapter::InitDebugMask();
}

}  // namespace
