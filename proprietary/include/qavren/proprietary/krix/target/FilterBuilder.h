#pragma once

// New constant filters sampled from an existing one: every k-th tap from an offset in H and W,
// framed by zero-point padding and optionally widened to more channels. The direct transposed
// convolution builds its per-phase filters this way.

#include <cstdint>
#include <memory>

#include "qavren/common/Geometry.h"
#include "qavren/proprietary/krix/info/HardwareData.h"

namespace qavren::qir {
class Constant;
class Context;
}  // namespace qavren::qir

namespace qavren::krix::V1_X {

/// What the builder takes from the source and how it places it. The context and the source
/// outlive the builder.
class FilterBuilderImplBase {
public:
    FilterBuilderImplBase(const qir::Context& context, const qir::Constant& source);
    virtual ~FilterBuilderImplBase() = default;

    /// A new constant in the context, with the source's data type and quantisation.
    virtual qir::Constant* Build() = 0;
    virtual void SetChannelSize(uint64_t channels) { mChannelSize = channels; }
    virtual void SetInputOffset(NNSize offset) { mInputOffset = offset; }
    virtual void SetInputStride(NNSize stride) { mInputStride = stride; }
    virtual void SetOutputPadding(NNPadding padding) { mOutputPadding = padding; }

protected:
    const qir::Context& mContext;
    const qir::Constant& mSource;
    uint64_t mChannelSize;
    NNSize mInputOffset{0, 0};
    NNSize mInputStride{1, 1};
    NNPadding mOutputPadding{};
};

/// The builder for elements of type Source, which it copies without conversion.
template <typename Source, typename Hardware, hardware::Data kData, bool kQuantised>
class FilterBuilderImpl : public FilterBuilderImplBase {
public:
    using FilterBuilderImplBase::FilterBuilderImplBase;

    qir::Constant* Build() override;

    /// The dispatchee of TypeDispatch: a new builder of this element type.
    static std::unique_ptr<FilterBuilderImplBase> Run(const qir::Context& context,
                                                      const qir::Constant& source) {
        return std::make_unique<FilterBuilderImpl>(context, source);
    }
};

/// Chooses the implementation by the source's element type; fatal for a type the accelerator
/// does not compute in. Setters return the builder, so that calls chain.
class FilterBuilder {
public:
    FilterBuilder(const qir::Context& context, const qir::Constant& source);
    virtual ~FilterBuilder() = default;

    virtual qir::Constant* Build() { return mImpl->Build(); }
    virtual FilterBuilder& SetChannelSize(uint64_t channels);
    virtual FilterBuilder& SetInputOffset(NNSize offset);
    virtual FilterBuilder& SetInputStride(NNSize stride);
    virtual FilterBuilder& SetOutputPadding(NNPadding padding);

private:
    std::unique_ptr<FilterBuilderImplBase> mImpl;
};

}  // namespace qavren::krix::V1_X
