/*
 * Tests a graph in three stages: its own verification, the order of producers before readers, and
 * the agreement of operand slots with use lists. For the last, SlotIndex walks the graph once to
 * collect the slots and the tensors that they touch, and FindFault then compares them in both
 * directions. The first fault ends the test and becomes the failure's message. A module is
 * verified as a whole, after which each graph goes through the other two stages.
 */
#include "tests/support/WellFormed.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/GraphLinearizer.h"
#include "qavren/qir/print/Printing.h"

namespace qavren::test {
namespace {

using qir::Printing;

/// The operand slots of a graph's layers and the tensors that they read or that the layers make,
/// each tensor once, in the order first met.
class SlotIndex {
public:
    explicit SlotIndex(const qir::Graph& graph) {
        // Inputs are added before the layers, so the use list of an input that no layer reads is
        // examined too.
        for (const qir::Input* input : graph.GetInputs()) {
            AddTensor(input);
        }
        for (const qir::Layer& layer : graph) {
            AddLayer(layer, &layer);
        }
    }

    /// The first fault found, empty when there is none.
    std::string FindFault() const {
        // Counts how often each slot occurs in the use lists. Slots are told apart by address: in
        // add(x, x) the list of x holds two uses, and each has to be counted once.
        std::unordered_map<const qir::Use*, size_t> listed;
        for (const qir::Tensor* tensor : mTensors) {
            for (const qir::Use& use : tensor->GetUses()) {
                const auto slot = mSlots.find(&use);
                // Such a use can remain when a layer was taken out of the graph but its operand
                // was not unlinked.
                if (slot == mSlots.end()) {
                    return "a use of " + Printing::PrettyTensor(*tensor) + " by " +
                           Printing::PrettyLayer(*use.GetUser(), false) +
                           ", which is no layer of the graph";
                }
                if (use.GetDefTensor() != tensor) {
                    return "a slot of " + Printing::PrettyLayer(*slot->second.layer, false) +
                           " is in the use list of " + Printing::PrettyTensor(*tensor) +
                           " but reads another tensor";
                }
                ++listed[&use];
            }
        }
        // Follows the order of collection, since the order of the map is unspecified and the fault
        // reported first would vary with it.
        for (const qir::Use* use : mSlotOrder) {
            const Slot& slot = mSlots.at(use);
            const size_t count = listed.contains(use) ? listed.at(use) : 0;
            // A count of 0 is a slot that its tensor does not know of, so a replacement of all
            // uses would miss it; 2 is a slot linked twice.
            if (count != 1) {
                return "a slot of " + Printing::PrettyLayer(*slot.layer, false) + " appears " +
                       std::to_string(count) + " times in its tensor's use list";
            }
            // A slot inside a composite may name either its own sub-layer or the top-level
            // composite as its user. For a plain layer the two are the same.
            if (use->GetUser() != slot.layer && use->GetUser() != slot.topLevel) {
                return "a slot of " + Printing::PrettyLayer(*slot.layer, false) +
                       " names another layer as its user";
            }
        }
        return {};
    }

private:
    struct Slot {
        const qir::Layer* layer;
        const qir::Layer* topLevel;
    };

    void AddTensor(const qir::Tensor* tensor) {
        // A tensor read by several slots is kept once; a second entry would walk its use list
        // again and double the counts.
        if (mKnown.insert(tensor).second) {
            mTensors.push_back(tensor);
        }
    }

    void AddLayer(const qir::Layer& layer, const qir::Layer* topLevel) {
        // A composite contributes the slots and results of its sub-layers, at any depth, and they
        // all keep the outermost layer as topLevel.
        if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer)) {
            for (const qir::Layer& subLayer : composite->GetSubLayers()) {
                AddLayer(subLayer, topLevel);
            }
            return;
        }
        for (const qir::Use& use : layer.GetOperands()) {
            mSlots.emplace(&use, Slot{&layer, topLevel});
            mSlotOrder.push_back(&use);
            // Reaches tensors that no layer makes, such as constants, so their use lists are
            // compared as well.
            AddTensor(use.GetDefTensor());
        }
        for (const qir::OpResult& result : layer.GetResults()) {
            // Adds results that nobody reads, whose use lists must not hold a foreign use either.
            AddTensor(&result);
        }
    }

    std::unordered_map<const qir::Use*, Slot> mSlots;
    std::vector<const qir::Use*> mSlotOrder;
    std::unordered_set<const qir::Tensor*> mKnown;
    std::vector<const qir::Tensor*> mTensors;
};

/// The checks of IsWellFormed after verification.
::testing::AssertionResult IsOrderedAndLinked(const qir::Graph& graph) {
    if (!qir::pass::DefUseOrderChecker::Verify(graph)) {
        return ::testing::AssertionFailure() << "a layer comes before a producer of its operands";
    }
    const std::string fault = SlotIndex(graph).FindFault();
    if (!fault.empty()) {
        return ::testing::AssertionFailure() << fault;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult IsWellFormed(const qir::Graph& graph) {
    if (!graph.Verify()) {
        return ::testing::AssertionFailure() << "the graph does not verify";
    }
    return IsOrderedAndLinked(graph);
}

::testing::AssertionResult IsWellFormed(const qir::Module& module) {
    if (!module.Verify()) {
        return ::testing::AssertionFailure() << "the module does not verify";
    }
    size_t position = 0;
    for (const qir::Graph& graph : module.GetGraphs()) {
        ::testing::AssertionResult result = IsOrderedAndLinked(graph);
        // The result is wrapped in a new failure to put the graph's position, counted from 0,
        // before its message.
        if (!result) {
            return ::testing::AssertionFailure()
                   << "graph " << position << ": " << result.message();
        }
        ++position;
    }
    return ::testing::AssertionSuccess();
}

void ExpectWellFormed(const qir::Module& module) {
    // A failed expectation does not stop the test, so the code after the call still runs.
    EXPECT_TRUE(IsWellFormed(module));
}

}  // namespace qavren::test
