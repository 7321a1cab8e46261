#pragma once

// Hand-built networks for the test device: each step is one compiled result running one
// instruction over tensors of kElements floats, and the expected values come from evaluating the
// steps directly.

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "qavren/dla/CompiledNetwork.h"
#include "tests/runtime/TestDevice.h"

namespace qavren::test {

class TestNetwork {
public:
    using Kind = compiler::TargetId::Kind;
    using Values = std::vector<float>;

    static constexpr uint32_t kElements = 8;
    static constexpr uint64_t kBytes = kElements * sizeof(float);
    /// The one constant tensor: 0.5, 1.5, 2.5, ...
    static constexpr uint64_t kConstant = 900;
    static constexpr uint64_t kCodeObject = 1000;

    struct Step {
        Kind kind;
        Instruction::Op op;
        uint64_t a;
        uint64_t b;
        uint64_t out;
        /// Milliseconds the step pauses first.
        uint32_t sleep = 0;
    };

    /// Tensor ids 1 .. inputCount are the frontend inputs, in order.
    explicit TestNetwork(uint32_t inputCount) : mInputCount(inputCount) {
        for (uint32_t i = 0; i < kElements; ++i) {
            mConstant.push_back(0.5f + static_cast<float>(i));
        }
    }

    void AddStep(const Step& step) { mSteps.push_back(step); }
    /// The tensor becomes the next frontend output.
    void AddOutput(uint64_t tensor) { mOutputs.push_back(tensor); }

    /// A seeded random graph of steps over both test kinds, reading inputs, earlier results and
    /// the constant; every result that nobody reads is an output.
    static TestNetwork Random(uint32_t seed) {
        std::mt19937 random(seed);
        TestNetwork network(2);
        const uint32_t stepCount = 3 + random() % 6;
        std::vector<uint64_t> available = {1, 2, kConstant};
        std::set<uint64_t> unread;
        for (uint32_t i = 0; i < stepCount; ++i) {
            const uint64_t a = available[random() % available.size()];
            const uint64_t b = available[random() % available.size()];
            const uint64_t out = 100 + i;
            const Kind kind = random() % 2 ? TestDevice::kKindA : TestDevice::kKindB;
            const auto op = random() % 4 ? Instruction::kAdd : Instruction::kCopy;
            network.AddStep({kind, op, a, b, out});
            unread.erase(a);
            unread.erase(b);
            unread.insert(out);
            available.push_back(out);
        }
        for (const uint64_t tensor : unread) {
            network.AddOutput(tensor);
        }
        return network;
    }

    uint32_t GetInputCount() const { return mInputCount; }
    size_t GetOutputCount() const { return mOutputs.size(); }

    /// Input i holds i + 1 + k / 4 at element k.
    Values Input(uint32_t index) const {
        Values values;
        for (uint32_t k = 0; k < kElements; ++k) {
            values.push_back(static_cast<float>(index + 1) + static_cast<float>(k) / 4);
        }
        return values;
    }

    /// Every output, by evaluating the steps in order.
    std::vector<Values> Expected() const {
        std::map<uint64_t, Values> tensors = {{kConstant, mConstant}};
        for (uint32_t i = 0; i < mInputCount; ++i) {
            tensors[i + 1] = Input(i);
        }
        for (const Step& step : mSteps) {
            Values out = tensors.at(step.a);
            if (step.op == Instruction::kAdd) {
                for (uint32_t k = 0; k < kElements; ++k) {
                    out[k] += tensors.at(step.b)[k];
                }
            }
            tensors[step.out] = out;
        }
        std::vector<Values> outputs;
        for (const uint64_t tensor : mOutputs) {
            outputs.push_back(tensors.at(tensor));
        }
        return outputs;
    }

    std::unique_ptr<dla::CompiledNetwork> Build();
    /// The steps as one compiled graph, with the inputs that no step reads marked unused.
    std::unique_ptr<dla::CompiledGraph> BuildGraph();

private:
    bool IsInput(uint64_t tensor) const { return tensor >= 1 && tensor <= mInputCount; }
    std::unique_ptr<dla::CompiledResult> BuildStep(uint32_t index);

    uint32_t mInputCount;
    std::vector<Step> mSteps;
    std::vector<uint64_t> mOutputs;
    Values mConstant;
    /// The bytes of each step's program, which its static data points into.
    std::vector<std::unique_ptr<std::vector<Instruction>>> mPrograms;
};

}  // namespace qavren::test
