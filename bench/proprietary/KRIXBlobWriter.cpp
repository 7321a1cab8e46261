// Compiles every benchmark network and every network of a file of outside networks for the
// accelerator alone, each outside network of float32 also relaxed to half precision
// (NAME-relaxed), and writes for each the stored compilation (the C interface's blob) to
// FOLDER/NAME.blob and its compiled bytes to FOLDER/NAME.bytes; a network whose compilation
// fails gets FOLDER/NAME.failed, naming the call and its code. scripts/krix-blob-digests.sh
// keeps the digests of a set and compares another with them, so that a change that must keep
// the compiled bytes shows any that it does not.
//
// Tensor ids are addresses, so the blob differs from run to run wherever it holds one or orders
// records by one. The compiled bytes are what the ids leave alone: for every compiled result in
// order, its target, its buffers (id, type, size), its objects without their ids in buffer and
// offset order, its sections, and the content of its Static and Code buffers and sections, except
// those that name tensors by id: the programs of the virtual machine and the multicore hint.
//
//     krix-blob-writer FOLDER NETWORKS.jsonl.gz

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bench/support/OutsideNetworks.h"
#include "examples/QuantisedNetworks.h"
#include "qavren/adapter/PreparedModel.h"
#include "qavren/dla/CompiledGraph.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/dla/CompiledResult.h"
#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/proprietary/krix/codegen/PipelineControl.h"
#include "qavren/runtime/Device.h"
#include "qavren/runtime/Environment.h"
#include "qavren/runtime/Executor.h"

namespace {

using qavren::dla::CompiledResult;
using qavren::dla::MemoryMap;
using qavren::dla::MemoryObject;
using qavren::krix::OptionalStep;
using qavren::krix::PipelineControl;

/// Appends numbers as text, each after a space, and bytes as they are.
class ByteText {
public:
    template <typename... Numbers>
    void Line(const char* title, Numbers... numbers) {
        mText += title;
        ((mText += ' ', mText += std::to_string(numbers)), ...);
        mText += '\n';
    }

    void Bytes(const void* bytes, uint64_t size) {
        mText.append(static_cast<const char*>(bytes), size);
        mText += '\n';
    }

    const std::string& Get() const { return mText; }

private:
    std::string mText;
};

void AddObjects(const MemoryMap& map, ByteText& text) {
    std::vector<const MemoryObject*> objects;
    for (const MemoryObject& object : map.GetObjects()) {
        objects.push_back(&object);
    }
    const auto place = [](const MemoryObject* object) {
        return std::tuple(object->bufferIdx, object->offsetInBuffer, object->objSize,
                          object->objDataType.GetValue());
    };
    std::sort(objects.begin(), objects.end(),
              [&](const MemoryObject* left, const MemoryObject* right) {
                  return place(left) < place(right);
              });
    for (const MemoryObject* object : objects) {
        text.Line("object", object->bufferIdx, object->offsetInBuffer, object->objSize,
                  static_cast<int>(object->objDataType.GetValue()));
    }
}

void AddResult(const CompiledResult& result, const qavren::DeviceMemoryManager* memory,
               ByteText& text) {
    const qavren::compiler::TargetId::Kind target = result.GetTargetKind();
    text.Line("result", static_cast<int>(target));
    const MemoryMap& map = result.GetMemoryMap();
    for (const MemoryMap::BufferInfo& buffer : map.GetBuffers()) {
        text.Line("buffer", buffer.id, static_cast<int>(buffer.bufferType), buffer.targetSize);
        const bool stored = buffer.bufferType == MemoryMap::BufferType::Static ||
                            buffer.bufferType == MemoryMap::BufferType::Code;
        if (stored && buffer.allocated && memory != nullptr &&
            target != qavren::compiler::TargetId::QVM) {
            text.Bytes(memory->GetHostPtr(buffer.handle), buffer.targetSize);
        }
    }
    AddObjects(map, text);
    for (const qavren::dla::RawSection& section : result.GetRawSections()) {
        text.Line("section", section.mHeader, section.mData.size());
        if (section.GetKind() != qavren::dla::SectionKind::Reserved1) {
            text.Bytes(section.mData.data(), section.mData.size());
        }
    }
}

/// The compiled bytes of a finished compilation, as the header tells.
std::string CompiledBytes(QavrenCompilation* compilation) {
    auto* prepared = reinterpret_cast<qavren::adapter::PreparedModel*>(compilation);
    qavren::Environment& environment = prepared->GetEnvironment();
    ByteText text;
    for (const auto& graph : environment.GetCompiledNetwork()->GetGraphs()) {
        for (const auto& result : graph->GetCompiledResults()) {
            const qavren::Device* device =
                environment.GetExecutor().FindDevice(result->GetTargetKind());
            AddResult(*result, device != nullptr ? &device->GetDeviceMemoryManager() : nullptr,
                      text);
        }
    }
    return text.Get();
}

/// Writes the outcome of one compilation of `model` for the device.
class BlobWriter {
public:
    BlobWriter(std::string folder, const QavrenDevice* device)
        : mFolder(std::move(folder)), mDevice(device) {}

    bool Write(const std::string& name, QavrenModel* model) const {
        QavrenCompilation* compilation = nullptr;
        int code = QavrenCompilation_createForDevices(model, &mDevice, 1, &compilation);
        const char* call = "QavrenCompilation_createForDevices";
        if (code == QAVREN_SUCCESS) {
            call = "QavrenCompilation_finish";
            code = QavrenCompilation_finish(compilation);
        }
        std::vector<char> blob;
        std::string bytes;
        if (code == QAVREN_SUCCESS) {
            call = "QavrenCompilation_storeCompiledNetwork";
            code = Store(compilation, blob);
            bytes = CompiledBytes(compilation);
        }
        QavrenCompilation_free(compilation);
        if (code != QAVREN_SUCCESS) {
            const std::string failure = std::string(call) + " returned " + std::to_string(code);
            return Save(name + ".failed", failure.data(), failure.size());
        }
        return Save(name + ".blob", blob.data(), blob.size()) &&
               Save(name + ".bytes", bytes.data(), bytes.size());
    }

private:
    static int Store(QavrenCompilation* compilation, std::vector<char>& blob) {
        size_t size = 0;
        const int code = QavrenCompilation_getCompiledNetworkSize(compilation, &size);
        if (code != QAVREN_SUCCESS) {
            return code;
        }
        blob.resize(size);
        return QavrenCompilation_storeCompiledNetwork(compilation, blob.data(), size);
    }

    bool Save(const std::string& file, const char* bytes, size_t size) const {
        std::ofstream stream(mFolder + "/" + file, std::ios::binary | std::ios::trunc);
        stream.write(bytes, static_cast<std::streamsize>(size));
        if (!stream) {
            std::fprintf(stderr, "cannot write %s/%s\n", mFolder.c_str(), file.c_str());
        }
        return static_cast<bool>(stream);
    }

    std::string mFolder;
    const QavrenDevice* mDevice;
};

/// One benchmark network in one of the ways the benchmarks compile it.
struct BenchmarkCompile {
    const char* name;
    int (*build)(QuantisedNetwork*);
    bool fusion;
    bool twoCores;
};

const BenchmarkCompile kBenchmarkCompiles[] = {
    {"quantised-mobilenet-v2", BuildQuantisedMobileNetV2, true, false},
    {"quantised-mobilenet-v2-unfused", BuildQuantisedMobileNetV2, false, false},
    {"quantised-mobilenet-v2-two-cores", BuildQuantisedMobileNetV2, true, true},
    {"quantised-mobilenet-v2-two-cores-unfused", BuildQuantisedMobileNetV2, false, true},
    {"quantised-deeplab-v3", BuildQuantisedDeepLabV3, true, false},
    {"quantised-deeplab-v3-unfused", BuildQuantisedDeepLabV3, false, false},
};

bool WriteBenchmarkCompile(const BlobWriter& writer, const BenchmarkCompile& compile) {
    QuantisedNetwork network;
    if (!compile.build(&network)) {
        std::fprintf(stderr, "%s could not be built\n", compile.name);
        return false;
    }
    std::optional<PipelineControl::ScopedSkip> skip;
    if (!compile.fusion) {
        skip.emplace(std::initializer_list<OptionalStep>{OptionalStep::CommandFusion});
    }
    // The switches that ask for both cores, as the two-core benchmark sets them.
    if (compile.twoCores) {
        setenv("TVXNN_KRIX_ENABLE_MULTI_CORE", "1", 1);
        setenv("TVXNN_ADAPTER_KRIX_CORE_NUM", "2", 1);
    }
    const bool written = writer.Write(compile.name, network.model);
    unsetenv("TVXNN_KRIX_ENABLE_MULTI_CORE");
    unsetenv("TVXNN_ADAPTER_KRIX_CORE_NUM");
    FreeQuantisedNetwork(&network);
    return written;
}

bool WriteOutsideNetwork(const BlobWriter& writer, const qavren::bench::OutsideNetwork& network,
                         bool relaxed) {
    const std::unique_ptr<qavren::bench::OutsideModel> model =
        qavren::bench::OutsideModel::Build(network, relaxed);
    if (model == nullptr) {
        return false;
    }
    return writer.Write(relaxed ? network.name + "-relaxed" : network.name, model->Get());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FOLDER NETWORKS.jsonl.gz\n", argv[0]);
        return 2;
    }
    const QavrenDevice* device = FindKrixDevice();
    if (device == nullptr) {
        std::fprintf(stderr, "no KRIX device\n");
        return 1;
    }
    const std::vector<qavren::bench::OutsideNetwork> outside =
        qavren::bench::ReadOutsideNetworks(argv[2]);
    if (outside.empty()) {
        return 1;
    }
    const BlobWriter writer(argv[1], device);
    bool written = true;
    for (const BenchmarkCompile& compile : kBenchmarkCompiles) {
        written = WriteBenchmarkCompile(writer, compile) && written;
    }
    for (const qavren::bench::OutsideNetwork& network : outside) {
        written = WriteOutsideNetwork(writer, network, false) && written;
        if (!qavren::bench::IsQuantised(network)) {
            written = WriteOutsideNetwork(writer, network, true) && written;
        }
    }
    return written ? 0 : 1;
}
