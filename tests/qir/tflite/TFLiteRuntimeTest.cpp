// The exported models run in a real TFLite runtime, the WebAssembly build that
// scripts/install-tflite-runtime.sh installs, through the node script beside this file. Each
// graph of a table is exported by the pass, run on seeded inputs and held against the reference
// evaluator.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/tflite/SerializeGraphToTFLitePass.h"
#include "qavren/qir/tflite/TFLiteModelBuilder.h"
#include "tests/support/ReferenceEvaluator.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::qir {
namespace {

namespace fs = std::filesystem;
using testing::Array;

/// One graph of the table, built in a context of its own.
class CaseGraph {
public:
    // The initialisers follow the declaration order of the members below: the context exists
    // before the module made in it, the graph belongs to that module, and the builder writes into
    // that graph. Reordering the members would hand one of them something not yet constructed.
    CaseGraph()
        : mModule(Module::Create(mContext)), mGraph(*mModule->CreateGraph()), mBuilder(mGraph) {}

    LayerBuilder& Builder() { return mBuilder; }
    Context& GetContext() { return mContext; }
    Graph& GetGraph() { return mGraph; }

    // The input's index is the number of inputs the graph has so far, so inputs are numbered in
    // the order of these calls. PreparedCase::inputs keeps the same order.
    Input* AddInput(const Shape& shape) {
        return mGraph.CreateInput(shape, mGraph.GetNumInputs(), true);
    }

    /// A constant of seeded values in [low, high).
    Constant* Random(const Shape& shape, double low = -1.0, double high = 1.0) {
        // The seed is raised before the draw, so the first constant of a graph uses 101 and the
        // next 102. Two constants of one shape therefore differ, yet a rerun of the same build
        // sees the same numbers. Where two such calls are arguments of one call, the language
        // leaves open which of them runs first and takes the lower seed.
        return testing::ConstantFromArray(mContext, shape,
                                          testing::RandomArray(shape, ++mSeed, low, high));
    }

    /// Int8 weights quantised symmetrically with one scale per output channel.
    Shape PerChannel(std::initializer_list<uint32_t> extents, ArrayRef<float> scales) {
        // Unlike Quantised below, this passes false as the third flag and gives no zero point. The
        // scales go through Keep first, because the shape holds a view and a caller's array may be
        // a local of its lambda.
        return Shape(DataType(DataType::Int8, true, false), extents, QuantParams(Keep(scales)));
    }

    /// The Int32 bias of a quantised convolution: scale input x weight scale, zero point 0.
    Shape BiasShape(uint32_t channels, float inputScale, ArrayRef<float> weightScales) {
        // With an input scale of 0.02 and a weight scale of 0.01 the bias has a scale of 0.0002,
        // so a real bias of 0.5 is stored as 2500. This is the scale of the products that a
        // convolution sums, which lets the bias be added to them as an integer.
        std::vector<float> scales;
        for (const float scale : weightScales) {
            // There is one product for each weight scale: weights per channel give a list as long
            // as `channels`, while weights of a single scale give a single entry whatever
            // `channels` is.
            scales.push_back(inputScale * scale);
        }
        // The vector dies on return, so the shape has to view the copy in the arena and not the
        // vector itself.
        return Shape(DataType(DataType::Int32, true, false), {channels}, QuantParams(Keep(scales)));
    }

    /// A constant of seeded real values in [low, high) put on the grid of the shape's type, such
    /// as a quantised bias.
    Constant* RandomReals(const Shape& shape, double low, double high) {
        // The draw uses a Float32 shape of the same extents, so that `low` and `high` bound real
        // numbers whatever the target type is. The quantised shape comes in at the next step, when
        // the constant is made from those reals.
        const Shape real(DataType::Float32, shape.GetDimensions());
        return testing::ConstantFromArray(mContext, shape,
                                          testing::RandomArray(real, ++mSeed, low, high));
    }

    /// A constant of Int32 `values` of the extents, by default a list.
    Constant* Int32s(std::initializer_list<int64_t> values,
                     std::initializer_list<uint32_t> extents = {}) {
        // Without extents the constant is one-dimensional: {1, 2} gives a shape of {2}. With
        // extents their product has to equal the number of values, as in the padding tables, where
        // eight values fill {4, 2}, one row for each dimension.
        const Shape shape = extents.size() != 0
                                ? Shape(DataType::Int32, extents)
                                : Shape(DataType::Int32, {static_cast<uint32_t>(values.size())});
        // The values are taken row by row, the last dimension running fastest.
        return Constant::Create(mContext, shape, values);
    }

    // The output takes the next free position, so outputs are numbered in call order. Check does
    // not rely on the model keeping that order; it pairs outputs by tensor name.
    void SetOutput(Tensor* tensor) { mBuilder.SetOutput(tensor, mGraph.GetOutputs().size(), true); }

    // Makes each result of the layer an output of the graph, in the order of the results. A split
    // into two parts gives two outputs and the unpack case gives five.
    void SetOutput(Layer* layer) {
        for (OpResult& result : layer->GetResults()) {
            // The address of a result is a tensor pointer, so this picks the overload for tensors
            // and does not call itself.
            SetOutput(&result);
        }
    }

    /// Groups `count` layers from `first` into a composite, as the fusion pass does.
    void Compose(Layer* first, size_t count) {
        // The layers must stand next to each other in the graph's list, as `count` is taken from
        // `first` onwards. The tests set the output on the last layer before they call this, so
        // the output's use of that layer's result already exists when the uses are rewritten
        // below.
        CompositeLayer* const composite = CompositeLayer::Create(mContext);
        // The move hands back the position in the graph's list at which the composite is to be
        // put, so that it stands where its layers stood among the remaining ones.
        const auto position =
            MoveToCompositeLayer(composite, &mGraph, first->getIterator(), count, false);
        mGraph.GetLayers().insert(position, composite);
        // This comes last, once the composite holds its layers and is itself in the graph, because
        // it settles which values enter and leave the composite as a whole.
        UpdateDefineUseForComposite(composite);
    }

private:
    /// A copy in the context's arena: a shape views per-channel scales where they lie.
    ArrayRef<float> Keep(ArrayRef<float> values) {
        // The memory belongs to the context's allocator and is not freed here. It stays good for
        // as long as the context, and so for as long as any shape of this graph.
        float* const kept = mContext.GetAllocator().allocate<float>(values.size());
        std::copy(values.begin(), values.end(), kept);
        return {kept, values.size()};
    }

    // It is declared first and so destroyed last: the module, the graph and the kept scales all
    // depend on it.
    Context mContext;
    std::unique_ptr<Module, ModuleDeleter> mModule;
    // A reference into the module, and the builder refers to the same graph. The object therefore
    // has to stay at one address, which is why PreparedCase holds it through a pointer.
    Graph& mGraph;
    LayerBuilder mBuilder;
    // The last seed used for a constant. The graph's inputs do not draw on it; Prepare seeds them
    // separately.
    uint32_t mSeed = 100;
};

// One row of a table. RunTable calls `build` once, on a fresh CaseGraph, and the function has to
// add the inputs, create the layers and set at least one output. The name serves to label failures
// and need not be unique: the window tests use one name for a convolution and for the pools of the
// same window.
struct RuntimeCase {
    const char* name;
    std::function<void(CaseGraph&)> build;
};

Shape Float(std::initializer_list<uint32_t> extents) {
    return Shape(DataType::Float32, extents);
}

// A stored integer q stands for scale * (q - zeroPoint). For UInt8 with scale 0.02 and zero point
// 128, as many cases below use, the reals run from -2.56 to 2.54.
Shape Quantised(DataType::Kind kind, std::initializer_list<uint32_t> extents, float scale,
                int32_t zeroPoint) {
    return Shape(DataType(kind, true, true), extents, scale, zeroPoint);
}

/// The number of bytes of one element of a TFLite tensor type.
size_t ElementSize(tflite::TensorType type) {
    // BytesOf and StoredValues both step through a buffer by this size, so it has to agree with
    // the width that each of their branches copies.
    switch (type) {
        case tflite::TensorType_BOOL:
        case tflite::TensorType_INT8:
        case tflite::TensorType_UINT8:
            return 1;
        case tflite::TensorType_INT16:
        case tflite::TensorType_FLOAT16:
            return 2;
        default:
            // Covers the 32-bit types, FLOAT32 and INT32 among them. A type of another width needs
            // a case of its own above before a graph may use it as an input or output.
            return 4;
    }
}

/// The integer that stands for `real` in a quantised tensor of one scale, or the real itself
/// otherwise.
double StoredValue(const Shape& shape, double real) {
    // Floats, booleans and plain integers have no grid, so their value is also what the buffer
    // holds.
    if (!shape.GetDataType().IsQuantized()) {
        return real;
    }
    const QuantParams& params = shape.GetQuantParams();
    // With scale 0.02 and zero point 128 the real 1.0 becomes 50 + 128 = 178. Halves round away
    // from zero. Nothing is clamped to the range of the type: 3.0 would give 278 with the same
    // shape, so the reals have to come from values that the type can hold.
    return std::round(real / params.GetScale()) + params.GetOffset();
}

/// The raw bytes that the runtime takes for a value of the tensor's type.
std::string BytesOf(const Shape& shape, tflite::TensorType type, const Array& array) {
    // Two descriptions of the tensor meet here: the graph's shape supplies the scale and zero
    // point, and the type written in the model decides the width and layout of each element.
    std::string bytes(array.GetSize() * ElementSize(type), '\0');
    for (size_t index = 0; index < array.GetSize(); ++index) {
        const double value = StoredValue(shape, array.values[index]);
        // The element size is applied to the index, so elements lie packed with no padding between
        // them.
        char* const element = bytes.data() + index * ElementSize(type);
        switch (type) {
            case tflite::TensorType_FLOAT32: {
                // The reference arrays hold doubles; the narrowing to float happens here, on the
                // way into the buffer.
                const float stored = static_cast<float>(value);
                // The bytes are copied because a string's buffer promises no alignment for a
                // float. They go out in the host's byte order.
                std::memcpy(element, &stored, sizeof(stored));
                break;
            }
            case tflite::TensorType_INT32: {
                // The cast drops any fraction, but a quantised value has already been rounded to a
                // whole number by StoredValue.
                const auto stored = static_cast<int32_t>(value);
                std::memcpy(element, &stored, sizeof(stored));
                break;
            }
            case tflite::TensorType_INT16: {
                const auto stored = static_cast<int16_t>(value);
                std::memcpy(element, &stored, sizeof(stored));
                break;
            }
            // The step through int8_t keeps negative values in two's complement: -3 becomes the
            // byte 0xFD.
            case tflite::TensorType_INT8:
                *element = static_cast<char>(static_cast<int8_t>(value));
                break;
            // Takes the remaining one-byte types: UINT8, where 178 becomes the byte 0xB2, and
            // BOOL, where the values are 0 and 1.
            default:
                *element = static_cast<char>(static_cast<uint8_t>(value));
                break;
        }
    }
    return bytes;
}

/// The stored values of the raw bytes of an output of the tensor's type.
std::vector<double> StoredValues(tflite::TensorType type, const std::string& bytes) {
    // The reverse of BytesOf as far as the layout goes, but it does not undo the quantisation: an
    // output byte of 178 comes back as 178 and not as the real it stands for. Check therefore
    // brings the expected value to the stored form as well.
    std::vector<double> values(bytes.size() / ElementSize(type));
    for (size_t index = 0; index < values.size(); ++index) {
        const char* const element = bytes.data() + index * ElementSize(type);
        switch (type) {
            case tflite::TensorType_FLOAT32: {
                float stored;
                std::memcpy(&stored, element, sizeof(stored));
                // Widening to double is exact, so no further error enters before the comparison.
                values[index] = stored;
                break;
            }
            case tflite::TensorType_INT32: {
                int32_t stored;
                std::memcpy(&stored, element, sizeof(stored));
                values[index] = stored;
                break;
            }
            case tflite::TensorType_INT16: {
                int16_t stored;
                std::memcpy(&stored, element, sizeof(stored));
                values[index] = stored;
                break;
            }
            case tflite::TensorType_INT8:
                // The sign has to be taken from int8_t, as plain char may be unsigned on some
                // platforms: the byte 0xFD must read as -3 and not as 253.
                values[index] = static_cast<int8_t>(*element);
                break;
            default:
                // Here the cast works the other way: where char is signed, the byte 0xB2 would
                // read as -78 instead of 178.
                values[index] = static_cast<uint8_t>(*element);
                break;
        }
    }
    return values;
}

// A file that does not exist gives an empty string and no error. Check depends on this for
// error.txt, whose absence means that the model ran.
std::string ReadFile(const fs::path& path) {
    // Binary mode keeps the bytes of models and tensors as they are on platforms that would
    // otherwise translate line ends.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // bytes are in the file before node is started to read it.
    std::ofstream(path, std::ios::binary) << bytes;
}

/// Whether a float result of the runtime matches the evaluator's: within 1e-5 of its value
/// plus a few units in the last place of float at the largest magnitude of the result, which
/// the runtime's single-precision sums and library functions may lose.
bool FloatsMatch(double actual, double expected, double largest) {
    // A comparison with NaN is false, so without this branch a NaN that both sides agree on would
    // count as a mismatch. A NaN on one side alone remains a failure.
    if (std::isnan(actual) || std::isnan(expected)) {
        return std::isnan(actual) && std::isnan(expected);
    }
    // The floor keeps the unit above zero for an output whose expected values are all zero. The
    // tolerance is then about 5e-37, so in effect the runtime has to return zero as well.
    const double ulp = std::numeric_limits<float>::epsilon() * std::max(largest, 1e-30);
    // The relative part vanishes where the expected value is near zero, as when large terms of a
    // sum cancel; the second part still allows for the rounding of those terms. With a largest
    // value of 100 and an expected value of 2, the bound is 2e-5 + 4.8e-5, or about 6.8e-5.
    return std::abs(actual - expected) <= 1e-5 * std::abs(expected) + 4 * ulp;
}

/// Empty when node can run the TFLite runtime here; otherwise why not.
std::string RuntimeUnavailable() {
    // The file is looked for first, so that a runtime that was never installed is reported as
    // such, with the script to run, before any process is started.
    if (!fs::exists(fs::path(QAVREN_TFLITE_RUNTIME) / "tflite_web_api_cc_simd.wasm")) {
        return "the TFLite runtime is not installed (scripts/install-tflite-runtime.sh)";
    }
    // Started with no model folder, the script is expected to print one line, "ready", and exit
    // with 0. Its error stream is dropped, because a failure here leads to a skipped test with a
    // reason and not to an error.
    const std::string command =
        "node " + std::string(QAVREN_RUN_TFLITE) + " " + QAVREN_TFLITE_RUNTIME + " 2>/dev/null";
    FILE* const pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "node cannot be started";
    }
    // Seven bytes are enough for "ready", its newline and the terminator. A longer line is cut to
    // 15 characters and then differs from the expected text, as it should.
    char line[16] = {};
    // fgets keeps the newline, hence its place in the comparison. A null result means that node
    // ended without printing anything.
    const bool ready =
        std::fgets(line, sizeof(line), pipe) != nullptr && std::string(line) == "ready\n";
    // pclose stands on the left so that it runs whatever `ready` is: it closes the pipe and waits
    // for the child. With the operands swapped, a script that is not ready would be left without
    // either.
    if (pclose(pipe) != 0 || !ready) {
        return "node cannot run the TFLite runtime here";
    }
    // The empty string is the sign for "available", which RunTable tests for.
    return {};
}

/// Runs the model in each folder, all in one start of the runtime; false when the script itself
/// failed.
bool RunModels(const std::vector<fs::path>& folders) {
    // The command begins like the probe in RuntimeUnavailable, and each folder follows as one more
    // argument. The script finds the model and its inputs there under the fixed names that Prepare
    // gives them, and leaves its results in the same folder.
    std::string command = "node " + std::string(QAVREN_RUN_TFLITE) + " " + QAVREN_TFLITE_RUNTIME;
    for (const fs::path& folder : folders) {
        command += " " + folder.string();
    }
    // The call returns when the script has ended, so the results can be read at once. A model that
    // the runtime refuses has to leave the exit status at 0 and its message in error.txt: the test
    // of custom operators asserts this result although none of its models can run.
    return std::system(command.c_str()) == 0;
}

/// A graph of the table, exported and prepared to run.
struct PreparedCase {
    // Points into the table given to RunTable, which outlives the prepared cases.
    const RuntimeCase* entry;
    // Held by pointer so that the graph keeps its address when the case is moved into the vector
    // or the vector grows.
    std::unique_ptr<CaseGraph> graph;
    fs::path folder;
    // In the order of the graph's inputs, which may differ from the order of the model's. The
    // evaluator takes them in this order.
    std::vector<Array> inputs;
    // The flatbuffer is read in place, so these bytes must stay unchanged for as long as a
    // reference obtained from them is in use.
    std::string modelBytes;
};

// The result refers into `modelBytes` and is no copy: the string has to outlive it, and a
// temporary must not be passed. The first subgraph is the one that holds the exported graph.
const tflite::SubGraph& SubgraphOf(const std::string& modelBytes) {
    return *tflite::GetModel(modelBytes.data())->subgraphs()->Get(0);
}

/// The graph tensor whose id names the TFLite tensor.
template <typename Tensors>
size_t PositionByName(const Tensors& tensors, const std::string& name) {
    // The exported names are the ids in decimal: a tensor with id 12 is looked up as "12". When
    // nothing matches, the result is the size of the list, one past the last valid position, and
    // callers have to test for it before they index.
    for (size_t position = 0; position < tensors.size(); ++position) {
        if (std::to_string(tensors[position]->GetId()) == name) {
            return position;
        }
    }
    return tensors.size();
}

/// Exports the graph with the pass into the folder and writes the inputs in the model's order.
::testing::AssertionResult Prepare(PreparedCase& prepared) {
    // The pass is told no path, and its file appears in the working directory. That directory
    // belongs to the whole process, so it is remembered here and put back as soon as the pass has
    // run.
    const fs::path previous = fs::current_path();
    // The folder has to exist before it can become the working directory.
    fs::create_directories(prepared.folder);
    fs::current_path(prepared.folder);
    Pass::Create<pass::SerializeGraphToTFLitePass>()->RunOnGraph(prepared.graph->GetGraph());
    fs::current_path(previous);
    // The file's name is the pass's own choice, so it is found by listing the folder. This has to
    // happen before the inputs are written, or they would be counted too.
    std::vector<fs::path> written;
    for (const auto& file : fs::directory_iterator(prepared.folder)) {
        written.push_back(file.path());
    }
    // No file means that nothing was exported, and several would leave it unclear which one is the
    // model; either ends the case with a failure.
    if (written.size() != 1) {
        return ::testing::AssertionFailure() << "the pass wrote " << written.size() << " files";
    }
    // From here on the model has the one name under which the script looks for it.
    fs::rename(written[0], prepared.folder / "model.tflite");
    prepared.modelBytes = ReadFile(prepared.folder / "model.tflite");

    const Graph& graph = prepared.graph->GetGraph();
    // The fixed seed makes each run of a case use the same inputs. They are kept in the case
    // because Check must evaluate the graph on exactly the values that the runtime received.
    prepared.inputs = testing::RandomInputs(graph, 7);
    const tflite::SubGraph& subgraph = SubgraphOf(prepared.modelBytes);
    const std::vector<Input*> graphInputs = graph.GetInputs();
    // The files are numbered by the model's inputs, while the values lie in the graph's order, and
    // the tensor name joins the two. If model input 0 bears the id of graph input 1, then
    // input-0.bin is filled from inputs[1].
    for (size_t index = 0; index < subgraph.inputs()->size(); ++index) {
        const tflite::Tensor& tensor = *subgraph.tensors()->Get(subgraph.inputs()->Get(index));
        const size_t position = PositionByName(graphInputs, tensor.name()->str());
        // Without this test a name that matches nothing would index one past the end of the
        // inputs.
        if (position == graphInputs.size()) {
            return ::testing::AssertionFailure() << "model input " << index << " is no graph input";
        }
        WriteFile(
            prepared.folder / ("input-" + std::to_string(index) + ".bin"),
            BytesOf(graphInputs[position]->GetShape(), tensor.type(), prepared.inputs[position]));
    }
    return ::testing::AssertionSuccess();
}

/// Compares what the runtime computed with what the graph means.
::testing::AssertionResult Check(const PreparedCase& prepared) {
    // The runtime's own message is the most useful report, and a model that did not run has no
    // outputs to compare, so this comes before everything else.
    if (const std::string error = ReadFile(prepared.folder / "error.txt"); !error.empty()) {
        return ::testing::AssertionFailure() << error;
    }
    const Graph& graph = prepared.graph->GetGraph();
    // The evaluator works on the graph and not on the exported model, so a mistake of the export
    // shows up as a difference. Its results come in the order of the graph's outputs.
    const std::vector<Array> expected = testing::Evaluate(graph, prepared.inputs);
    std::vector<const Tensor*> graphOutputs;
    for (const OutputLayer* output : graph.GetOutputs()) {
        // An output layer passes on its operand. It is the operand's id that names the model's
        // output tensor, so the operands are collected for the lookup.
        graphOutputs.push_back(output->GetOperand(0));
    }
    const tflite::SubGraph& subgraph = SubgraphOf(prepared.modelBytes);
    const nlohmann::json described =
        nlohmann::json::parse(ReadFile(prepared.folder / "outputs.json"));
    // Both counts are compared with the graph: the one in the model file and the one that the
    // runtime reported. The loop below indexes all three lists with the same counter or with a
    // position derived from it, so they have to agree first.
    if (subgraph.outputs()->size() != graphOutputs.size() ||
        described.size() != graphOutputs.size()) {
        return ::testing::AssertionFailure()
               << "the model has " << described.size() << " outputs where the graph has "
               << graphOutputs.size();
    }
    for (size_t index = 0; index < described.size(); ++index) {
        const tflite::Tensor& tensor = *subgraph.tensors()->Get(subgraph.outputs()->Get(index));
        // As with the inputs, the model may list its outputs in another order. `index` counts the
        // model's outputs and their files, while `position` counts the graph's.
        const size_t position = PositionByName(graphOutputs, tensor.name()->str());
        if (position == graphOutputs.size()) {
            return ::testing::AssertionFailure()
                   << "model output " << index << " is no graph output";
        }
        const Shape& shape = graphOutputs[position]->GetShape();
        const Array& want = expected[position];
        // Written in the form that outputs.json uses, extents joined by commas: a shape of [1, 5,
        // 4, 4] becomes "1,5,4,4", and a shape without dimensions becomes the empty string.
        std::string extents;
        for (const uint32_t extent : want.dimensions.GetDims()) {
            extents += (extents.empty() ? "" : ",") + std::to_string(extent);
        }
        // Compared before the values, since two shapes with the same number of elements, such as
        // [2, 30] and [1, 60], could otherwise pass unnoticed.
        if (described[index]["shape"] != extents) {
            return ::testing::AssertionFailure()
                   << "output " << index << " has shape [" << described[index]["shape"]
                   << "] where [" << extents << "] is meant";
        }
        const std::vector<double> actual =
            StoredValues(tensor.type(),
                         ReadFile(prepared.folder / ("output-" + std::to_string(index) + ".bin")));
        // The largest magnitude of the whole output sets the absolute part of the tolerance in
        // FloatsMatch. Quantised and integer outputs do not use it.
        double largest = 0;
        for (const double value : want.values) {
            largest = std::max(largest, std::abs(value));
        }
        for (size_t element = 0; element < want.GetSize(); ++element) {
            // For a quantised output this turns the expected real into its integer, so the
            // difference is counted in steps: with scale 0.05 and zero point 128, an expected 1.0
            // is 148, and 147 to 149 are accepted. Booleans and plain integers have to match
            // exactly.
            const double stored = StoredValue(shape, want.values[element]);
            // A quantised result may lie one step off: the runtime rescales in fixed point.
            const bool matches = shape.GetDataType().GetKind() == DataType::Float32
                                     ? FloatsMatch(actual[element], stored, largest)
                                     : std::abs(actual[element] - stored) <=
                                           (shape.GetDataType().IsQuantized() ? 1 : 0);
            // The first element that differs ends the check, so a wrong layer gives one message
            // and not one for each element.
            if (!matches) {
                return ::testing::AssertionFailure()
                       << "output " << index << " element " << element << " is " << actual[element]
                       << " where " << stored << " is meant";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

/// That the runtime loaded the model up to its custom operator, and refused it for that
/// operator alone: it has no kernel of that name.
::testing::AssertionResult IsRefusedForItsCustomOperator(const PreparedCase& prepared) {
    // Only the first operator code is looked at. That is enough because each graph checked this
    // way consists of a single layer.
    const tflite::Model& model = *tflite::GetModel(prepared.modelBytes.data());
    const tflite::OperatorCode& code = *model.operator_codes()->Get(0);
    // If the exporter gave the kind a builtin operator, the case would belong in one of the tables
    // that compare values.
    if (code.deprecated_builtin_code() != tflite::BuiltinOperator_CUSTOM) {
        return ::testing::AssertionFailure() << "the model's operator is builtin";
    }
    // If the model did run, this is empty and the search below fails, so the case is reported.
    const std::string error = ReadFile(prepared.folder / "error.txt");
    const std::string expected = "unresolved custom op: " + code.custom_code()->str();
    // The name is part of the text searched for, so a refusal for another reason or another
    // operator does not count. The runtime may put more words around it.
    if (error.find(expected) == std::string::npos) {
        return ::testing::AssertionFailure() << "not refused for \"" << expected << "\": " << error;
    }
    return ::testing::AssertionSuccess();
}

using Checker = ::testing::AssertionResult (*)(const PreparedCase& prepared);

// Builds and exports all graphs, runs the script once over all their folders, then checks each
// result. Starting node and loading the runtime is thus paid for once per table, besides the
// probe.
void RunTable(const std::vector<RuntimeCase>& table, Checker check = Check) {
    if (const std::string reason = RuntimeUnavailable(); !reason.empty()) {
        // The macro returns from this function and not from the test that called it, as does the
        // ASSERT below. The tests therefore make the call to RunTable their last statement.
        GTEST_SKIP() << reason;
    }
    // It has to live until the checks are done, since they read the results from the folders below
    // it.
    test::ScratchDirectory directory;
    std::vector<PreparedCase> cases;
    std::vector<fs::path> folders;
    for (const RuntimeCase& entry : table) {
        // The inputs and the model bytes start out empty; Prepare fills them.
        PreparedCase prepared{&entry, std::make_unique<CaseGraph>(),
                              fs::path(directory.PathOf("case-" + std::to_string(cases.size())))};
        // The graph has to be complete at this point, composites included, because Prepare exports
        // it as it stands.
        entry.build(*prepared.graph);
        const ::testing::AssertionResult ready = Prepare(prepared);
        if (!ready) {
            // A case that cannot be exported is reported by name and left out of the run, while
            // the others go on.
            ADD_FAILURE() << entry.name << ": " << ready.message();
            continue;
        }
        // The path is copied before the next statement moves the case away, after which `prepared`
        // must not be read.
        folders.push_back(prepared.folder);
        cases.push_back(std::move(prepared));
    }
    // If the script itself failed, the folders may hold no results or just some of them, so
    // nothing is checked.
    ASSERT_TRUE(RunModels(folders));
    for (const PreparedCase& prepared : cases) {
        // EXPECT lets the remaining cases be checked after a failure, and the name tells them
        // apart in the log.
        EXPECT_TRUE(check(prepared)) << prepared.entry->name;
    }
}

// One image in the layout that the layers here use: batch, height, width, channels. The channels
// are therefore dimension 3 in the cases below.
Shape Image(uint32_t height, uint32_t width, uint32_t channels) {
    return Float({1, height, width, channels});
}

/// A convolution over a seeded filter [out, kh, kw, in] and bias.
Conv2DLayer* Convolution(CaseGraph& g, Tensor* input, uint32_t outChannels, NNSize filter,
                         NNSize stride, NNPadding padding, NNSize dilation, const Shape& output) {
    // The filter's last extent has to equal the input's channels, so it is read off the input
    // instead of being passed in.
    const uint32_t inChannels = input->GetShape().GetDimensions().GetDims()[3];
    return g.Builder().CreateConv2D(
        output, input, g.Random(Float({outChannels, filter.height, filter.width, inChannels})),
        g.Random(Float({outChannels})), stride, padding, dilation);
}

// Each kind becomes a small graph of its own, so a failure names the one layer that differs.
TEST(TFLiteRuntimeTest, ComputesFloatActivationsAndElementWiseLayers) {
    using Unary = std::function<Layer*(LayerBuilder&, const Shape&, Tensor*)>;
    struct UnaryKind {
        const char* name;
        Unary create;
    };
    const UnaryKind kUnaryKinds[] = {
        {"relu", [](LayerBuilder& b, const Shape& s, Tensor* x) { return b.CreateReLU(s, x); }},
        {"relu1", [](LayerBuilder& b, const Shape& s, Tensor* x) { return b.CreateReLU1(s, x); }},
        {"relu6", [](LayerBuilder& b, const Shape& s, Tensor* x) { return b.CreateReLU6(s, x); }},
        {"sigmoid",
         [](LayerBuilder& b, const Shape& s, Tensor* x) { return b.CreateSigmoid(s, x); }},
        {"tanh", [](LayerBuilder& b, const Shape& s, Tensor* x) { return b.CreateTanh(s, x); }},
        {"hard swish",
         [](LayerBuilder& b, const Shape& s, Tensor* x) { return b.CreateHardSwish(s, x); }},
        {"abs", [](LayerBuilder& b, const Shape& s, Tensor* x) { return b.CreateAbs(s, x); }},
        {"exp", [](LayerBuilder& b, const Shape& s, Tensor* x) { return b.CreateExp(s, x); }},
        {"neg", [](LayerBuilder& b, const Shape& s, Tensor* x) { return b.CreateNeg(s, x); }},
        {"square", [](LayerBuilder& b, const Shape& s, Tensor* x) { return b.CreateSquare(s, x); }},
        {"softmax",
         [](LayerBuilder& b, const Shape& s, Tensor* x) { return b.CreateSoftMax(s, x, 0.7f, 3); }},
    };
    std::vector<RuntimeCase> table;
    for (const UnaryKind& kind : kUnaryKinds) {
        // The kind is captured by value, which makes the entry independent of the loop variable.
        table.push_back({kind.name, [kind](CaseGraph& g) {
                             // An odd shape, so that no vector width divides it.
                             Tensor* const x = g.AddInput(Image(3, 5, 7));
                             g.SetOutput(kind.create(g.Builder(), Image(3, 5, 7), x));
                         }});
    }
    using Binary = std::function<Layer*(LayerBuilder&, const Shape&, Tensor*, Tensor*)>;
    struct BinaryKind {
        const char* name;
        Binary create;
        // The element type of the result: the comparisons give booleans, which Check compares
        // exactly, and the arithmetic kinds give floats.
        DataType::Kind result;
    };
    const BinaryKind kBinaryKinds[] = {
        {"add",
         [](LayerBuilder& b, const Shape& s, Tensor* x, Tensor* y) {
             return b.CreateElementWiseAdd(s, x, y);
         },
         DataType::Float32},
        {"sub",
         [](LayerBuilder& b, const Shape& s, Tensor* x, Tensor* y) {
             return b.CreateElementWiseSub(s, x, y);
         },
         DataType::Float32},
        {"mul",
         [](LayerBuilder& b, const Shape& s, Tensor* x, Tensor* y) {
             return b.CreateElementWiseMul(s, x, y);
         },
         DataType::Float32},
        {"div",
         [](LayerBuilder& b, const Shape& s, Tensor* x, Tensor* y) {
             return b.CreateElementWiseDiv(s, x, y);
         },
         DataType::Float32},
        {"min",
         [](LayerBuilder& b, const Shape& s, Tensor* x, Tensor* y) {
             return b.CreateElementWiseMin(s, x, y);
         },
         DataType::Float32},
        {"prelu",
         [](LayerBuilder& b, const Shape& s, Tensor* x, Tensor* y) {
             return b.CreatePRelu(s, x, y);
         },
         DataType::Float32},
        {"less",
         [](LayerBuilder& b, const Shape& s, Tensor* x, Tensor* y) {
             return b.CreateLess(s, x, y);
         },
         DataType::Boolean},
        {"less equal",
         [](LayerBuilder& b, const Shape& s, Tensor* x, Tensor* y) {
             return b.CreateLessEqual(s, x, y);
         },
         DataType::Boolean},
        {"equal",
         [](LayerBuilder& b, const Shape& s, Tensor* x, Tensor* y) {
             return b.CreateEqual(s, x, y);
         },
         DataType::Boolean},
        {"not equal",
         [](LayerBuilder& b, const Shape& s, Tensor* x, Tensor* y) {
             return b.CreateNotEqual(s, x, y);
         },
         DataType::Boolean},
        {"greater",
         [](LayerBuilder& b, const Shape& s, Tensor* x, Tensor* y) {
             return b.CreateGreater(s, x, y);
         },
         DataType::Boolean},
        {"greater equal",
         [](LayerBuilder& b, const Shape& s, Tensor* x, Tensor* y) {
             return b.CreateGreaterEqual(s, x, y);
         },
         DataType::Boolean},
    };
    for (const BinaryKind& kind : kBinaryKinds) {
        table.push_back(
            {kind.name, [kind](CaseGraph& g) {
                 Tensor* const x = g.AddInput(Image(3, 5, 7));
                 // The second operand is broadcast along height and width.
                 Tensor* const y = g.Random(Float({1, 1, 7}), 0.5, 2);
                 // The output has the extents of the first operand, [1, 3, 5, 7]; the seven values
                 // of the second are repeated at each of its 15 places.
                 g.SetOutput(kind.create(g.Builder(), Shape(kind.result, {1, 3, 5, 7}), x, y));
             }});
    }
    table.push_back({"pow", [](CaseGraph& g) {
                         Tensor* const x = g.AddInput(Image(2, 3, 4));
                         Tensor* const y = g.AddInput(Image(2, 3, 4));
                         // A negative base with a fractional exponent has no real power and would
                         // give NaN, so the base is made non-negative first.
                         auto* const base = g.Builder().CreateAbs(Image(2, 3, 4), x);
                         g.SetOutput(g.Builder().CreatePow(Image(2, 3, 4), base->GetResult(0), y));
                     }});
    // Chains the three operators as not((x and y) or z). Only the last result is an output, so the
    // two before it are covered through their effect on it.
    table.push_back({"logical", [](CaseGraph& g) {
                         const Shape flags(DataType::Boolean, {2, 9});
                         Tensor* const x = g.AddInput(flags);
                         Tensor* const y = g.AddInput(flags);
                         Tensor* const z = g.AddInput(flags);
                         auto* const both = g.Builder().CreateLogicalAnd(flags, x, y);
                         auto* const either =
                             g.Builder().CreateLogicalOr(flags, both->GetResult(0), z);
                         g.SetOutput(g.Builder().CreateLogicalNot(flags, either->GetResult(0)));
                     }});
    RunTable(table);
}

// One window, used for a convolution, a depthwise convolution and, when it is not dilated, three
// pools. The output extents follow from (input + both pads - span) / stride + 1, rounded down in
// the division, where span is (filter - 1) * dilation + 1. For "same, stride 2" the height is (7 +
// 2 - 3) / 2 + 1 = 4 and the width (9 + 2 - 3) / 2 + 1 = 5.
struct WindowCase {
    const char* name;
    Shape input;
    uint32_t channels;  // of the filter's output, or the depth multiplier
    NNSize filter;      // width, height
    NNSize stride;
    NNPadding padding;  // top, right, bottom, left
    NNSize dilation;
    // Its channel count holds for the plain convolution. The depthwise form and the pools take
    // just the height and width from it and derive their channels from the input.
    Shape output;
};

// SAME pads as much as ceil(input / stride) outputs need, the odd element at the tail.
const WindowCase kWindowCases[] = {
    {"valid", Image(7, 6, 3), 4, {3, 3}, {1, 1}, {}, {1, 1}, Image(5, 4, 4)},
    {"same, stride 2", Image(7, 9, 3), 4, {3, 3}, {2, 2}, {1, 1, 1, 1}, {1, 1}, Image(4, 5, 4)},
    {"same, odd tail", Image(8, 8, 2), 3, {3, 3}, {2, 2}, {0, 1, 1, 0}, {1, 1}, Image(4, 4, 3)},
    {"dilated", Image(9, 8, 2), 3, {3, 3}, {1, 1}, {}, {2, 2}, Image(5, 4, 3)},
    {"dilated, same", Image(6, 7, 2), 2, {3, 3}, {1, 1}, {2, 2, 2, 2}, {2, 2}, Image(6, 7, 2)},
    {"wide filter, stride along the width",
     Image(5, 9, 3),
     2,
     {3, 1},
     {2, 1},
     {},
     {1, 1},
     Image(5, 4, 2)},
};

TEST(TFLiteRuntimeTest, ComputesFloatConvolutionsAndPools) {
    std::vector<RuntimeCase> table;
    for (const WindowCase& window : kWindowCases) {
        // Capturing a reference is enough here, as the window table has static storage and
        // outlives the test.
        table.push_back({window.name, [&window](CaseGraph& g) {
                             Tensor* const x = g.AddInput(window.input);
                             g.SetOutput(Convolution(g, x, window.channels, window.filter,
                                                     window.stride, window.padding, window.dilation,
                                                     window.output));
                         }});
        table.push_back(
            {window.name, [&window](CaseGraph& g) {
                 // The depthwise form, each input channel to two output channels.
                 Tensor* const x = g.AddInput(window.input);
                 // Three input channels give six outputs. The filter keeps 1 as its first extent
                 // and carries these six in its last one, unlike the plain convolution's [out,
                 // height, width, in].
                 const uint32_t channels = window.input.GetDimensions().GetDims()[3] * 2;
                 const ArrayRef<uint32_t> out = window.output.GetDimensions().GetDims();
                 g.SetOutput(g.Builder().CreateDepthwiseConv2D(
                     Image(out[1], out[2], channels), x,
                     g.Random(Float({1, window.filter.height, window.filter.width, channels})),
                     g.Random(Float({channels})), window.stride, window.padding, window.dilation));
             }});
        // The pool builders below take no dilation, so the dilated windows end here.
        if (window.dilation != NNSize{1, 1}) {
            continue;
        }
        for (const Layer::Kind kind : {Layer::Kind::AvgPool2DLayer, Layer::Kind::MaxPool2DLayer,
                                       Layer::Kind::L2Pool2DLayer}) {
            table.push_back({window.name, [&window, kind](CaseGraph& g) {
                                 Tensor* const x = g.AddInput(window.input);
                                 const ArrayRef<uint32_t> out =
                                     window.output.GetDimensions().GetDims();
                                 // A pool works on each channel by itself, so the result has as
                                 // many channels as the input.
                                 const Shape shape = Image(
                                     out[1], out[2], window.input.GetDimensions().GetDims()[3]);
                                 LayerBuilder& b = g.Builder();
                                 if (kind == Layer::Kind::AvgPool2DLayer) {
                                     g.SetOutput(b.CreateAvgPool2D(shape, x, window.filter,
                                                                   window.stride, window.padding));
                                 } else if (kind == Layer::Kind::MaxPool2DLayer) {
                                     g.SetOutput(b.CreateMaxPool2D(shape, x, window.filter,
                                                                   window.stride, window.padding));
                                 } else {
                                     g.SetOutput(b.CreateL2Pool2D(shape, x, window.filter,
                                                                  window.stride, window.padding));
                                 }
                             }});
        }
    }
    // A transposed convolution grows its input: the extent is (input - 1) * stride + filter -
    // pads. With stride 2 and a filter of 3, a height of 3 gives 7 and a width of 4 gives 9;
    // "same" takes one off each, for 6 and 8.
    struct TransposedCase {
        const char* name;
        NNPadding padding;
        Shape output;
        bool hasBias;
    };
    const TransposedCase kTransposedCases[] = {
        {"transposed, valid", {}, Image(7, 9, 3), true},
        {"transposed, same", {0, 1, 1, 0}, Image(6, 8, 3), true},
        {"transposed, no bias", {}, Image(7, 9, 3), false},
    };
    for (const TransposedCase& transposed : kTransposedCases) {
        table.push_back({transposed.name, [transposed](CaseGraph& g) {
                             Tensor* const x = g.AddInput(Image(3, 4, 2));
                             // The layer takes a bias operand in either case. "No bias" is
                             // expressed as a constant that is zero for all three output channels.
                             Constant* const bias =
                                 transposed.hasBias
                                     ? g.Random(Float({3}))
                                     : Constant::Create(g.GetContext(), Float({3}), 0.0f);
                             g.SetOutput(g.Builder().CreateTransposeConv2D(
                                 transposed.output, x, g.Random(Float({3, 3, 3, 2})), bias, {2, 2},
                                 transposed.padding, {1, 1}));
                         }});
    }
    // The weights are [outputs, inputs]: each of the three rows of ten values is multiplied into
    // five.
    table.push_back({"fully connected", [](CaseGraph& g) {
                         Tensor* const x = g.AddInput(Float({3, 10}));
                         g.SetOutput(g.Builder().CreateFullyConnected(
                             Float({3, 5}), x, g.Random(Float({5, 10})), g.Random(Float({5}))));
                     }});
    RunTable(table);
}

/// A layer followed by an activation, grouped into one composite.
struct FusedCase {
    const char* name;
    // Gets an input of [1, 5, 6, 3] and has to return a layer of the same shape, because the
    // activation is created with that shape too. The 3x3 windows therefore have a pad of 1 on each
    // side.
    std::function<Layer*(CaseGraph& g, Tensor* x)> first;
};

// Each first layer is combined with each activation. The values are compared as in the other
// tests, so a bound that is lost or applied at the wrong place shows up in the results.
TEST(TFLiteRuntimeTest, FusesActivationsIntoTheLayerBeforeThem) {
    const FusedCase kFirstLayers[] = {
        {"conv",
         [](CaseGraph& g, Tensor* x) {
             return Convolution(g, x, 3, {3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}, Image(5, 6, 3));
         }},
        {"depthwise conv",
         [](CaseGraph& g, Tensor* x) {
             return g.Builder().CreateDepthwiseConv2D(
                 Image(5, 6, 3), x, g.Random(Float({1, 3, 3, 3})), g.Random(Float({3})), {1, 1},
                 {1, 1, 1, 1}, {1, 1});
         }},
        {"add",
         [](CaseGraph& g, Tensor* x) {
             return g.Builder().CreateElementWiseAdd(Image(5, 6, 3), x, g.Random(Float({3})));
         }},
        {"sub",
         [](CaseGraph& g, Tensor* x) {
             return g.Builder().CreateElementWiseSub(Image(5, 6, 3), x, g.Random(Float({3})));
         }},
        {"mul",
         [](CaseGraph& g, Tensor* x) {
             // Factors from a wider range than the default spread the products out, which gives
             // the bounds of the activations more to cut off.
             return g.Builder().CreateElementWiseMul(Image(5, 6, 3), x,
                                                     g.Random(Float({3}), -4, 4));
         }},
        {"max pool",
         [](CaseGraph& g, Tensor* x) {
             return g.Builder().CreateMaxPool2D(Image(5, 6, 3), x, {3, 3}, {1, 1}, {1, 1, 1, 1});
         }},
    };
    using Activation = std::function<Layer*(LayerBuilder&, const Shape&, Tensor*)>;
    const Activation kActivations[] = {
        [](LayerBuilder& b, const Shape& s, Tensor* x) { return b.CreateReLU(s, x); },
        [](LayerBuilder& b, const Shape& s, Tensor* x) { return b.CreateReLU1(s, x); },
        [](LayerBuilder& b, const Shape& s, Tensor* x) { return b.CreateReLU6(s, x); },
        // Written as an operator of its own.
        [](LayerBuilder& b, const Shape& s, Tensor* x) { return b.CreateTanh(s, x); },
    };
    std::vector<RuntimeCase> table;
    for (const FusedCase& first : kFirstLayers) {
        for (const Activation& activation : kActivations) {
            // Both references point into arrays local to this test. That holds because RunTable
            // calls the lambdas before the test returns.
            table.push_back({first.name, [&first, &activation](CaseGraph& g) {
                                 Tensor* const x = g.AddInput(Image(5, 6, 3));
                                 Layer* const layer = first.first(g, x);
                                 Layer* const last =
                                     activation(g.Builder(), Image(5, 6, 3), layer->GetResult(0));
                                 // The output is set while the activation still stands in the
                                 // graph itself; the grouping comes after it and carries the use
                                 // over to the composite.
                                 g.SetOutput(last);
                                 g.Compose(layer, 2);
                             }});
        }
    }
    // Stands apart from the loop because its tensors have two dimensions, whereas the loop's
    // layers work on images.
    table.push_back({"fully connected", [](CaseGraph& g) {
                         Tensor* const x = g.AddInput(Float({2, 6}));
                         Layer* const layer = g.Builder().CreateFullyConnected(
                             Float({2, 4}), x, g.Random(Float({4, 6}), -3, 3),
                             g.Random(Float({4})));
                         g.SetOutput(g.Builder().CreateReLU6(Float({2, 4}), layer->GetResult(0)));
                         g.Compose(layer, 2);
                     }});
    RunTable(table);
}

TEST(TFLiteRuntimeTest, ComputesDataMovementResizesAndReductions) {
    using Build = std::function<void(CaseGraph&, Tensor*)>;
    struct MovementCase {
        const char* name;
        Build build;
    };
    // Each reads an input of [1, 4, 5, 3].
    const MovementCase kCases[] = {
        {"concat along the channels",
         [](CaseGraph& g, Tensor* x) {
             // The constant adds two channels to the input's three, hence five.
             Tensor* const inputs[] = {x, g.Random(Image(4, 5, 2))};
             g.SetOutput(g.Builder().CreateConcat(Image(4, 5, 5), inputs, 3));
         }},
        {"concat along the height",
         [](CaseGraph& g, Tensor* x) {
             // The input comes second here, so that its values have to land behind the two rows of
             // the constant.
             Tensor* const inputs[] = {g.Random(Image(2, 5, 3)), x};
             g.SetOutput(g.Builder().CreateConcat(Image(6, 5, 3), inputs, 1));
         }},
        {"pad",
         [](CaseGraph& g, Tensor* x) {
             // Each row of the table is a dimension, with the padding before and after it: the
             // height grows by 1 + 2 to 7 and the width by 0 + 1 to 6.
             g.SetOutput(g.Builder().CreatePad(Image(7, 6, 3), x,
                                               g.Int32s({0, 0, 1, 2, 0, 1, 0, 0}, {4, 2})));
         }},
        {"pad with a value",
         [](CaseGraph& g, Tensor* x) {
             // The height grows by 1 to 5 and the width by 2 + 1 to 8. The new places hold 0.75,
             // which sets them apart from the zeros of the plain pad.
             g.SetOutput(g.Builder().CreatePad(
                 Image(5, 8, 3), x, g.Int32s({0, 0, 0, 1, 2, 1, 0, 0}, {4, 2}),
                 Constant::Create(g.GetContext(), Float({1}), 0.75f)));
         }},
        {"mirror pad, reflecting",
         [](CaseGraph& g, Tensor* x) {
             // Reflecting leaves the edge element out: a row a b c d e with two places before it
             // starts c b a b c.
             g.SetOutput(g.Builder().Create<MirrorPadLayer>(
                 Image(6, 8, 3), x, g.Int32s({0, 0, 1, 1, 2, 1, 0, 0}, {4, 2}),
                 MirrorPadLayer::Mode::REFLECT));
         }},
        {"mirror pad, symmetric",
         [](CaseGraph& g, Tensor* x) {
             // The symmetric mode repeats the edge element: with the same padding the row starts b
             // a a b c. The two modes give the same shape, so just the values can tell them apart.
             g.SetOutput(g.Builder().Create<MirrorPadLayer>(
                 Image(6, 8, 3), x, g.Int32s({0, 0, 1, 1, 2, 1, 0, 0}, {4, 2}),
                 MirrorPadLayer::Mode::SYMMETRIC));
         }},
        {"gather",
         [](CaseGraph& g, Tensor* x) {
             // Picks columns 4, 0 and 2. The indices are out of order on purpose of the result: a
             // gather that sorted them or took a plain range would differ.
             g.SetOutput(g.Builder().CreateGather(Float({1, 4, 3, 3}), x, g.Int32s({4, 0, 2}), 2));
         }},
        {"reshape",
         [](CaseGraph& g, Tensor* x) {
             g.SetOutput(g.Builder().CreateReshape(Float({2, 30}), x));
         }},
        {"reverse",
         [](CaseGraph& g, Tensor* x) {
             g.SetOutput(g.Builder().CreateReverse(Image(4, 5, 3), x, g.Int32s({2})));
         }},
        {"slice",
         [](CaseGraph& g, Tensor* x) {
             // The first list holds the starts and the second the sizes: rows 1 and 2, columns 2
             // to 4, channels 1 and 2.
             g.SetOutput(g.Builder().CreateSlice(Image(2, 3, 2), x, g.Int32s({0, 1, 2, 1}),
                                                 g.Int32s({1, 2, 3, 2})));
         }},
        {"transpose",
         [](CaseGraph& g, Tensor* x) {
             // Swaps the height with the channels, so [1, 4, 5, 3] becomes [1, 3, 5, 4].
             g.SetOutput(
                 g.Builder().CreateTranspose(Float({1, 3, 5, 4}), x, g.Int32s({0, 3, 2, 1})));
         }},
        {"split",
         [](CaseGraph& g, Tensor* x) {
             // Two halves of the height, which become two outputs of the model; Check finds out by
             // name which is which.
             const Shape parts[] = {Image(2, 5, 3), Image(2, 5, 3)};
             g.SetOutput(g.Builder().CreateSplit(parts, x, 1, true));
         }},
        {"pack",
         [](CaseGraph& g, Tensor* x) {
             // The input is used twice, around a constant, so one tensor feeds two operands of the
             // layer. The new dimension of extent 3 is put in at position 2.
             Tensor* const inputs[] = {x, g.Random(Image(4, 5, 3)), x};
             auto* const pack =
                 PackLayer::Create(g.GetContext(), Float({1, 4, 3, 5, 3}), inputs, 2);
             // The layer is created directly in the context, so it has to be inserted into the
             // graph by hand before its result can become an output.
             g.Builder().InsertImpl(pack);
             g.SetOutput(pack);
         }},
        {"unpack",
         [](CaseGraph& g, Tensor* x) {
             const Shape parts[] = {Float({1, 4, 3}), Float({1, 4, 3}), Float({1, 4, 3}),
                                    Float({1, 4, 3}), Float({1, 4, 3})};
             // Takes the width apart: five results, each without that dimension. Like the pack
             // layer, it is inserted by hand.
             auto* const unpack = UnpackLayer::Create(g.GetContext(), parts, x, 2);
             g.Builder().InsertImpl(unpack);
             g.SetOutput(unpack);
         }},
        {"space to depth",
         [](CaseGraph& g, Tensor* x) {
             // The width of 5 cannot be divided into blocks of 2, so one column is cut off first.
             // The 2x2 blocks then turn [4, 4, 3] into [2, 2, 12].
             auto* const slice = g.Builder().CreateSlice(Image(4, 4, 3), x, g.Int32s({0, 0, 0, 0}),
                                                         g.Int32s({1, 4, 4, 3}));
             g.SetOutput(g.Builder().CreateSpaceToDepth(Image(2, 2, 12), slice->GetResult(0), 2));
         }},
        {"bilinear resize",
         [](CaseGraph& g, Tensor* x) {
             // With neither flag, output row y reads at y * 4 / 7: row 1 lies at about 0.57,
             // between input rows 0 and 1.
             g.SetOutput(g.Builder().CreateResize(Image(7, 9, 3), x, ResizeLayer::Mode::BILINEAR,
                                                  false, false));
         }},
        {"bilinear resize, corners aligned",
         [](CaseGraph& g, Tensor* x) {
             // Here the first and last rows of input and output coincide, so the step is 3 / 6 and
             // row 1 reads at 0.5.
             g.SetOutput(g.Builder().CreateResize(Image(7, 9, 3), x, ResizeLayer::Mode::BILINEAR,
                                                  true, false));
         }},
        {"bilinear resize, half-pixel centres",
         [](CaseGraph& g, Tensor* x) {
             // Centres are matched instead of corners: row 1 reads at 1.5 * 4 / 7 - 0.5, about
             // 0.36. The three bilinear cases share their shapes, so a flag lost in the export
             // shows in the values.
             g.SetOutput(g.Builder().CreateResize(Image(7, 9, 3), x, ResizeLayer::Mode::BILINEAR,
                                                  false, true));
         }},
        {"nearest resize",
         [](CaseGraph& g, Tensor* x) {
             g.SetOutput(g.Builder().CreateResize(Image(8, 7, 3), x, ResizeLayer::Mode::NEAREST,
                                                  false, false));
         }},
        {"nearest resize, half-pixel centres",
         [](CaseGraph& g, Tensor* x) {
             // The height shrinks from 4 to 3. Output row 2 reads at 2.5 * 4 / 3, which is row 3,
             // whereas without the half-pixel shift it would be row 2.
             g.SetOutput(g.Builder().CreateResize(Image(3, 7, 3), x, ResizeLayer::Mode::NEAREST,
                                                  false, true));
         }},
        {"mean, dimensions kept",
         [](CaseGraph& g, Tensor* x) {
             g.SetOutput(g.Builder().CreateMean(Image(1, 1, 3), x, g.Int32s({1, 2}), true));
         }},
        {"sum",
         [](CaseGraph& g, Tensor* x) {
             // Reduces the height and the channels and drops both, which leaves the batch and the
             // width.
             g.SetOutput(g.Builder().CreateSum(Float({1, 5}), x, g.Int32s({1, 3}), false));
         }},
        {"reduce max",
         [](CaseGraph& g, Tensor* x) {
             g.SetOutput(g.Builder().CreateReduceMax(Float({1, 4, 5}), x, g.Int32s({3}), false));
         }},
        {"reduce min, dimensions kept",
         [](CaseGraph& g, Tensor* x) {
             g.SetOutput(g.Builder().CreateReduceMin(Image(4, 1, 3), x, g.Int32s({2}), true));
         }},
    };
    std::vector<RuntimeCase> table;
    for (const MovementCase& entry : kCases) {
        // The input is created here, once for all entries, which is why each builder receives it
        // as `x`.
        table.push_back(
            {entry.name, [&entry](CaseGraph& g) { entry.build(g, g.AddInput(Image(4, 5, 3))); }});
    }
    RunTable(table);
}

TEST(TFLiteRuntimeTest, ComputesQuantisedLayersWithinOneStep) {
    constexpr auto UInt8 = DataType::UInt8;
    constexpr auto Int8 = DataType::Int8;
    // The scales differ clearly from channel to channel, so that using one channel's scale for
    // another changes the result. Cases with fewer channels take a prefix of the list.
    const std::vector<float> kChannelScales = {0.004f, 0.011f, 0.007f, 0.02f, 0.009f, 0.013f};
    std::vector<RuntimeCase> table = {
        {"uint8 conv, same",
         [](CaseGraph& g) {
             Tensor* const x = g.AddInput(Quantised(UInt8, {1, 6, 5, 3}, 0.02f, 128));
             // The bias gets the scale 0.02 * 0.01 = 0.0002, shared by all four channels.
             g.SetOutput(
                 g.Builder().CreateConv2D(Quantised(UInt8, {1, 6, 5, 4}, 0.1f, 120), x,
                                          g.Random(Quantised(UInt8, {4, 3, 3, 3}, 0.01f, 120)),
                                          g.RandomReals(g.BiasShape(4, 0.02f, {0.01f}), -0.5, 0.5),
                                          {1, 1}, {1, 1, 1, 1}, {1, 1}));
         }},
        {"int8 conv, weights per channel, strided",
         [&kChannelScales](CaseGraph& g) {
             // Four scales for the four output channels; the bias below takes the same view, so
             // its scales match the weights channel by channel.
             const ArrayRef<float> scales(kChannelScales.data(), 4);
             Tensor* const x = g.AddInput(Quantised(Int8, {1, 7, 6, 3}, 0.03f, -3));
             // The padding differs between left and right: the height is (7 + 2 - 3) / 2 + 1 = 4
             // and the width (6 + 1 - 3) / 2 + 1 = 3.
             g.SetOutput(
                 g.Builder().CreateConv2D(Quantised(Int8, {1, 4, 3, 4}, 0.08f, 5), x,
                                          g.Random(g.PerChannel({4, 3, 3, 3}, scales)),
                                          g.RandomReals(g.BiasShape(4, 0.03f, scales), -0.5, 0.5),
                                          {2, 2}, {1, 1, 1, 0}, {1, 1}));
         }},
        {"int8 depthwise conv, weights per channel",
         [&kChannelScales](CaseGraph& g) {
             Tensor* const x = g.AddInput(Quantised(Int8, {1, 7, 7, 3}, 0.03f, 2));
             // For a depthwise filter the output channels lie in the last dimension, so the six
             // scales belong to dimension 3 and not to dimension 0.
             g.SetOutput(g.Builder().CreateDepthwiseConv2D(
                 Quantised(Int8, {1, 4, 4, 6}, 0.05f, -4), x,
                 g.Random(g.PerChannel({1, 3, 3, 6}, kChannelScales)),
                 g.RandomReals(g.BiasShape(6, 0.03f, kChannelScales), -0.5, 0.5), {2, 2},
                 {1, 1, 1, 1}, {1, 1}));
         }},
        {"uint8 depthwise conv, dilated",
         [](CaseGraph& g) {
             Tensor* const x = g.AddInput(Quantised(UInt8, {1, 8, 8, 2}, 0.02f, 128));
             // A filter of 2 with dilation 2 spans 3 elements, so 8 shrinks to 6.
             g.SetOutput(g.Builder().CreateDepthwiseConv2D(
                 Quantised(UInt8, {1, 6, 6, 2}, 0.05f, 130), x,
                 g.Random(Quantised(UInt8, {1, 2, 2, 2}, 0.01f, 127)),
                 g.RandomReals(g.BiasShape(2, 0.02f, {0.01f}), -0.5, 0.5), {1, 1}, {}, {2, 2}));
         }},
        {"int8 transposed conv, weights per channel",
         [&kChannelScales](CaseGraph& g) {
             const ArrayRef<float> scales(kChannelScales.data(), 3);
             Tensor* const x = g.AddInput(Quantised(Int8, {1, 3, 4, 2}, 0.03f, 1));
             g.SetOutput(g.Builder().CreateTransposeConv2D(
                 Quantised(Int8, {1, 6, 8, 3}, 0.05f, -2), x,
                 g.Random(g.PerChannel({3, 3, 3, 2}, scales)),
                 g.RandomReals(g.BiasShape(3, 0.03f, scales), -0.5, 0.5), {2, 2}, {0, 1, 1, 0},
                 {1, 1}));
         }},
        {"uint8 mean",
         [](CaseGraph& g) {
             Tensor* const x = g.AddInput(Quantised(UInt8, {1, 4, 5, 3}, 0.02f, 128));
             // Input and output share scale and zero point, so what is left to round is the
             // average itself.
             g.SetOutput(g.Builder().CreateMean(Quantised(UInt8, {1, 1, 1, 3}, 0.02f, 128), x,
                                                g.Int32s({1, 2}), true));
         }},
        {"uint8 bilinear resize",
         [](CaseGraph& g) {
             Tensor* const x = g.AddInput(Quantised(UInt8, {1, 3, 4, 2}, 0.02f, 128));
             g.SetOutput(g.Builder().CreateResize(Quantised(UInt8, {1, 5, 7, 2}, 0.02f, 128), x,
                                                  ResizeLayer::Mode::BILINEAR, false, true));
         }},
        {"uint8 fully connected",
         [](CaseGraph& g) {
             Tensor* const x = g.AddInput(Quantised(UInt8, {2, 9}, 0.02f, 128));
             g.SetOutput(g.Builder().CreateFullyConnected(
                 Quantised(UInt8, {2, 5}, 0.05f, 128), x,
                 g.Random(Quantised(UInt8, {5, 9}, 0.01f, 128)),
                 g.RandomReals(g.BiasShape(5, 0.02f, {0.01f}), -0.5, 0.5)));
         }},
        {"uint8 add, other scales",
         [](CaseGraph& g) {
             Tensor* const x = g.AddInput(Quantised(UInt8, {1, 3, 5, 7}, 0.02f, 100));
             Tensor* const y = g.AddInput(Quantised(UInt8, {1, 3, 5, 7}, 0.03f, 140));
             // All three tensors have a grid of their own, so both operands have to be rescaled.
             // For 1.0 + 0.6 the stored values are 150 and 160, and the result 1.6 is stored as
             // 160.
             g.SetOutput(g.Builder().CreateElementWiseAdd(
                 Quantised(UInt8, {1, 3, 5, 7}, 0.05f, 128), x, y));
         }},
        {"int8 mul",
         [](CaseGraph& g) {
             Tensor* const x = g.AddInput(Quantised(Int8, {1, 3, 5, 7}, 0.02f, 1));
             Tensor* const y = g.AddInput(Quantised(Int8, {1, 3, 5, 7}, 0.03f, -2));
             // The output grid covers about -0.64 to 0.635, so larger products end up at the ends
             // of the int8 range.
             g.SetOutput(
                 g.Builder().CreateElementWiseMul(Quantised(Int8, {1, 3, 5, 7}, 0.005f, 0), x, y));
         }},
        {"uint8 max pool",
         [](CaseGraph& g) {
             Tensor* const x = g.AddInput(Quantised(UInt8, {1, 7, 9, 3}, 0.02f, 128));
             g.SetOutput(g.Builder().CreateMaxPool2D(Quantised(UInt8, {1, 4, 5, 3}, 0.02f, 128), x,
                                                     {3, 3}, {2, 2}, {1, 1, 1, 1}));
         }},
        {"int8 average pool",
         [](CaseGraph& g) {
             Tensor* const x = g.AddInput(Quantised(Int8, {1, 7, 6, 3}, 0.02f, -5));
             g.SetOutput(g.Builder().CreateAvgPool2D(Quantised(Int8, {1, 5, 4, 3}, 0.02f, -5), x,
                                                     {3, 3}, {1, 1}, {}));
         }},
        {"uint8 relu6",
         [](CaseGraph& g) {
             Tensor* const x = g.AddInput(Quantised(UInt8, {2, 11}, 0.05f, 128));
             // On this grid the bounds 0 and 6 are the stored values 128 and 248, both within
             // uint8.
             g.SetOutput(g.Builder().CreateReLU6(Quantised(UInt8, {2, 11}, 0.05f, 128), x));
         }},
        {"uint8 concat",
         [](CaseGraph& g) {
             Tensor* const x = g.AddInput(Quantised(UInt8, {1, 2, 3, 2}, 0.02f, 128));
             Tensor* const y = g.AddInput(Quantised(UInt8, {1, 2, 3, 3}, 0.02f, 128));
             Tensor* const inputs[] = {x, y};
             g.SetOutput(
                 g.Builder().CreateConcat(Quantised(UInt8, {1, 2, 3, 5}, 0.02f, 128), inputs, 3));
         }},
        {"quantize to int8",
         [](CaseGraph& g) {
             Tensor* const x = g.AddInput(Float({3, 7}));
             // The single case with a float input and a quantised output: the expected reals are
             // put on the grid by StoredValue, and one step, here 0.01, is allowed.
             g.SetOutput(g.Builder().CreateQuantize(Quantised(Int8, {3, 7}, 0.01f, 3), x));
         }},
        {"dequantize from uint8",
         [](CaseGraph& g) {
             Tensor* const x = g.AddInput(Quantised(UInt8, {3, 7}, 0.02f, 128));
             // The output is float, so it is held to the tolerance of FloatsMatch and not to a
             // step.
             g.SetOutput(g.Builder().CreateDequantize(Float({3, 7}), x));
         }},
        {"int8 conv with a fused relu",
         [](CaseGraph& g) {
             Tensor* const x = g.AddInput(Quantised(Int8, {1, 5, 5, 2}, 0.03f, 0));
             // A local array is enough, because PerChannel and BiasShape copy the scales into the
             // context's arena before the lambda returns.
             const float scales[] = {0.01f, 0.02f};
             Layer* const conv = g.Builder().CreateConv2D(
                 Quantised(Int8, {1, 3, 3, 2}, 0.05f, -10), x,
                 g.Random(g.PerChannel({2, 3, 3, 2}, scales)),
                 g.RandomReals(g.BiasShape(2, 0.03f, scales), -0.5, 0.5), {1, 1}, {}, {1, 1});
             // With zero point -10 a real 0 is stored as -10, so the fused lower bound has to be
             // -10 and not the integer 0.
             g.SetOutput(g.Builder().CreateReLU(Quantised(Int8, {1, 3, 3, 2}, 0.05f, -10),
                                                conv->GetResult(0)));
             g.Compose(conv, 2);
         }},
    };
    RunTable(table);
}

// The kinds without a builtin operator are written as custom operators, which only a runtime
// that registers kernels of their names can run.
TEST(TFLiteRuntimeTest, LeavesCustomOperatorsToARuntimeThatProvidesThem) {
    // Each entry builds a graph of a single layer, so the first operator code of the model is the
    // one under test.
    const std::vector<RuntimeCase> table = {
        {"elu",
         [](CaseGraph& g) {
             Tensor* const x = g.AddInput(Float({2, 5}));
             g.SetOutput(g.Builder().CreateElu(Float({2, 5}), x, 1.0f));
         }},
        {"cast",
         [](CaseGraph& g) {
             Tensor* const x = g.AddInput(Float({2, 5}));
             g.SetOutput(g.Builder().CreateCast(Shape(DataType::Int32, {2, 5}), x));
         }},
        {"depth to space",
         [](CaseGraph& g) {
             Tensor* const x = g.AddInput(Image(2, 3, 8));
             g.SetOutput(g.Builder().CreateDepthToSpace(Image(4, 6, 2), x, 2));
         }},
        {"layer normalisation",
         [](CaseGraph& g) {
             Tensor* const x = g.AddInput(Float({2, 6}));
             g.SetOutput(g.Builder().CreateLayerNorm(Float({2, 6}), x, g.Random(Float({6})),
                                                     g.Random(Float({6})), 1, 1));
         }},
        {"requantize",
         [](CaseGraph& g) {
             Tensor* const x = g.AddInput(Quantised(DataType::UInt8, {2, 5}, 0.02f, 128));
             g.SetOutput(
                 g.Builder().CreateRequantize(Quantised(DataType::UInt8, {2, 5}, 0.05f, 100), x));
         }},
    };
    // With this checker no values are compared: a case passes when the runtime names the custom
    // operator as the one it cannot resolve.
    RunTable(table, IsRefusedForItsCustomOperator);
}

}  // namespace
}  // namespace qavren::qir
