/*
 * Writes trace sections through functions looked up in libcutils.so, with one tracer shared by the
 * whole process. A set mLibrary means that tracing is on; otherwise beginning and ending a section
 * do nothing.
 */
#include "qavren/adapter/Tracer.h"

#include <dlfcn.h>

namespace qavren::adapter {
namespace {

/// The platform's trace tag of neural networks.
constexpr uint64_t kNeuralNetworksTag = uint64_t{1} << 25;

}  // namespace

ATracerAndroid::ATracerAndroid() {
    void* const library = ::dlopen("libcutils.so", RTLD_NOW);
    if (library == nullptr) {
        return;
    }
    mEnabledTags = reinterpret_cast<EnabledTags>(::dlsym(library, "atrace_get_enabled_tags"));
    mBeginBody = reinterpret_cast<BeginBody>(::dlsym(library, "atrace_begin_body"));
    mEndBody = reinterpret_cast<EndBody>(::dlsym(library, "atrace_end_body"));
    // The pointers are tested before mEnabledTags is called through one of them. The tag is read
    // only here, so switching it on later does not start an existing tracer.
    if (mEnabledTags != nullptr && mBeginBody != nullptr && mEndBody != nullptr &&
        (mEnabledTags() & kNeuralNetworksTag) != 0) {
        mLibrary = library;
    } else {
        ::dlclose(library);
    }
}

ATracerAndroid::~ATracerAndroid() {
    if (mLibrary != nullptr) {
        ::dlclose(mLibrary);
    }
}

void ATracerAndroid::BeginSection(const char* name) {
    if (mLibrary != nullptr) {
        mBeginBody(name);
    }
}

void ATracerAndroid::EndSection() {
    if (mLibrary != nullptr) {
        mEndBody();
    }
}

ATracerBase& ATracer::Get() {
    static ATracerAndroid tracer;
    return tracer;
}

}  // namespace qavren::adapter
