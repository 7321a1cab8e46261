#pragma once

// The legacy agent that takes its supernodes from the user: it flattens the tile network into
// one list, writes the position of every node to "tn.log", reads the configured supernodes from
// "gqoConfig.json" and builds them with their tiles. Both files lie in the working directory.

#include <cstdint>
#include <string>
#include <vector>

#include "qavren/proprietary/optimizer/legacy/Agent.h"

namespace qavren::qir::pass::graphite_legacy {

/// One configured supernode: the positions of its feeding node, its first and its last node in
/// the flattened list, and the tile extents along W, H and C.
struct SNConfig {
    uint32_t mHead = 0;
    uint32_t mNeck = 0;
    uint32_t mTail = 0;
    std::vector<uint32_t> mWTiles;
    std::vector<uint32_t> mHTiles;
    std::vector<uint32_t> mCTiles;
};

class ConfigAgent final : public Agent {
public:
    using Agent::Agent;

    /// Does nothing: the operations below are the caller's to run, in their order.
    bool Run() override { return true; }

    /// Replaces every module of the top-level list by its inner nodes, in graph order.
    void FlattenTGraph();
    /// Writes the index of the top-level list; false when the file cannot be written.
    bool EmitIndex() const;
    /// Reads the configurations; false when the file is missing or malformed.
    bool HeatConfig();
    /// Builds the configured supernodes in order; false at the first record whose positions,
    /// extents or nodes do not describe a supernode that may be cut so. Supernodes built for
    /// earlier records stay.
    bool CreateSupernodes();

    const std::vector<SNConfig>& GetConfigurations() const { return mConfigurations; }

private:
    std::vector<SNConfig> mConfigurations;
    std::string mIndexFile = "tn.log";
    std::string mConfigFile = "gqoConfig.json";
};

}  // namespace qavren::qir::pass::graphite_legacy
