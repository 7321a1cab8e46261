#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "qavren/dla/CompiledResult.h"
#include "qavren/proprietary/zovsys/NodeBuilder.h"

namespace qavren::platforms::zovsys::V1_0 {

/// The part of a micro-processor's result (kind 20) that the code generator adds: the node tree
/// of its program, which the device parses at every run, and the grouped results that it drives,
/// owned, in group order. A result keeps it in its section-list slot, which the grouped results'
/// devices fill for them and which a result of kind 20 has no other use for.
class RizizECompiledResult final : public dla::SectionList {
public:
    /// A result of kind 20 whose program is code object `codeObjectId`.
    static std::unique_ptr<dla::CompiledResult> Create(
        dla::BindingTable bindings, dla::MemoryMap memoryMap, uint64_t codeObjectId,
        std::vector<std::unique_ptr<dla::CompiledResult>> grouped, NodeBuilder builder,
        dla::IOOpndToTensorMap ioMap);

    /// The part of a result that the code generator built; null for any other result, also one
    /// of kind 20 read from a file.
    static RizizECompiledResult* Of(const dla::CompiledResult& result);

    NodeBuilder& GetNodeBuilder() { return mBuilder; }
    const std::vector<std::unique_ptr<dla::CompiledResult>>& GetGroupedResults() const {
        return mGrouped;
    }
    /// The grouped result that owns the memory object; fatal for another.
    dla::CompiledResult& GetCompiledResult(uint64_t objectId) const;
    /// Every input of the program has no elements in its owner's current shape.
    bool AreAllInputZeroSize(const dla::CompiledResult& result) const;

private:
    RizizECompiledResult(std::vector<std::unique_ptr<dla::CompiledResult>> grouped,
                         NodeBuilder builder);

    NodeBuilder mBuilder;
    std::vector<std::unique_ptr<dla::CompiledResult>> mGrouped;
    std::unordered_map<uint64_t, dla::CompiledResult*> mOwners;
};

}  // namespace qavren::platforms::zovsys::V1_0
