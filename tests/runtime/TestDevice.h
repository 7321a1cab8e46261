#pragma once

// A device of the tests that really computes: the code object of each of its results is a program
// of element-wise float instructions whose operand fields the binding table patches with the
// addresses of their objects.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "qavren/runtime/Device.h"
#include "qavren/runtime/DeviceOptions.h"
#include "qavren/runtime/DeviceRegistry.h"
#include "qavren/runtime/Executor.h"
#include "qavren/runtime/HostDeviceMemoryManager.h"

namespace qavren::test {

/// One instruction: out[i] = a[i] + b[i], out[i] = a[i], or a pause of `count` milliseconds.
struct Instruction {
    enum Op : uint32_t { kAdd = 1, kCopy = 2, kSleep = 3 };

    uint32_t op;
    uint32_t count;
    uint64_t a;
    uint64_t b;
    uint64_t out;
};

static_assert(sizeof(Instruction) == 32);

/// Executes left before an Execute fails; negative never fails. Any thread may count it down.
inline std::atomic<int> gExecutesUntilFailure{-1};

class TestDevice : public DeviceBase<Device, HostDeviceMemoryManager> {
public:
    using DeviceBase::DeviceBase;

    std::optional<std::string> IsCompiledResultIncompatible(
        const dla::CompiledResult& result) const override {
        if (result.GetCodeInfoTable().size() != 1) {
            return "it has no program";
        }
        return std::nullopt;
    }

    bool Execute(dla::CompiledResult& result, const InferenceOptions&,
                 SubgraphQoSInfo* qos) override {
        if (gExecutesUntilFailure.fetch_sub(1) == 0) {
            return false;
        }
        const auto* code =
            static_cast<const uint8_t*>(result.GetCodeBuffer(GetDeviceMemoryManager(), 0));
        const uint64_t count = result.GetCodeBufferSize(0) / sizeof(Instruction);
        for (uint64_t index = 0; index < count; ++index) {
            Instruction instruction;
            std::memcpy(&instruction, code + index * sizeof(Instruction), sizeof(instruction));
            Run(instruction);
        }
        if (qos != nullptr) {
            qos->SetExecTime(count);
        }
        return true;
    }

    void PreprocessInput(DeviceMemoryManagerBuffer buffer, const void* data, uint64_t size,
                         const qir::BasicShape& shape) override {
        PreprocessInputNoConversion(buffer, data, size, shape);
    }

    void PostprocessOutput(void* data, uint64_t size, DeviceMemoryManagerBuffer buffer,
                           const qir::BasicShape& shape) override {
        PostprocessOutputNoConversion(data, size, buffer, shape);
    }

    StaticString GetName() override { return "qavren::test::TestDevice"; }

    /// Registers the device for the two kinds that the tests use, once.
    static void Register() {
        static const bool kRegistered = [] {
            for (const auto kind : {kKindA, kKindB}) {
                platforms::DeviceRegistry::Get().Register(kind, [](Executor& executor) {
                    return std::make_unique<TestDevice>(executor.GetDeviceOptions());
                });
            }
            return true;
        }();
        (void)kRegistered;
    }

    /// Kinds that no device of the library serves.
    static constexpr compiler::TargetId::Kind kKindA = compiler::TargetId::NEON;
    static constexpr compiler::TargetId::Kind kKindB = compiler::TargetId::VPU;

private:
    static void Run(const Instruction& instruction) {
        auto* out = reinterpret_cast<float*>(instruction.out);
        const auto* a = reinterpret_cast<const float*>(instruction.a);
        const auto* b = reinterpret_cast<const float*>(instruction.b);
        switch (instruction.op) {
            case Instruction::kAdd:
                for (uint32_t i = 0; i < instruction.count; ++i) {
                    out[i] = a[i] + b[i];
                }
                break;
            case Instruction::kCopy:
                std::memmove(out, a, instruction.count * sizeof(float));
                break;
            case Instruction::kSleep:
                std::this_thread::sleep_for(std::chrono::milliseconds(instruction.count));
                break;
            default:
                break;
        }
    }
};

}  // namespace qavren::test
