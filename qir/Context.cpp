/*
 * Manages the lifetime of tensors, interned identifiers and locations belonging to a context.
 */
#include "qavren/qir/Context.h"

#include <algorithm>

#include "qavren/qir/Tensor.h"

namespace qavren::qir {

void TensorDeleter::operator()(Tensor* tensor) const {
    Tensor::Destroy(tensor);
}

Context::Context() {
    mIdentifiers.max_load_factor(1.0f);
}

Context::~Context() {
    // Identifiers and tensors are released here, before the destruction of any member begins.
    mIdentifiers.clear();
    for (auto& tensor : mTensors) {
        tensor.reset();
    }
}

// Equal texts share one set element, so they yield the same pointer. The characters are copied
// into the arena because the caller's text may not outlive the call.
Identifier Identifier::Get(const Context& context, std::string_view text) {
    auto& identifiers = context.mIdentifiers;
    if (const auto found = identifiers.find(text); found != identifiers.end()) {
        return Identifier(&*found);
    }
    char* const characters = context.mAllocator.allocate<char>(text.size());
    std::copy(text.begin(), text.end(), characters);
    return Identifier(&*identifiers.emplace(characters, text.size()).first);
}

const Location* Location::Create(const Context& context, LayerIndex layerIndex,
                                 std::string_view name) {
    return new (context.GetAllocator().allocate<Location>())
        Location(layerIndex, Identifier::Get(context, name));
}

}  // namespace qavren::qir
