#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "qavren/qir/Context.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::test {

/// How to build a valid layer of every kind: operands of fitting shapes and, for control flow,
/// the graphs it calls. Every layer made reads tensors of the catalog's own context.
class LayerCatalog {
public:
    struct Entry {
        qir::Layer::Kind kind;
        /// The family base whose visit a member's visit falls back to, or "Layer".
        std::string_view family;
        size_t operandCount;
        size_t resultCount;
    };

    LayerCatalog();

    /// One entry per kind, in the order of the kind numbers.
    static const std::vector<Entry>& Entries();

    /// A new layer of `kind` in no list.
    qir::Layer* Make(qir::Layer::Kind kind);

    const qir::Context& GetContext() const { return mContext; }
    qir::Module& GetModule() { return *mModule; }

    /// A Float32 tensor of extents [1, 4, 4, 8].
    qir::Tensor* Input() const { return mInput; }
    /// An Int32 constant of four elements.
    qir::Constant* IntConstant() const { return mInts; }
    /// A Float32 constant filter of extents [8, 3, 3, 2].
    qir::Constant* Filter() const { return mFilter; }
    /// A Float32 constant of eight elements.
    qir::Constant* Bias() const { return mBias; }
    qir::Graph* Branch(size_t index) const { return mBranches[index]; }

    /// The shape of most results: Float32 [1, 4, 4, 8].
    static qir::Shape ResultShape();

private:
    qir::Context mContext;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> mModule;
    qir::Graph* mBranches[2];
    qir::Tensor* mInput;
    qir::Constant* mInts;
    qir::Constant* mFilter;
    qir::Constant* mBias;
};

}  // namespace qavren::test
