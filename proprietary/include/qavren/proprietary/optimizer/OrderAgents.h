#pragma once

// The agents that build supernodes exactly as a user-specific order of the graph says: Config
// between given layers, DC (direct couple) in H and W only, Slice and Split over the whole
// graph. An order is outside input: one that names no layer, leaves an output of a supernode
// uncut, cuts an output into pieces that do not make it up, or cuts where the layers cannot be
// cut, is refused with the agent's message, and the agent adds nothing more.

#include <cstdint>
#include <string_view>

#include "qavren/proprietary/optimizer/Agent.h"
#include "qavren/proprietary/optimizer/TileCountAgents.h"
#include "qavren/proprietary/optimizer/UserSpecificOrders.h"

namespace qavren::qir::pass::graphite {

/// The run shape that Config, Slice and Split share: refuse when only the default hints are to
/// be generated, load the order, build from it.
class OrderAgent : public Agent {
public:
    bool Run() final;

protected:
    /// `name` is the agent's in its messages, such as "ConfigAgent"; `what` the word that its
    /// refusal message ends with.
    OrderAgent(GQOContext& context, std::string_view name, std::string_view what)
        : Agent(context), mName(name), mWhat(what) {}

    /// Finds the graph's order of the agent's kind.
    virtual bool LoadConfig() = 0;
    /// Adds the supernodes that the order asks for; false for an order that cannot be followed.
    virtual bool Build() = 0;

private:
    std::string_view mName;
    std::string_view mWhat;
};

/// "Config": supernodes between given front and back layers, with given extents per output.
class ConfigAgent : public OrderAgent {
public:
    explicit ConfigAgent(GQOContext& context) : OrderAgent(context, "ConfigAgent", "Supernodes") {}

    bool LoadConfig() override;
    bool CreateSupernodes();
    /// Some extent list has more than one entry.
    static bool IsTilingRequired(const ConfigAgentUSO::OutTileConfig& config);
    /// The configuration cuts some output.
    bool ValidateSNConfig(const ConfigAgentUSO::SNConfig& config) const;
    /// The extents make up the producer's first result in every dimension.
    bool ValidateOutTileConfig(const ConfigAgentUSO::OutTileConfig& config,
                               const Layer& producer) const;
    /// Cuts the layer's first result into the tiles of the four extent lists.
    void FillOutTiles(const Layer& layer, const USOSizes& sizes) const;

protected:
    bool Build() override { return CreateSupernodes(); }

private:
    ConfigAgentUSO* mUSO = nullptr;
};

/// "DC": direct-couple supernodes cut in H and W as the order says, then the tile-count search
/// over the layers that the order leaves out. It acts only when the option "direct-couple" is
/// given, which no option table declares.
class DCAgent : public NDFAgent {
public:
    using NDFAgent::NDFAgent;

    bool Run() override;

    /// The first layer whose location id is `id`; null for none.
    Layer* FindQIR(int64_t id) const;
    /// Every front and back exists and no two configurations share an id.
    bool VerifyUSO() const;
    /// Adds the order's supernodes; false at the first that cannot be built.
    bool ProcessUSO();
    /// Cuts the layer's first result by the configuration's H and W extents.
    void FillOutTiles(const Layer& layer, const DCAgentUSO::OutTileConfig& config) const;
    /// The layer is a member of a supernode already in the context.
    bool IsFused(const Layer& layer) const;
    /// As the search's, but every layer of the run must pass, output layers too, and the run
    /// stops at the first layer that is fused already.
    uint32_t GetTileableDepth(LayerList::iterator start, TileableSet& tileable) override;

private:
    DCAgentUSO* mDCUSO = nullptr;
};

/// "Slice": the whole graph as one supernode, each graph output cut to one given slice.
class SliceAgent : public OrderAgent {
public:
    explicit SliceAgent(GQOContext& context) : OrderAgent(context, "SliceAgent", "Supernode") {}

    bool LoadConfig() override;
    bool CreateSupernode();
    /// Gives the matrix the configuration's one tile.
    static void FillOutSliceTile(TTileMatrix& matrix, const SliceAgentUSO::OutTileConfig& config);
    /// The slice holds elements and lies inside the tensor.
    static bool ValidateConfig(const SliceAgentUSO::OutTileConfig& config, const Tensor& tensor);

protected:
    bool Build() override { return CreateSupernode(); }

private:
    SliceAgentUSO* mUSO = nullptr;
};

/// "Split": the whole graph as one supernode, each graph output cut by given extents, or into
/// near-equal pieces by given counts.
class SplitAgent : public OrderAgent {
public:
    explicit SplitAgent(GQOContext& context) : OrderAgent(context, "SplitAgent", "Supernode") {}

    /// Expands the order's counts into extents first.
    bool LoadConfig() override;
    bool CreateSupernode();
    static bool IsTilingRequired(const SplitAgentUSO::OutTileConfig& config);
    /// The extents make up the tensor in every dimension.
    static bool ValidateConfig(const SplitAgentUSO::OutTileConfig& config, const Tensor& tensor);
    void FillOutTiles(const Layer& layer, const USOSizes& sizes) const;

protected:
    bool Build() override { return CreateSupernode(); }

private:
    SplitAgentUSO* mUSO = nullptr;
};

}  // namespace qavren::qir::pass::graphite
