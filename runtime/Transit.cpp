/*
 * Prepares the copies that carry tensors between compiled subgraphs. BuildTransitMap matches
 * producers with the consumers of the same key, resolves both ends to a device, a memory manager
 * and a buffer, and offers the pair to the builders in order. The first builder to answer supplies
 * two functions, which are kept under the consumer's result and tensor id. The slow-path builder
 * copies through a staging vector in host memory, with one route for static shapes and another for
 * dynamic ones.
 */
#include "qavren/runtime/Transit.h"

#include <algorithm>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/common/Timer.h"
#include "qavren/dla/CompiledGraph.h"
#include "qavren/runtime/Device.h"
#include "qavren/runtime/Executor.h"

namespace qavren {
namespace {

using EndPoint = TransitBuilderBase::EndPointDesc;

DeviceMemoryManagerBuffer BufferOf(const EndPoint& end, const dla::MemoryObject& object,
                                   uint64_t size) {
    return {end.memoryManager,       end.result, end.buffer->handle, end.record.mId,
            object.GetTensorPitch(), size};
}

}  // namespace

TransitMap::TransitMap() {
    mTransits.max_load_factor(1.0f);
    mTensors.max_load_factor(1.0f);
}

void TransitMap::AddTransit(uint64_t producerId, uint64_t consumerId,
                            const dla::CompiledResult& consumer, std::function<void()> first,
                            std::function<void()> second) {
    // The key holds the address of the consumer's result, so that result must not move while the
    // map is in use. try_emplace keeps the first pair of functions when the same key comes again;
    // both tensor ids are recorded either way.
    mTransits.try_emplace({&consumer, consumerId}, std::move(first), std::move(second));
    mTensors.insert(producerId);
    mTensors.insert(consumerId);
}

TransitMap TransitManager::BuildTransitMap(Executor& executor,
                                           const dla::CompiledGraph& graph) const {
    static const TimerAttr kTimer{.name = "BuildTransitMap",
                                  .text = "Build Transit Map",
                                  .category = "transit",
                                  .group = "Transit Status (LEVEL 2)"};
    const NamedScopeTimer timer(kTimer);

    const auto& results = graph.GetCompiledResults();
    // The end point refers to the graph's result and the executor's device without owning them.
    // Functions built from it keep those pointers, so the graph and the executor must outlive the
    // map.
    const auto endPoint = [&](const dla::IOTensorInfo& record) {
        dla::CompiledResult& result = *results[record.mCompiledResultIdx];
        const auto kind = result.GetTargetKind();
        Device& device = executor.GetDevice(kind);
        return EndPoint{&device, &device.GetDeviceMemoryManager(),
                        kind,    &result,
                        record,  result.GetMemoryMap().QueryBufferInfo(record.mId)};
    };

    TransitMap map;
    const auto [producers, consumers] = graph.GetInterSubgraphEdges();
    for (const auto& [key, producer] : producers) {
        const auto keyConsumers = consumers.find(key);
        if (keyConsumers == consumers.end()) {
            continue;
        }
        const EndPoint source = endPoint(*producer);
        for (const dla::IOTensorInfo* consumer : keyConsumers->second) {
            // Skipping here, before any builder runs, keeps an unused consumer from causing a
            // buffer allocation.
            if (consumer->IsUnused()) {
                continue;
            }
            const EndPoint destination = endPoint(*consumer);
            // The order of mBuilders is their priority, since the first success ends the search.
            // If all of them decline, the edge gets no entry in the map.
            for (const std::unique_ptr<TransitBuilderBase>& builder : mBuilders) {
                if (std::optional<TransitPair> transit =
                        builder->TryBuild(source, destination, executor)) {
                    map.AddTransit(producer->mId, consumer->mId, *destination.result,
                                   std::move(transit->first), std::move(transit->second));
                    break;
                }
            }
        }
    }
    return map;
}

std::optional<TransitPair> SlowPathTransitBuilder::TryBuild(EndPoint source, EndPoint destination,
                                                            Executor&) const {
    const dla::MemoryObject* sourceObject =
        source.result->GetMemoryMap().QueryObject(source.record.mId);
    const dla::MemoryObject* destinationObject =
        destination.result->GetMemoryMap().QueryObject(destination.record.mId);
    QAVREN_CHECK(sourceObject != nullptr && destinationObject != nullptr);
    // A producer with several consumers can come here once for each, so a buffer that is already
    // allocated is kept. This loop must run before the descriptors below are made, because they
    // copy the buffer handle. On failure the caller tries its next builder.
    for (const EndPoint* end : {&source, &destination}) {
        if (!end->buffer->allocated &&
            !Executor::DmmAlloc(*end->buffer, *end->memoryManager, *end->result)) {
            return std::nullopt;
        }
    }

    // Only the producer's dimensions choose the route. With static ones, sizes and descriptors are
    // settled now and reused by each run.
    if (!sourceObject->objGraphDimensions.IsDynamic()) {
        // The destination's conversion reads no more than its own buffer holds: the bytes of the
        // producer's buffer beyond that would be staged for nobody.
        auto staging = std::make_shared<std::vector<uint8_t>>(
            std::min(source.buffer->targetSize, destination.buffer->targetSize));
        const DeviceMemoryManagerBuffer from =
            BufferOf(source, *sourceObject, source.buffer->targetSize);
        const DeviceMemoryManagerBuffer to =
            BufferOf(destination, *destinationObject, destination.buffer->targetSize);
        // The staging vector is held by a shared pointer, so copies of this function share one
        // allocation. With 4096 bytes at the source and 4000 at the destination, it moves 4000
        // bytes.
        auto copy = [source, destination, sourceObject, destinationObject, staging, from, to] {
            source.memoryManager->InvalidateBuffer(from.bufferId);
            source.device->PostprocessOutput(staging->data(), staging->size(), from,
                                             sourceObject->GetGraphShape());
            destination.device->PreprocessInput(to, staging->data(), staging->size(),
                                                destinationObject->GetGraphShape());
            destination.memoryManager->SyncBuffer(to.bufferId);
        };
        // A static shape has nothing to pass on, so the second function is empty but still
        // callable.
        return TransitPair{std::move(copy), [] {}};
    }

    // Shapes, staging size and buffer handles are read when the function runs, not when it is
    // built, because the producer's size can differ from run to run.
    auto copy = [source, destination, sourceObject, destinationObject] {
        const qir::BasicShape shape = sourceObject->GetRuntimeShape();
        std::vector<uint8_t> staging(shape.GetPhysicalSize());
        const auto dynamic = DeviceMemoryManagerBuffer::kDynamicSize;
        source.memoryManager->InvalidateBuffer(source.buffer->handle);
        source.device->PostprocessOutput(staging.data(), staging.size(),
                                         BufferOf(source, *sourceObject, dynamic), shape);
        destination.device->PreprocessInput(BufferOf(destination, *destinationObject, dynamic),
                                            staging.data(), staging.size(),
                                            destinationObject->GetRuntimeShape());
        destination.memoryManager->SyncBuffer(destination.buffer->handle);
    };
    // Hands the producer's concrete dimensions to the consumer's tensor. When the producer has
    // none yet, the consumer is left as it was.
    auto propagate = [source, destination] {
        if (const std::optional<qir::Dimensions> dims =
                source.result->GetConcreteShape(source.record.mId)) {
            destination.result->ConcretizeShape(destination.record.mId, *dims);
        }
    };
    return TransitPair{std::move(copy), std::move(propagate)};
}

}  // namespace qavren
