// Writes the seed corpora that the library can make itself: stored compilations of small models,
// among them quantised networks compiled for the accelerator on one core and on two, the
// compiled-network containers inside them, graph images of small graphs, model programs of
// one template operation each, and the dictionary of option words. Run as `seed_writer <corpus
// folder> <dictionary>`.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "examples/QuantisedNetworks.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/ModelProgram.h"
#include "qavren/common/Options.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

bool Write(const fs::path& path, const void* data, size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

/// out = relu(input x weights + bias), over a batch of one and four features: a model with a
/// constant long enough to be read in place.
QavrenModel* BuildFullyConnectedModel() {
    static const uint32_t kRow[] = {1, 4};
    static const uint32_t kMatrix[] = {4, 4};
    static const uint32_t kVector[] = {4};
    static const float kWeights[16] = {1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4};
    static const float kBias[4] = {0.5f, -0.5f, 0.25f, -0.25f};
    static const int32_t kRelu = QAVREN_FUSED_RELU;
    const QavrenOperandType row{
        .type = QAVREN_TENSOR_FLOAT32, .dimensionCount = 2, .dimensions = kRow};
    const QavrenOperandType matrix{
        .type = QAVREN_TENSOR_FLOAT32, .dimensionCount = 2, .dimensions = kMatrix};
    const QavrenOperandType vector{
        .type = QAVREN_TENSOR_FLOAT32, .dimensionCount = 1, .dimensions = kVector};
    const QavrenOperandType scalar{.type = QAVREN_INT32};
    const uint32_t inputs[] = {0, 1, 2, 3};
    const uint32_t outputs[] = {4};
    QavrenModel* model = nullptr;
    QavrenModel_create(&model);
    QavrenModel_addOperand(model, &row);
    QavrenModel_addOperand(model, &matrix);
    QavrenModel_addOperand(model, &vector);
    QavrenModel_addOperand(model, &scalar);
    QavrenModel_addOperand(model, &row);
    QavrenModel_setOperandValue(model, 1, kWeights, sizeof(kWeights));
    QavrenModel_setOperandValue(model, 2, kBias, sizeof(kBias));
    QavrenModel_setOperandValue(model, 3, &kRelu, sizeof(kRelu));
    QavrenModel_addOperation(model, QAVREN_FULLY_CONNECTED, 4, inputs, 1, outputs);
    QavrenModel_identifyInputsAndOutputs(model, 1, inputs, 1, outputs);
    QavrenModel_relaxComputationFloat32toFloat16(model, true);
    if (QavrenModel_finish(model) != QAVREN_SUCCESS) {
        QavrenModel_free(model);
        return nullptr;
    }
    return model;
}

/// The stored compilation of the model, for every device or for the accelerator's alone; empty
/// when it does not compile.
Bytes StoredCompilation(QavrenModel* model, const QavrenDevice* device = nullptr) {
    Bytes blob;
    if (model == nullptr) {
        return blob;
    }
    QavrenCompilation* compilation = nullptr;
    size_t size = 0;
    const int created = device == nullptr
                            ? QavrenCompilation_create(model, &compilation)
                            : QavrenCompilation_createForDevices(model, &device, 1, &compilation);
    if (created == QAVREN_SUCCESS && QavrenCompilation_finish(compilation) == QAVREN_SUCCESS &&
        QavrenCompilation_getCompiledNetworkSize(compilation, &size) == QAVREN_SUCCESS) {
        blob.resize(size);
        if (QavrenCompilation_storeCompiledNetwork(compilation, blob.data(), size) !=
            QAVREN_SUCCESS) {
            blob.clear();
        }
    }
    QavrenCompilation_free(compilation);
    return blob;
}

/// Sets an environment variable for the life of the object, and removes it after.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : mName(name) { setenv(name, value, 1); }
    ~ScopedVariable() { unsetenv(mName); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* mName;
};

/// The stem of MobileNet v2, quantised, compiled for the accelerator: its fused pairs of
/// convolutions, residual sums, pool, classifier and softmax, on one core and split over two.
bool WriteAcceleratorBlobs(const fs::path& corpus) {
    QuantisedNetwork network;
    if (!BuildQuantisedMobileNetV2Stem(&network)) {
        std::cerr << "The MobileNet stem did not build\n";
        FreeQuantisedNetwork(&network);
        return false;
    }
    bool written = true;
    for (const bool twoCores : {false, true}) {
        std::optional<ScopedVariable> multiCore;
        std::optional<ScopedVariable> cores;
        if (twoCores) {
            multiCore.emplace("TVXNN_KRIX_ENABLE_MULTI_CORE", "1");
            cores.emplace("TVXNN_ADAPTER_KRIX_CORE_NUM", "2");
        }
        const Bytes blob = StoredCompilation(network.model, FindKrixDevice());
        const std::string name = twoCores ? "krix-mobilenet-stem-two-cores" : "krix-mobilenet-stem";
        if (blob.empty()) {
            std::cerr << "The " << name << " network did not compile and store\n";
            written = false;
            continue;
        }
        written &= Write(corpus / "blob" / name, blob.data(), blob.size());
    }
    FreeQuantisedNetwork(&network);
    return written;
}

/// The container behind the version word and the two length-prefixed records of a blob.
Bytes Container(const Bytes& blob) {
    size_t offset = sizeof(uint32_t);
    for (int record = 0; record < 2; ++record) {
        uint64_t length = 0;
        if (blob.size() < offset + sizeof(length)) {
            return {};
        }
        std::memcpy(&length, blob.data() + offset, sizeof(length));
        offset += sizeof(length) + length;
    }
    return offset < blob.size() ? Bytes(blob.begin() + static_cast<ptrdiff_t>(offset), blob.end())
                                : Bytes{};
}

std::string Image(const qavren::qir::Graph& graph) {
    std::ostringstream out;
    graph.Serialize(out, true);
    return std::move(out).str();
}

/// Images of an input through a ReLU to an output, and of a clip of an auxiliary tensor.
std::vector<std::string> GraphImages() {
    using namespace qavren::qir;
    std::vector<std::string> images;
    Context context;
    const std::unique_ptr<Module, ModuleDeleter> module{Module::Create(context)};

    Graph& relu = *module->CreateGraph();
    Input* const input = relu.CreateInput(Shape(DataType::Float32, {1, 2}), 0, true);
    auto* const reluLayer = new (context.GetAllocator().allocate<ReLULayer>())
        ReLULayer(Shape(DataType::Float32, {1, 2}), input);
    relu.GetLayers().push_back(reluLayer);
    relu.GetLayers().push_back(relu.CreateOutput(reluLayer->GetResult(0), 0, true));
    images.push_back(Image(relu));

    Graph& clip = *module->CreateGraph();
    Tensor* const auxiliary =
        context.CreateTensor<Auxiliary>(Shape(DataType(DataType::UInt8, true, true), {2}, 0.5f, 3));
    auto* const clipLayer = new (context.GetAllocator().allocate<ClipLayer>())
        ClipLayer(Shape(DataType::Float32, {2}), auxiliary);
    clipLayer->mCeiling = 6.0f;
    clipLayer->mFloor = -1.0f;
    clip.GetLayers().push_back(clipLayer);
    images.push_back(Image(clip));
    return images;
}

/// Each "--name" of the option table's usage text as a dictionary entry.
std::string OptionDictionary() {
    std::istringstream usage(qavren::Options::Usage(true));
    std::string dictionary;
    for (std::string word; usage >> word;) {
        if (!word.starts_with("--")) {
            continue;
        }
        const size_t end = word.find_first_of("=[,");
        dictionary += "\"" + word.substr(0, end) + "\"\n";
    }
    return dictionary;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "Usage: " << argv[0] << " <corpus folder> <option dictionary>\n";
        return 2;
    }
    qavren::fuzz::QuietLog();
    const fs::path corpus = argv[1];
    bool written = true;

    QavrenModel* const models[] = {qavren::fuzz::BuildAdditionModel(), BuildFullyConnectedModel()};
    const char* const names[] = {"addition", "fully-connected"};
    for (size_t index = 0; index < std::size(models); ++index) {
        const Bytes blob = StoredCompilation(models[index]);
        const Bytes container = Container(blob);
        if (blob.empty() || container.empty()) {
            std::cerr << "The " << names[index] << " model did not compile and store\n";
            written = false;
            continue;
        }
        written &= Write(corpus / "blob" / names[index], blob.data(), blob.size());
        written &= Write(corpus / "container" / names[index], container.data(), container.size());
    }
    for (QavrenModel* model : models) {
        QavrenModel_free(model);
    }
    written &= WriteAcceleratorBlobs(corpus);

    // The program's choices are read from its end: the step, then the template, then nothing,
    // which leaves every operand as the template has it.
    const size_t templateCount = qavren::fuzz::OperationTemplates().size();
    for (size_t index = 0; index < templateCount; ++index) {
        const uint8_t program[] = {static_cast<uint8_t>(index),
                                   static_cast<uint8_t>(qavren::fuzz::Step::kAddTemplate)};
        written &= Write(corpus / "model" / ("template-" + std::to_string(index)), program,
                         sizeof(program));
    }

    const std::vector<std::string> images = GraphImages();
    for (size_t index = 0; index < images.size(); ++index) {
        written &= Write(corpus / "graph-image" / ("graph-" + std::to_string(index)),
                         images[index].data(), images[index].size());
    }
    const std::string dictionary = OptionDictionary();
    written &= Write(argv[2], dictionary.data(), dictionary.size());
    return written ? 0 : 1;
}
