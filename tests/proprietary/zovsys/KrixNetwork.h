#pragma once

// Hand-built compiled networks of accelerator results, as the accelerator's target would leave
// them: a code object of a few commands, static data, sections and bindings of the tensors. The
// commands are copies of the input to the output, or real commands given with the fields that
// are bound.

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "qavren/dla/CompiledNetwork.h"
#include "qavren/dla/Sections.h"
#include "tests/support/KrixCommands.h"

namespace qavren::test {

class KrixNetwork {
public:
    using Kind = compiler::TargetId::Kind;

    static constexpr uint32_t kCommandBytes = 448;
    static constexpr uint32_t kTensorBytes = 64;
    /// The statics of every step, in the order of their buffers.
    static constexpr uint32_t kStaticSizes[] = {10, 300, 1};

    /// A tensor: a frontend input or output index, or a link between two steps.
    struct Tensor {
        uint64_t id;
        bool link = false;
        uint32_t index = 0;
    };

    /// A field of the code, at a byte offset, that holds the address of an object.
    struct Bind {
        uint32_t offset;
        uint64_t object;
        dla::Binding::LengthType length = dla::Binding::LengthType::k32Bit;
    };

    struct Step {
        Kind kind = compiler::TargetId::KRIX_2_1;
        /// The number of copies, when no code is given.
        uint32_t commands = 2;
        Tensor input;
        Tensor output;
        /// Header bits 16 to 23 and 62.
        uint8_t group = 0;
        bool keptFromMicroProcessor = false;
        /// Real commands and their bound fields, in place of the copies.
        std::vector<uint8_t> code;
        std::vector<Bind> binds;
    };

    void AddStep(const Step& step) { mSteps.push_back(step); }

    /// The code object of step i, and its first static.
    static uint64_t CodeObject(uint32_t step) { return 1000 + step; }
    static uint64_t FirstStatic(uint32_t step) { return 500 + 10 * step; }

    std::unique_ptr<dla::CompiledNetwork> Build() {
        auto graph = std::make_unique<dla::CompiledGraph>();
        for (uint32_t index = 0; index < mSteps.size(); ++index) {
            graph->AddCompiledResult(BuildStep(index));
        }
        auto network = std::make_unique<dla::CompiledNetwork>();
        network->AddGraph(std::move(graph));
        return network;
    }

    /// The bytes of step i's commands. Command k of the copies holds SwcmdId k + 1 and has its
    /// input and output addresses bound; the first has the first static's too, at byte 4.
    const std::vector<uint8_t>& Code(uint32_t step) const { return *mCode.at(step); }

    /// A copy of the 64 bytes of the input, 1 x 4 x 1 x 16 of UInt8, to the output.
    static model::CommandBuilder Copy(uint32_t id) {
        const model::Shape shape{1, 4, 1, 16};
        model::CommandBuilder copy;
        copy.Input(0, shape, model::Type::UInt8).Output(0, shape, model::Type::UInt8);
        return copy.Set(krix::V1_X::RegFieldId::SwcmdId, id);
    }

private:
    std::unique_ptr<dla::CompiledResult> BuildStep(uint32_t index) {
        using BufferType = dla::MemoryMap::BufferType;
        const Step& step = mSteps[index];
        std::map<uint64_t, dla::MemoryMap::ObjectInfo> objects;
        std::vector<dla::MemoryMap::BufferInfo> buffers;
        dla::CompiledResult::StaticData data;
        const auto add = [&](uint64_t id, BufferType type, uint32_t size) {
            const auto buffer = static_cast<uint32_t>(buffers.size() + 1);
            buffers.emplace_back(buffer, size, type, dla::MemoryMap::MemoryType::DRAM,
                                 dla::AddressSpaceGroupId{}, false, dla::MemoryMap::kNoHandle);
            objects.emplace(id, dla::MemoryMap::ObjectInfo(
                                    size, qir::Dimensions({1, 1, 1, size}), qir::DataType::UInt8,
                                    qir::DataType::UInt8, dla::TensorInfoPitch(), buffer, 0));
        };
        add(step.input.id, BufferType::Input, kTensorBytes);
        add(step.output.id, BufferType::Output, kTensorBytes);
        auto& statics = mStatics.emplace_back(std::make_unique<std::vector<uint8_t>>(311, 0));
        uint32_t offset = 0;
        for (uint32_t k = 0; k < 3; ++k) {
            add(FirstStatic(index) + k, BufferType::Static, kStaticSizes[k]);
            for (uint32_t b = 0; b < kStaticSizes[k]; ++b) {
                (*statics)[offset + b] = static_cast<uint8_t>(index * 16 + k + b);
            }
            data.emplace(FirstStatic(index) + k,
                         std::string_view(reinterpret_cast<const char*>(statics->data()) + offset,
                                          kStaticSizes[k]));
            offset += kStaticSizes[k];
        }
        auto& code = mCode.emplace_back(std::make_unique<std::vector<uint8_t>>(step.code));
        if (step.code.empty()) {
            code->resize(step.commands * kCommandBytes);
            for (uint32_t command = 0; command < step.commands; ++command) {
                std::memcpy(code->data() + command * kCommandBytes,
                            Copy(command + 1).Words().data(), kCommandBytes);
            }
        }
        add(CodeObject(index), BufferType::Code, static_cast<uint32_t>(code->size()));
        data.emplace(CodeObject(index),
                     std::string_view(reinterpret_cast<const char*>(code->data()), code->size()));

        dla::BindingTable bindings;
        const auto k32 = dla::Binding::LengthType::k32Bit;
        if (step.code.empty()) {
            bindings.AddBinding(4, FirstStatic(index), k32, 0);
            for (uint32_t command = 0; command < step.commands; ++command) {
                bindings.AddBinding(command * kCommandBytes, step.input.id, k32, 0);
                bindings.AddBinding(command * kCommandBytes + 8, step.output.id, k32, 0);
            }
        }
        for (const Bind& bind : step.binds) {
            bindings.AddBinding(bind.offset, bind.object, bind.length, 0);
        }

        dla::IOOpndToTensorMap io;
        const auto key = [](const Tensor& tensor) {
            return tensor.link ? dla::kInterSubgraphKey | tensor.id : uint64_t{tensor.index};
        };
        io.AddMapping<true>(key(step.input), step.input.id, false);
        io.AddMapping<false>(key(step.output), step.output.id, false);

        dla::MemoryMap map;
        map.Organize(objects, buffers);
        auto result = std::make_unique<dla::CompiledResult>(
            step.kind, std::move(bindings), std::move(map), std::move(io), CodeObject(index));
        result->SetHeader(
            step.kind | uint64_t{step.group} << 16 |
            (step.keptFromMicroProcessor ? dla::CompiledResult::kDataDependentShape : 0));
        result->GetIOMap().SetCompiledResultIdx(index);
        result->SetStaticData(std::move(data));
        result->AddSection<dla::KRIXAttrsSection>(krix::KRIXAttrs{.mBandwidth = 7});
        return result;
    }

    std::vector<Step> mSteps;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> mCode;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> mStatics;
};

}  // namespace qavren::test
