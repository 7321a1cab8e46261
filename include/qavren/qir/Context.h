#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qavren/memory/LinearAllocator.h"

namespace qavren::qir {

class Tensor;

/// Runs a tensor's destructor; its storage stays where it is, in an arena.
struct TensorDeleter {
    void operator()(Tensor* tensor) const;
};

/// Owns all memory of one intermediate representation: modules, graphs, layers, tensors,
/// locations, attributes and names live in its arena until it dies, and none is freed singly.
/// Creating operations take the context by const reference and still allocate. It must outlive
/// everything made from it. For one thread at a time.
class Context {
public:
    Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    /// Forgets the names, destroys the registered tensors in the order they came, then frees the
    /// arena's pages.
    ~Context();

    memory::LinearAllocator& GetAllocator() const { return mAllocator; }

    /// A tensor of class T in the arena, destroyed with the context.
    template <typename T, typename... Arguments>
    T* CreateTensor(Arguments&&... arguments) const {
        return AddTensor(new (mAllocator.allocate<T>()) T(std::forward<Arguments>(arguments)...));
    }

    /// Has the context destroy `tensor`, which lives in its arena, when it dies.
    template <typename T>
    T* AddTensor(T* tensor) const {
        mTensors.emplace_back(tensor);
        return tensor;
    }

private:
    friend class Identifier;

    mutable memory::LinearAllocator mAllocator;
    mutable std::vector<std::unique_ptr<Tensor, TensorDeleter>> mTensors;
    mutable std::unordered_set<std::string_view> mIdentifiers;
};

/// A name interned in a context. Two identifiers are equal exactly when they are the same entry,
/// which makes comparing them a pointer comparison; texts of different contexts are unrelated.
class Identifier {
public:
    /// The entry for `text`, which is copied into the arena when it is new.
    static Identifier Get(const Context& context, std::string_view text);

    std::string_view GetText() const { return *mEntry; }

    bool operator==(const Identifier&) const = default;

private:
    explicit Identifier(const std::string_view* entry) : mEntry(entry) {}

    const std::string_view* mEntry;
};

/// The index of an operation in the source model.
using LayerIndex = uint32_t;

/// Where a layer comes from: the source operation's index and name. Layers share locations.
class Location {
public:
    /// A location in the context's arena.
    static const Location* Create(const Context& context, LayerIndex layerIndex,
                                  std::string_view name);

    Location(LayerIndex layerIndex, Identifier name) : mLayerIndex(layerIndex), mName(name) {}

    LayerIndex GetLayerIndex() const { return mLayerIndex; }
    Identifier GetName() const { return mName; }

private:
    LayerIndex mLayerIndex;
    Identifier mName;
};

}  // namespace qavren::qir
