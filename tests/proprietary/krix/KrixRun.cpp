#include "tests/proprietary/krix/KrixRun.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "qavren/common/Float16.h"
#include "qavren/dla/CompiledGraph.h"
#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/proprietary/krix/info/CommandBuffer.h"
#include "qavren/proprietary/zovsys/RizizECompiledResult.h"
#include "qavren/runtime/Device.h"
#include "qavren/runtime/Environment.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {

using qir::DataType;

std::vector<uint8_t> BytesOf(const testing::Array& array, const qir::Shape& shape) {
    std::vector<uint8_t> bytes;
    const DataType type = shape.GetDataType();
    for (const double value : array.values) {
        if (type.IsQuantized()) {
            const qir::QuantParams& quant = shape.GetQuantParams();
            const auto code =
                static_cast<int32_t>(std::lround(value / quant.GetScale())) + quant.GetOffset();
            for (size_t byte = 0; byte < type.GetSize(); ++byte) {
                bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(code) >> 8 * byte));
            }
        } else if (type.GetKind() == DataType::Float32) {
            const auto single = static_cast<float>(value);
            const auto* stored = reinterpret_cast<const uint8_t*>(&single);
            bytes.insert(bytes.end(), stored, stored + sizeof(single));
        } else {
            const uint16_t bits = Float16(static_cast<float>(value)).GetBits();
            bytes.push_back(static_cast<uint8_t>(bits));
            bytes.push_back(static_cast<uint8_t>(bits >> 8));
        }
    }
    return bytes;
}

std::vector<double> ValuesOf(const std::vector<uint8_t>& bytes, const qir::Shape& shape) {
    std::vector<double> values;
    const DataType type = shape.GetDataType();
    const size_t size = type.GetSize();
    for (size_t i = 0; i + size <= bytes.size(); i += size) {
        if (type.IsQuantized()) {
            uint32_t word = 0;
            for (size_t byte = 0; byte < size; ++byte) {
                word |= uint32_t{bytes[i + byte]} << 8 * byte;
            }
            // Signed codes extend their top bit.
            const uint32_t shift = 32 - 8 * static_cast<uint32_t>(size);
            const int32_t code = type.GetKind() == DataType::UInt8
                                     ? static_cast<int32_t>(word)
                                     : static_cast<int32_t>(word << shift) >> shift;
            const qir::QuantParams& quant = shape.GetQuantParams();
            values.push_back(quant.GetScale() * (code - quant.GetOffset()));
        } else if (type.GetKind() == DataType::Float32) {
            float single = 0;
            std::memcpy(&single, &bytes[i], sizeof(single));
            values.push_back(single);
        } else {
            const auto bits = static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8);
            values.push_back(static_cast<float>(Float16::FromBits(bits)));
        }
    }
    return values;
}

const QavrenDevice* KrixDevice() {
    uint32_t count = 0;
    Qavren_getDeviceCount(&count);
    for (uint32_t index = 0; index < count; ++index) {
        QavrenDevice* device = nullptr;
        const char* name = nullptr;
        if (Qavren_getDevice(index, &device) == QAVREN_SUCCESS &&
            QavrenDevice_getName(device, &name) == QAVREN_SUCCESS &&
            std::string(name) == "tvx-krix") {
            return device;
        }
    }
    return nullptr;
}

Compilation::Compilation(QavrenModel* model, const char* options, bool acceleratorOnly) {
    const LogCapture capture;
    if (acceleratorOnly) {
        const QavrenDevice* krix = KrixDevice();
        QavrenCompilation_createForDevices(model, &krix, 1, &handle);
    } else {
        QavrenCompilation_create(model, &handle);
    }
    QavrenCompilation_setOptimizationString(handle, options);
    result = QavrenCompilation_finish(handle);
    log = capture.Text();
}

std::string Compilation::Blob() const {
    size_t size = 0;
    QavrenCompilation_getCompiledNetworkSize(handle, &size);
    std::string blob(size, '\0');
    QavrenCompilation_storeCompiledNetwork(handle, blob.data(), size);
    return blob;
}

std::vector<dla::CompiledResult*> KrixResults(const dla::CompiledNetwork& network) {
    std::vector<dla::CompiledResult*> found;
    const auto take = [&found](dla::CompiledResult& result) {
        if (result.GetTargetKind() == compiler::TargetId::KRIX_2_1) {
            found.push_back(&result);
        }
    };
    for (const std::unique_ptr<dla::CompiledGraph>& graph : network.GetGraphs()) {
        for (const std::unique_ptr<dla::CompiledResult>& result : graph->GetCompiledResults()) {
            if (const auto* group = platforms::zovsys::V1_0::RizizECompiledResult::Of(*result)) {
                for (const std::unique_ptr<dla::CompiledResult>& grouped :
                     group->GetGroupedResults()) {
                    take(*grouped);
                }
            } else {
                take(*result);
            }
        }
    }
    return found;
}

std::vector<std::span<const uint8_t>> PoisonDeviceMemory(const Compilation& compilation) {
    adapter::PreparedModel& prepared = compilation.Prepared();
    const dla::CompiledNetwork* network = prepared.GetEnvironment().GetCompiledNetwork();
    std::vector<std::span<const uint8_t>> filled;
    if (network == nullptr) {
        ADD_FAILURE() << "no compiled network";
        return filled;
    }
    Executor& executor = prepared.GetEnvironment().GetExecutor();
    for (const std::unique_ptr<dla::CompiledGraph>& graph : network->GetGraphs()) {
        for (const std::unique_ptr<dla::CompiledResult>& result : graph->GetCompiledResults()) {
            DeviceMemoryManager& manager =
                executor.GetDevice(result->GetTargetKind()).GetDeviceMemoryManager();
            for (const dla::MemoryMap::BufferInfo& buffer : result->GetMemoryMap().GetBuffers()) {
                using BufferType = dla::MemoryMap::BufferType;
                if (buffer.bufferType == BufferType::Static ||
                    buffer.bufferType == BufferType::Code || !buffer.allocated) {
                    continue;
                }
                if (auto* bytes = static_cast<uint8_t*>(manager.GetHostPtr(buffer.handle))) {
                    std::memset(bytes, 0xFF, buffer.targetSize);
                    filled.emplace_back(bytes, buffer.targetSize);
                }
            }
        }
    }
    return filled;
}

std::vector<uint8_t> RunOnce(const Compilation& compilation,
                             const std::vector<std::vector<uint8_t>>& inputs, size_t outputSize,
                             size_t* poisoned) {
    constexpr size_t kGuard = 64;
    std::vector<uint8_t> buffer(kGuard + outputSize + kGuard, 0xFF);
    QavrenExecution* execution = nullptr;
    if (QavrenExecution_create(compilation.handle, &execution) != 0) {
        return {};
    }
    for (size_t index = 0; index < inputs.size(); ++index) {
        QavrenExecution_setInput(execution, static_cast<int32_t>(index), nullptr,
                                 inputs[index].data(), inputs[index].size());
    }
    QavrenExecution_setOutput(execution, 0, nullptr, buffer.data() + kGuard, outputSize);
    std::vector<std::span<const uint8_t>> filled;
    if (poisoned != nullptr) {
        filled = PoisonDeviceMemory(compilation);
        *poisoned = filled.size();
    }
    const int status = QavrenExecution_compute(execution);
    QavrenExecution_free(execution);
    if (status != 0) {
        return {};
    }
    // Each filled buffer is memory that the run writes: the fill did not miss it.
    for (const std::span<const uint8_t> bytes : filled) {
        EXPECT_TRUE(std::ranges::any_of(bytes, [](uint8_t byte) { return byte != 0xFF; }))
            << "a filled buffer of " << bytes.size() << " bytes that the run never wrote";
    }
    for (size_t i = 0; i < kGuard; ++i) {
        EXPECT_EQ(buffer[i], 0xFF) << "before the output, byte " << i;
        EXPECT_EQ(buffer[kGuard + outputSize + i], 0xFF) << "after the output, byte " << i;
    }
    return {buffer.begin() + kGuard, buffer.end() - kGuard};
}

size_t VerifyCommands(const Compilation& compilation) {
    adapter::PreparedModel& prepared = compilation.Prepared();
    const dla::CompiledNetwork* network = prepared.GetEnvironment().GetCompiledNetwork();
    if (network == nullptr) {
        ADD_FAILURE() << "no compiled network";
        return 0;
    }
    const DeviceMemoryManager& manager =
        prepared.GetEnvironment().GetExecutor().GetDeviceMemoryManager(
            compiler::TargetId::KRIX_2_1);
    const std::vector<dla::CompiledResult*> results = KrixResults(*network);
    for (dla::CompiledResult* result : results) {
        auto* code = static_cast<krix::V1_X::Command*>(result->GetCodeBuffer(manager, 0));
        const uint64_t count = result->GetCodeBufferSize(0) / krix::V1_X::kCommandBytes;
        EXPECT_NE(code, nullptr);
        EXPECT_GT(count, 0u);
        if (code != nullptr) {
            const krix::V1_X::CommandBuffer buffer({code, count}, 0);
            EXPECT_TRUE(buffer.Verify());
        }
    }
    return results.size();
}

}  // namespace qavren::test
