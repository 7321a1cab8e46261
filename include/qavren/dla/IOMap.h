#pragma once

// Where the tensors at the borders of compiled results are found again: per result, IO keys to
// the result's objects; per graph, frontend indexes to the records of all its results.
//
// An IO key with bit 63 clear is the index of a frontend input or output; with bit 63 set it is
// a link between two compiled results of one graph.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "qavren/common/ArrayRef.h"

namespace freezer {
template <typename T>
struct Reflection;
}

namespace qavren::qir {
class Graph;
class Tensor;
}  // namespace qavren::qir

namespace qavren::dla {

inline constexpr uint64_t kInterSubgraphKey = uint64_t{1} << 63;

inline constexpr bool IsFrontendKey(uint64_t key) {
    return (key & kInterSubgraphKey) == 0;
}

/// One IO record: an object of a compiled result.
struct IOTensorInfo {
    static constexpr uint32_t kNoCompiledResult = 0xFFFFFFFF;
    /// The IR tensor had no uses.
    static constexpr uint32_t kUnused = uint32_t{1} << 31;

    bool IsUnused() const { return (mAttrs & kUnused) != 0; }

    bool operator==(const IOTensorInfo&) const = default;

    /// The object id in the owning result's memory map, the id of the IR tensor.
    uint64_t mId = 0;
    /// The owning result's index in its graph.
    uint32_t mCompiledResultIdx = kNoCompiledResult;
    uint32_t mAttrs = 0;
};

/// The IO keys of one compiled result and the records of its objects. A key holds each object id
/// at most once.
class IOOpndToTensorMap {
public:
    using MapType = std::unordered_map<uint64_t, std::vector<IOTensorInfo>>;

    IOOpndToTensorMap() = default;
    /// The graph's inputs in input order, then the tensors that its output layers consume.
    explicit IOOpndToTensorMap(const qir::Graph& graph);
    IOOpndToTensorMap(IOOpndToTensorMap&&) = default;
    IOOpndToTensorMap& operator=(IOOpndToTensorMap&&) = default;

    /// Adds a record of the object under the key, on the input side when `kIsInput`.
    template <bool kIsInput>
    void AddMapping(uint64_t key, uint64_t id, bool unused);
    template <bool kIsInput>
    void AddMapping(uint64_t key, const qir::Tensor& tensor);

    /// Gives every record of both sides the owning result's index.
    void SetCompiledResultIdx(uint32_t index);

    /// The records of an output key; empty for a key that the map lacks.
    ArrayRef<IOTensorInfo> GetTensorInfos(uint64_t key) const;

    const MapType& GetInputMap() const { return mInputMap; }
    const MapType& GetOutputMap() const { return mOutputMap; }
    /// For the passes that re-key links where they insert conversions.
    MapType& GetInputMap() { return mInputMap; }
    MapType& GetOutputMap() { return mOutputMap; }

private:
    friend struct freezer::Reflection<IOOpndToTensorMap>;

    MapType mInputMap;
    MapType mOutputMap;
};

/// The IO records of one compiled graph by frontend index, gathered from all its results. The
/// first record of a slot describes the frontend tensor.
class GraphIOMap {
public:
    struct MapType {
        /// Slot i, after growing the slots to i + 1 when there are fewer.
        std::vector<IOTensorInfo>& operator[](uint64_t index);

        /// There is no slot i, it is empty, or its first record is unused.
        bool IsUnused(uint64_t index) const;

        std::vector<std::vector<IOTensorInfo>> mData;
    };

    GraphIOMap() = default;
    GraphIOMap(GraphIOMap&&) = default;
    GraphIOMap& operator=(GraphIOMap&&) = default;

    /// Appends the records of every frontend key of the result, inputs and then outputs, to the
    /// slot of that key; used records go ahead of the slot's unused ones.
    void CollectFrontendIOTensors(const IOOpndToTensorMap& ioMap);

    /// Removes every record that names a compiled result, keeping the unused marks of slots that
    /// no result reads.
    void ClearExceptUseless();

    MapType& GetInputMap() { return mInputMap; }
    const MapType& GetInputMap() const { return mInputMap; }
    MapType& GetOutputMap() { return mOutputMap; }
    const MapType& GetOutputMap() const { return mOutputMap; }

private:
    friend struct freezer::Reflection<GraphIOMap>;

    MapType mInputMap;
    MapType mOutputMap;
};

}  // namespace qavren::dla
