#pragma once

// A graph to optimise, compile options for KRIX 3.0 made from option words, and a run context
// whose turn has begun: every layer has its tile record.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cxxopts.hpp>

#include "qavren/common/Options.h"
#include "qavren/proprietary/optimizer/Engine.h"
#include "qavren/proprietary/optimizer/GQOContext.h"
#include "qavren/proprietary/optimizer/GQOPass.h"
#include "qavren/proprietary/optimizer/Meta.h"
#include "qavren/proprietary/optimizer/Supernode.h"
#include "qavren/proprietary/optimizer/Tiles.h"
#include "qavren/proprietary/optimizer/UserSpecificOrders.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::qir::pass::graphite {

class OptimizerFixture {
public:
    /// Options from `words`, after the program name, with KRIX 3.0 as the target.
    void SetOptions(std::vector<const char*> words) {
        words.insert(words.begin(), "qavren");
        result.emplace(Options::Parse(words));
        options = compiler::CompilerOptions(&*result);
        options.targets = {compiler::TargetId::KRIX_3_0};
    }

    /// Gives every layer its tile record and the run context the graph, as a turn does.
    void BeginTurn() {
        for (Layer& layer : graph) {
            GQOPass::CreateLayerTinfo(context, layer);
        }
        run.Clear();
        run.SetGraph(&graph);
    }

    /// The next layers are named `id` in orders.
    void Name(uint32_t id) { builder.SetLocation(id, "layer"); }

    /// A 3 x 3 convolution to `outChannels` with padding 1 and stride 1.
    Layer* Convolution(Tensor* input, uint32_t outChannels) {
        const Dimensions& in = input->GetShape().GetDimensions();
        const Shape filter(DataType::Float32, {outChannels, 3, 3, in[Dimensions::C]});
        const Shape result(DataType::Float32,
                           {in[Dimensions::N], in[Dimensions::H], in[Dimensions::W], outChannels});
        return builder.CreateConv2D(result, input, Constant::Create(context, filter, 0.125f),
                                    nullptr, {1, 1}, {1, 1, 1, 1}, {1, 1});
    }

    Layer* ReLU(Tensor* input) { return builder.CreateReLU(input->GetShape(), input); }

    TTileMatrix& OutTiles(const Layer& layer) { return *GetTileInfo(context, layer)->OutTileAt(0); }

    /// Attaches a collection with `order` to the graph.
    template <typename T>
    T& AddOrder() {
        if (orders == nullptr) {
            orders = USOs::Create(context);
            Meta::SetAttr<Meta::Kind::UserSpecificOrders>(context, graph, orders);
        }
        auto* const order = static_cast<T*>(USO::Create(context, OrderName<T>()));
        orders->SetUSO(order);
        return *order;
    }

    const Context context;
    std::unique_ptr<Module, ModuleDeleter> module = Module::Create(context);
    Graph& graph = *module->CreateGraph();
    LayerBuilder builder{graph};
    std::optional<cxxopts::ParseResult> result;
    compiler::CompilerOptions options;
    GQOContext run{options};
    USOs* orders = nullptr;

private:
    template <typename T>
    static const char* OrderName() {
        switch (T::kKind) {
            case USO::Kind::ConfigAgent:
                return "ConfigAgent";
            case USO::Kind::DCAgent:
                return "DCAgent";
            case USO::Kind::NDFAgent:
                return "NDFAgent";
            case USO::Kind::SMPAgent:
                return "SMPAgent";
            case USO::Kind::SplitAgent:
                return "SplitAgent";
            case USO::Kind::SliceAgent:
                return "SliceAgent";
        }
        return "";
    }
};

/// A latency from the number of members of a supernode and of the tiles of its last member.
using Latency = std::function<uint64_t(size_t members, uint64_t tiles)>;

/// A cost model of a scripted latency, one layer to a command; it records the tile counts it was
/// asked about.
class ScriptedEngine : public Engine {
public:
    ScriptedEngine(GQOContext& context, Latency latency)
        : mContext(context), mLatency(std::move(latency)) {}

    TMetrics Process(TSupernode& supernode) override {
        const uint64_t tiles = GetTileInfo(mContext.GetIRContext(), *supernode.GetBack())
                                   ->OutTileAt(0)
                                   ->GetTileCount();
        asked.push_back(tiles);
        TMetrics metrics(30);
        metrics[kLatency] = mLatency(supernode.GetLayers().size(), tiles);
        return metrics;
    }
    const TMetrics* GetMetrics(uint64_t) const override { return nullptr; }
    bool CheckCompilable(const LayerList&) override { return true; }
    bool CheckCompilable(const TSupernode&) override { return true; }
    uint32_t GetFusedLength(const Layer&) override { return 1; }

    std::vector<uint64_t> asked;

private:
    GQOContext& mContext;
    Latency mLatency;
};

class LatencyReward : public Reward {
public:
    LatencyReward() : Reward(RewardCategory::Latency) {}
    reward_type ScoreLatency(const TMetrics& metrics) const override { return metrics[kLatency]; }
};

}  // namespace qavren::qir::pass::graphite
