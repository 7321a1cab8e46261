#pragma once

// A supernode: a run of consecutive layers of one list that the optimizer executes tile by tile,
// with its boundary: the operand slots that read from outside it and the results read outside it.

#include <cstddef>
#include <iterator>
#include <unordered_set>
#include <vector>

#include "qavren/qir/Context.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/Use.h"

namespace qavren::qir::pass::graphite {

/// Walks one boundary vector of a supernode and stops only at the positions that Traits accepts;
/// dereferencing yields what Traits makes of the element there.
template <typename Traits>
class CondIterator {
public:
    using Element = typename Traits::Element;
    using iterator_category = std::forward_iterator_tag;
    using value_type = decltype(Traits::Yield(std::declval<Element>()));
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    CondIterator() = default;
    /// Moves to the first valid position from `position` on.
    CondIterator(const Element* position, const Element* end) : mPosition(position), mEnd(end) {
        SkipInvalid();
    }

    value_type operator*() const { return Traits::Yield(*mPosition); }

    /// The element at the current position.
    Element GetElement() const { return *mPosition; }

    /// Advances to the next valid position or the end.
    CondIterator& StepForward() {
        ++mPosition;
        SkipInvalid();
        return *this;
    }
    CondIterator& operator++() { return StepForward(); }

    bool operator==(const CondIterator& other) const { return mPosition == other.mPosition; }

private:
    void SkipInvalid() {
        while (mPosition != mEnd && !Traits::IsValid(*mPosition)) {
            ++mPosition;
        }
    }

    const Element* mPosition = nullptr;
    const Element* mEnd = nullptr;
};

/// The valid positions of one boundary vector, for range-based loops.
template <typename Traits>
class BoundaryRange {
public:
    using Element = typename Traits::Element;

    explicit BoundaryRange(const std::vector<Element>& elements)
        : mBegin(elements.data()), mEnd(elements.data() + elements.size()) {}

    CondIterator<Traits> begin() const { return {mBegin, mEnd}; }
    CondIterator<Traits> end() const { return {mEnd, mEnd}; }

private:
    const Element* mBegin;
    const Element* mEnd;
};

/// Input positions read a graph input or a layer's result; constants, variables and auxiliary
/// tensors are not inputs of the data flow.
struct InputTraits {
    using Element = Use*;
    static bool IsValid(const Use* use) {
        const Tensor::Kind kind = use->GetDefTensor()->GetKind();
        return kind == Tensor::Kind::Input || kind == Tensor::Kind::OpResult;
    }
    static Tensor* Yield(const Use* use) { return use->GetDefTensor(); }
};

/// The member layers that read the inputs.
struct ConsumerTraits : InputTraits {
    static Layer* Yield(const Use* use) { return use->GetUser(); }
};

struct OutputTraits {
    using Element = OpResult*;
    static bool IsValid(const OpResult*) { return true; }
    static OpResult* Yield(OpResult* result) { return result; }
};

/// The member layers that define the outputs.
struct ProducerTraits : OutputTraits {
    static Layer* Yield(const OpResult* result) { return result->GetOwner(); }
};

using InputIterator = CondIterator<InputTraits>;
using ConsumerIterator = CondIterator<ConsumerTraits>;
using OutputIterator = CondIterator<OutputTraits>;
using ProducerIterator = CondIterator<ProducerTraits>;

class TSupernode {
public:
    /// The layers from `front` up to and including `back`, except output layers, in the
    /// context's arena, with its boundary found. Null when either is null, when they lie in
    /// different lists, when `back` comes before `front` or when the range holds output layers
    /// only. Destroy releases it; one left behind is released when the context dies.
    static TSupernode* Create(const Context& context, Layer* front, Layer* back);

    /// Releases the supernode's vectors. Null does nothing.
    static void Destroy(TSupernode* supernode);

    explicit TSupernode(const Context& context) : mArena(&context) {}
    TSupernode(const TSupernode&) = delete;
    TSupernode& operator=(const TSupernode&) = delete;

    /// Finds the boundary: FindOperandsAndResults.
    void Initialize() { FindOperandsAndResults(); }

    /// For each member in order, its operand slots whose tensor no member defines, then its
    /// results that some layer outside uses.
    void FindOperandsAndResults();

    const Context& GetContext() const { return *mArena; }

    /// The members in list order; the first is the front, the last the back.
    const std::vector<Layer*>& GetLayers() const { return mLayers; }
    Layer* GetFront() const { return mLayers.front(); }
    Layer* GetBack() const { return mLayers.back(); }

    /// Every operand slot read from outside, constants included; a tensor read by two slots is
    /// listed twice.
    const std::vector<Use*>& GetInputs() const { return mInputs; }
    /// Every member result that a layer outside reads.
    const std::vector<OpResult*>& GetOutputs() const { return mOutputs; }

    BoundaryRange<InputTraits> Inputs() const { return BoundaryRange<InputTraits>(mInputs); }
    BoundaryRange<ConsumerTraits> Consumers() const {
        return BoundaryRange<ConsumerTraits>(mInputs);
    }
    BoundaryRange<OutputTraits> Outputs() const { return BoundaryRange<OutputTraits>(mOutputs); }
    BoundaryRange<ProducerTraits> Producers() const {
        return BoundaryRange<ProducerTraits>(mOutputs);
    }

    /// The slot's tensor is the result of a member.
    bool IsInnerDefined(const Use& use) const;
    /// Some user of the tensor is no member.
    bool IsOuterUsed(const Tensor& tensor) const;
    /// Some user of the tensor is a member.
    bool IsInnerUsed(const Tensor& tensor) const;
    bool HasLayer(const Layer& layer) const { return mMembers.contains(&layer); }
    /// One of the outputs is a result of the layer.
    bool HasProducer(const Layer& layer) const;
    /// Exactly one valid input position and exactly one output.
    bool IsSISO() const;

private:
    const Context* mArena;
    std::vector<Layer*> mLayers;
    std::vector<Use*> mInputs;
    std::vector<OpResult*> mOutputs;
    /// The members, for lookups only.
    std::unordered_set<const Layer*> mMembers;
};

}  // namespace qavren::qir::pass::graphite
