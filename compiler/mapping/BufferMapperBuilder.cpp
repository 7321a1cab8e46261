#include "qavren/common/Logging.h"
#include "qavren/compiler/BufferMapper.h"
#include "qavren/compiler/IntervalColoringMapper.h"

namespace qavren::compiler {

using BufferMapping = CompilerOptions::BufferMapping;

std::unique_ptr<BufferMappingStrategy> BufferMapperBuilder::Create() const {
    BufferMapping mapping = BufferMapping::Greedy;
    if (baseOffset != 0) {
        mapping = BufferMapping::IntervalColoring;
    } else if (options.bufferMapping != BufferMapping::None) {
        mapping = options.bufferMapping;
    } else if (defaultMapping != BufferMapping::None) {
        mapping = defaultMapping;
    }
    return CreateImpl(mapping);
}

std::unique_ptr<BufferMappingStrategy> BufferMapperBuilder::CreateImpl(
    BufferMapping mapping) const {
    switch (mapping) {
        case BufferMapping::NoReuse:
            return std::make_unique<NoReuseBufferMapper>(tensors, accesses);
        case BufferMapping::IntervalColoring: {
            const CostFunction cost =
                costFunction ? costFunction
                             : CostFunction([](const std::unordered_map<uint64_t, bool>&,
                                               uint64_t) { return 0.0; });
            return std::make_unique<IntervalColoringMapper>(options, tensors, accesses, cost,
                                                            baseOffset, alignment, hints, true);
        }
        case BufferMapping::Greedy:
        case BufferMapping::GreedyBitmapL1Pool:
        case BufferMapping::AlsoGreedy:
            return std::make_unique<GreedyBufferMapper>(options, tensors, accesses, hints);
        case BufferMapping::None:
            break;
    }
    QAVREN_LOG(FATAL) << "Unknown buffer mapping strategy";
    return nullptr;
}

std::pair<BufferMappingStrategy::ObjectMap, BufferMappingStrategy::BufferList>
NoReuseBufferMapper::MapImpl() const {
    ObjectMap objects;
    BufferList buffers;
    MapASingleDRAMBufferFor([](uint64_t, const Activation&) { return true; }, objects, buffers);
    return {std::move(objects), std::move(buffers)};
}

}  // namespace qavren::compiler
