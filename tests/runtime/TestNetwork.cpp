/*
 * Turns the steps recorded in a TestNetwork into compiled results that a TestDevice can run.
 * BuildStep gives a step its own memory map, IO map, program and the bindings that patch operand
 * addresses into it; BuildGraph collects the results in step order, and Build wraps that graph in
 * a network. Static data is passed as views into the TestNetwork's constant and programs, so the
 * TestNetwork must outlive whatever still reads them.
 */
#include "tests/runtime/TestNetwork.h"

#include <algorithm>

namespace qavren::test {
namespace {

using BufferType = dla::MemoryMap::BufferType;
using MemoryType = dla::MemoryMap::MemoryType;

}  // namespace

std::unique_ptr<dla::CompiledResult> TestNetwork::BuildStep(uint32_t index) {
    const Step& step = mSteps[index];
    std::map<uint64_t, dla::MemoryMap::ObjectInfo> objects;
    std::vector<dla::MemoryMap::BufferInfo> buffers;
    dla::IOOpndToTensorMap ioMap;
    dla::CompiledResult::StaticData staticData;

    // Each object gets a buffer of its own at offset 0, with buffer ids counting from 1. A tensor
    // already present keeps its first buffer type and size. 32 bytes give a shape of 1x1x1x8
    // floats.
    const auto addObject = [&](uint64_t tensor, BufferType type, uint64_t size) {
        if (objects.contains(tensor)) {
            return;
        }
        const auto bufferId = static_cast<uint32_t>(buffers.size() + 1);
        buffers.emplace_back(bufferId, size, type, MemoryType::DRAM, dla::AddressSpaceGroupId{},
                             false, dla::MemoryMap::kNoHandle);
        objects.emplace(tensor,
                        dla::MemoryMap::ObjectInfo(
                            size, qir::Dimensions({1, 1, 1, static_cast<uint32_t>(size / 4)}),
                            qir::DataType::Float32, qir::DataType::Float32, dla::TensorInfoPitch(),
                            bufferId, 0));
    };
    for (const uint64_t tensor : {step.a, step.b}) {
        if (objects.contains(tensor)) {
            continue;
        }
        if (IsInput(tensor)) {
            addObject(tensor, BufferType::Input, kBytes);
            ioMap.AddMapping<true>(tensor - 1, tensor, false);
        } else if (tensor == kConstant) {
            addObject(tensor, BufferType::Static, kBytes);
            staticData.emplace(
                tensor, std::string_view(reinterpret_cast<const char*>(mConstant.data()), kBytes));
        } else {
            addObject(tensor, BufferType::Temporary, kBytes);
            // The key carries the tensor id, so it equals the key under which the producing step
            // maps the same tensor as an output.
            ioMap.AddMapping<true>(dla::kInterSubgraphKey | tensor, tensor, false);
        }
    }
    const auto output = std::find(mOutputs.begin(), mOutputs.end(), step.out);
    addObject(step.out, output != mOutputs.end() ? BufferType::Output : BufferType::Temporary,
              kBytes);
    if (output != mOutputs.end()) {
        ioMap.AddMapping<false>(static_cast<uint64_t>(output - mOutputs.begin()), step.out, false);
    }
    // Only later steps count as readers; for the last step the range is empty. A tensor may be
    // both a frontend output and linked, and then it gets both mappings over one Output buffer.
    const bool linked = std::any_of(mSteps.begin() + index + 1, mSteps.end(), [&](const Step& s) {
        return s.a == step.out || s.b == step.out;
    });
    if (linked) {
        ioMap.AddMapping<false>(dla::kInterSubgraphKey | step.out, step.out, false);
    }

    auto& program = mPrograms.emplace_back(std::make_unique<std::vector<Instruction>>());
    if (step.sleep != 0) {
        program->push_back({Instruction::kSleep, step.sleep, 0, 0, 0});
    }
    // Without a pause the working instruction starts at byte 0; after one it starts at 32, so its
    // output address is patched at 32 + 24 = 56.
    const uint32_t base = static_cast<uint32_t>(program->size() * sizeof(Instruction));
    program->push_back({static_cast<uint32_t>(step.op), kElements, 0, 0, 0});
    const uint64_t codeSize = program->size() * sizeof(Instruction);
    addObject(kCodeObject, BufferType::Code, codeSize);
    // The view is taken after the last push_back, because growth could move the instructions.
    staticData.emplace(kCodeObject,
                       std::string_view(reinterpret_cast<const char*>(program->data()), codeSize));

    dla::BindingTable bindings;
    const auto k64 = dla::Binding::LengthType::k64Bit;
    bindings.AddBinding(base + Instruction::kOffsetOfA, step.a, k64, 0);
    bindings.AddBinding(base + Instruction::kOffsetOfB, step.b, k64, 0);
    bindings.AddBinding(base + Instruction::kOffsetOfOut, step.out, k64, 0);

    dla::MemoryMap map;
    map.Organize(objects, buffers);
    auto result = std::make_unique<dla::CompiledResult>(
        step.kind, std::move(bindings), std::move(map), std::move(ioMap), kCodeObject);
    result->GetIOMap().SetCompiledResultIdx(index);
    result->SetStaticData(std::move(staticData));
    return result;
}

std::unique_ptr<dla::CompiledGraph> TestNetwork::BuildGraph() {
    auto graph = std::make_unique<dla::CompiledGraph>();
    for (uint32_t index = 0; index < mSteps.size(); ++index) {
        graph->AddCompiledResult(BuildStep(index));
    }
    for (uint32_t input = 0; input < mInputCount; ++input) {
        std::vector<dla::IOTensorInfo>& slot = graph->GetIOMap().GetInputMap()[input];
        if (slot.empty()) {
            // The tensor id is input + 1, the same numbering that BuildStep undoes with tensor -
            // 1.
            slot.push_back(
                {input + 1, dla::IOTensorInfo::kNoCompiledResult, dla::IOTensorInfo::kUnused});
        }
    }
    return graph;
}

std::unique_ptr<dla::CompiledNetwork> TestNetwork::Build() {
    auto network = std::make_unique<dla::CompiledNetwork>();
    network->AddGraph(BuildGraph());
    return network;
}

}  // namespace qavren::test
