#pragma once

// Tile propagation: from the output tiles that an agent chose for a supernode, the tiles of
// every tensor inside it, back to front, with the padding each tile's window sees.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "qavren/qir/Context.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Visitor.h"

namespace qavren::qir::pass::graphite {

class GQOContext;
class TSupernode;
class TTileMatrix;

class Tiler {
public:
    virtual ~Tiler();

    /// Writes the operand tiles of the layer from its output tiles.
    virtual void Tile(const Layer& layer) = 0;
    /// Propagates the whole supernode. The output matrix of every member that defines one of
    /// its outputs must be filled.
    virtual void Tile(const TSupernode& supernode) = 0;
    virtual bool IsTileable(const Layer& layer, const Dimensions::Index& dim) = 0;
    virtual bool IsTileable(const TSupernode& supernode, const Dimensions::Index& dim) = 0;
    virtual uint32_t GetTileStep(const Layer& layer, const Dimensions::Index& dim) = 0;

    /// "Basic" gives the basic tiler; any other name is fatal.
    static std::unique_ptr<Tiler> Create(std::string_view name, GQOContext& context);
};

class BasicTiler final : public Tiler {
public:
    explicit BasicTiler(GQOContext& context) : mContext(&context) {}

    void Tile(const Layer& layer) override;
    void Tile(const TSupernode& supernode) override;
    /// False above C.
    bool IsTileable(const Layer& layer, const Dimensions::Index& dim) override;
    /// Never along C; along N, H and W when every member is.
    bool IsTileable(const TSupernode& supernode, const Dimensions::Index& dim) override;
    /// 0 above C.
    uint32_t GetTileStep(const Layer& layer, const Dimensions::Index& dim) override;

    /// Settles the layer's output tiles from what its members read and, for a producer of the
    /// supernode, what the agent set.
    void InitOutTile(const Layer& layer, const TSupernode& supernode);
    void CollectTileMatrixFromUser(const Layer& layer, const TSupernode& supernode,
                                   std::vector<TTileMatrix*>& matrices);
    /// The union of `matrices` tile by tile, the first one's counts, into `target`.
    void UnionAllAndCopy(TTileMatrix* target, const std::vector<TTileMatrix*>& matrices);

private:
    const Context& GetIRContext() const;

    GQOContext* mContext;
};

std::unique_ptr<Tiler> CreateTilerBasic(GQOContext& context);

/// Writes the operand tiles of one layer from its output tiles, by the propagation rule of its
/// kind. Fatal for a kind without one.
class PropagateTiler : public Visitor {
public:
    explicit PropagateTiler(const Context& context) : mContext(context) {}

    void VisitLayer(const Layer& layer) override;

private:
    const Context& mContext;
};

/// Finds the input tile matrix of the visited layer that reads the producer's result. Fatal for
/// a kind without a rule.
class InputVisitor : public Visitor {
public:
    InputVisitor(const Context& context, const Layer& producer)
        : mContext(context), mProducer(producer) {}

    /// Null until a layer is visited, and for one that reads nothing of the producer.
    TTileMatrix* GetResult() const { return mResult; }

    void VisitLayer(const Layer& layer) override;

private:
    const Context& mContext;
    const Layer& mProducer;
    TTileMatrix* mResult = nullptr;
};

}  // namespace qavren::qir::pass::graphite
