#pragma once

// Moving tensors between the device buffers of the compiled results of one graph: a transit per
// consumer of an inter-subgraph tensor, built once at preparation by the first builder that can
// serve it and run in the consumer's prologue.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "qavren/dla/CompiledResult.h"
#include "qavren/dla/IOMap.h"
#include "qavren/dla/MemoryMap.h"
#include "qavren/target/TargetId.h"

namespace qavren {

class Device;
class DeviceMemoryManager;
class Executor;

namespace dla {
class CompiledGraph;
}

/// The actions of one transit: the first moves the data, the second gives the consumer the
/// producer's concrete shape (for dynamic-shape results).
using TransitPair = std::pair<std::function<void()>, std::function<void()>>;

/// The transits of one compiled graph. Movable.
class TransitMap {
public:
    struct Key {
        const dla::CompiledResult* consumer;
        uint64_t tensorId;

        bool operator==(const Key&) const = default;
    };

    struct KeyHasher {
        size_t operator()(const Key& key) const {
            return std::hash<const dla::CompiledResult*>()(key.consumer) ^ key.tensorId;
        }
    };

    TransitMap();

    /// An existing key keeps its actions.
    void AddTransit(uint64_t producerId, uint64_t consumerId, const dla::CompiledResult& consumer,
                    std::function<void()> first, std::function<void()> second);

    /// The tensor is produced or consumed by a transit.
    bool IsInTransit(uint64_t tensorId) const { return mTensors.contains(tensorId); }
    bool HasTransit(const dla::CompiledResult& consumer, uint64_t tensorId) const {
        return mTransits.contains({&consumer, tensorId});
    }

    /// Runs the first (`kFirst`) or second action of the consumer's transit of the tensor; a
    /// tensor without a transit runs nothing.
    template <bool kFirst>
    void RunTransit(const dla::CompiledResult& consumer, uint64_t tensorId) const {
        const auto found = mTransits.find({&consumer, tensorId});
        if (found == mTransits.end()) {
            return;
        }
        const std::function<void()>& action = kFirst ? found->second.first : found->second.second;
        if (action) {
            action();
        }
    }

    size_t size() const { return mTransits.size(); }

private:
    std::unordered_map<Key, TransitPair, KeyHasher> mTransits;
    std::unordered_set<uint64_t> mTensors;
};

/// Builds transits for the edges that it can serve.
class TransitBuilderBase {
public:
    /// One end of an edge.
    struct EndPointDesc {
        Device* device;
        DeviceMemoryManager* memoryManager;
        compiler::TargetId::Kind kind;
        dla::CompiledResult* result;
        dla::IOTensorInfo record;
        /// The tensor's buffer in the result's memory map.
        dla::MemoryMap::BufferInfo* buffer;
    };

    virtual ~TransitBuilderBase() = default;

    /// None when this builder cannot serve the edge.
    virtual std::optional<TransitPair> TryBuild(EndPointDesc source, EndPointDesc destination,
                                                Executor& executor) const = 0;
};

/// The builder of last resort: through host memory, with the source device's output conversion
/// and the destination device's input conversion.
class SlowPathTransitBuilder : public TransitBuilderBase {
public:
    std::optional<TransitPair> TryBuild(EndPointDesc source, EndPointDesc destination,
                                        Executor& executor) const override;
};

/// The builders of an executor; the one pushed last is asked first.
class TransitManager {
public:
    template <typename Builder, typename... Arguments>
    void PushTransitBuilder(Arguments&&... arguments) {
        mBuilders.push_front(std::make_unique<Builder>(std::forward<Arguments>(arguments)...));
    }

    /// A transit for every used consumer of every inter-subgraph tensor that a builder serves.
    TransitMap BuildTransitMap(Executor& executor, const dla::CompiledGraph& graph) const;

private:
    std::deque<std::unique_ptr<TransitBuilderBase>> mBuilders;
};

}  // namespace qavren
