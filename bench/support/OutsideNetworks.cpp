/*
 * Turns lines of JSON into finished models of the C interface. The reader unzips the whole file
 * and keeps each line as text beside its name; the line is parsed again when a network is tested
 * for quantised operands or built. Building walks the subgraphs from number 0 and recurses into
 * those that operands refer to. The builder owns neither models nor constant values: it appends
 * both to the vectors of the `OutsideModel`, which therefore cleans up after a failed build as
 * well as a finished one.
 */
#include "bench/support/OutsideNetworks.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

namespace qavren::bench {
namespace {

using Json = nlohmann::json;

// The operand types of the C interface whose values are quantised.
constexpr std::array<int, 6> kQuantisedTypes = {5, 7, 11, 12, 13, 14};

// The 6-bit value of a base64 symbol: 'A' is 0, 'a' is 26, '0' is 52. Anything else, '=' included,
// gives -1.
int DecodeSextet(char symbol) {
    if (symbol >= 'A' && symbol <= 'Z') {
        return symbol - 'A';
    }
    if (symbol >= 'a' && symbol <= 'z') {
        return symbol - 'a' + 26;
    }
    if (symbol >= '0' && symbol <= '9') {
        return symbol - '0' + 52;
    }
    if (symbol == '+') {
        return 62;
    }
    if (symbol == '/') {
        return 63;
    }
    return -1;
}

/// The bytes of standard base64 text; the padding and anything else outside the alphabet end it.
std::vector<uint8_t> DecodeBase64(const std::string& text) {
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int count = 0;
    for (const char symbol : text) {
        const int sextet = DecodeSextet(symbol);
        if (sextet < 0) {
            break;
        }
        // Only the low `count` bits are still pending; older ones move up and are cut off by the
        // cast to a byte. For "TQ==", 19 and 16 make 1232 with 12 bits, and 1232 >> 4 is the byte
        // 77; the '=' then ends the loop and the 4 bits left over are dropped.
        bits = (bits << 6) | static_cast<uint32_t>(sextet);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<uint8_t>(bits >> count));
        }
    }
    return bytes;
}

// Reads dimensions as well as operand indices. A value that is no array makes the JSON library
// throw.
std::vector<uint32_t> Indices(const Json& list) {
    return list.get<std::vector<uint32_t>>();
}

/// Builds the models of one network, each subgraph once, those it refers to first.
class ModelBuilder {
public:
    // `network`, `models` and `values` are kept by reference and must outlive the builder. Relaxed
    // computation applies when either the caller or the network asks for it.
    ModelBuilder(const Json& network, bool relaxed, std::vector<QavrenModel*>& models,
                 std::vector<std::unique_ptr<uint64_t[]>>& values)
        : mNetwork(network),
          mRelaxed(relaxed || network.value("relaxed", false)),
          mModels(models),
          mValues(values),
          mBuilt(network.at("subgraphs").size(), nullptr) {}

    /// The finished model of subgraph `index`, or null.
    QavrenModel* Build(uint64_t index) {
        // Each subgraph is built on first use, and later references share that model. The index
        // must be below the number of subgraphs, and references must form no cycle, because the
        // slot is filled only once `Create` has returned.
        if (mBuilt[index] == nullptr) {
            mBuilt[index] = Create(mNetwork.at("subgraphs").at(index));
        }
        return mBuilt[index];
    }

private:
    // Takes the code of a call already made, reports a failure under the network's name and
    // returns whether it succeeded, so that calls can be chained with &&.
    bool Call(const char* function, int code) const {
        if (code != QAVREN_SUCCESS) {
            std::fprintf(stderr, "%s: %s returned %d\n",
                         mNetwork.at("name").get<std::string>().c_str(), function, code);
        }
        return code == QAVREN_SUCCESS;
    }

    /// A copy of the bytes that lives as long as the models, aligned for any element type.
    const void* Hold(const std::vector<uint8_t>& bytes) {
        // Whole 8-byte words, at least one: 0 bytes take 1 word, 8 take 2 and 9 take 2. Empty data
        // thus still has an address that is not null. Growth of `mValues` moves the pointers but
        // not the arrays, so addresses handed out earlier stay valid.
        mValues.push_back(std::make_unique<uint64_t[]>(bytes.size() / 8 + 1));
        std::memcpy(mValues.back().get(), bytes.data(), bytes.size());
        return mValues.back().get();
    }

    // Adds one operand and then whatever its lifetime calls for. `index` must be the operand's
    // position in the model, which holds because `Fill` adds the operands in the order of the
    // list.
    bool AddOperand(QavrenModel* model, const Json& graph, int32_t index) {
        const Json& operand = graph.at("operands").at(index);
        const std::vector<uint32_t> dims = Indices(operand.value("dims", Json::array()));
        // `type` points into `dims`, which therefore has to live until the call below. An operand
        // without dimensions passes null and a count of 0.
        const QavrenOperandType type = {
            operand.at("type").get<int32_t>(), static_cast<uint32_t>(dims.size()),
            dims.empty() ? nullptr : dims.data(), operand.value("scale", 0.0f),
            operand.value("zero_point", 0)};
        if (!Call("QavrenModel_addOperand", QavrenModel_addOperand(model, &type))) {
            return false;
        }
        // Scales per channel come on top of the operand's type, so they are set once the operand
        // exists.
        if (operand.contains("channel_scales")) {
            const std::vector<float> scales =
                operand.at("channel_scales").get<std::vector<float>>();
            const QavrenSymmPerChannelQuantParams quant = {operand.value("channel_dim", 0u),
                                                           static_cast<uint32_t>(scales.size()),
                                                           scales.data()};
            if (!Call("QavrenModel_setOperandSymmPerChannelQuantParams",
                      QavrenModel_setOperandSymmPerChannelQuantParams(model, index, &quant))) {
                return false;
            }
        }
        const std::string lifetime = operand.at("lifetime").get<std::string>();
        if (lifetime == "constant") {
            const std::vector<uint8_t> bytes = DecodeBase64(operand.value("data", ""));
            // The model reads the values in place, so it gets the held copy and not `bytes`, which
            // ends with this block.
            return Call("QavrenModel_setOperandValue",
                        QavrenModel_setOperandValue(model, index, Hold(bytes), bytes.size()));
        }
        if (lifetime == "subgraph") {
            // Recursion finishes the referenced model before this one takes it as a value.
            QavrenModel* referenced = Build(operand.at("subgraph").get<uint64_t>());
            return referenced != nullptr &&
                   Call("QavrenModel_setOperandValueFromModel",
                        QavrenModel_setOperandValueFromModel(model, index, referenced));
        }
        const std::vector<uint32_t> inputs = Indices(graph.at("inputs"));
        const bool input = std::find(inputs.begin(), inputs.end(), index) != inputs.end();
        // A null value of length 0 marks an optional operand as left out. One that is also a model
        // input gets no value here, since the execution supplies it.
        if (lifetime == "omitted" && !input) {
            return Call("QavrenModel_setOperandValue",
                        QavrenModel_setOperandValue(model, index, nullptr, 0));
        }
        return true;
    }

    // The order matters: operations name operands by index, so all operands come first, and
    // `finish` comes last because it closes the model to changes.
    bool Fill(QavrenModel* model, const Json& graph) {
        for (uint64_t index = 0; index < graph.at("operands").size(); ++index) {
            if (!AddOperand(model, graph, static_cast<int32_t>(index))) {
                return false;
            }
        }
        for (const Json& operation : graph.at("operations")) {
            const std::vector<uint32_t> inputs = Indices(operation.at("inputs"));
            const std::vector<uint32_t> outputs = Indices(operation.at("outputs"));
            const int code =
                QavrenModel_addOperation(model, operation.at("type").get<QavrenOperationType>(),
                                         static_cast<uint32_t>(inputs.size()), inputs.data(),
                                         static_cast<uint32_t>(outputs.size()), outputs.data());
            if (!Call("QavrenModel_addOperation", code)) {
                return false;
            }
        }
        const std::vector<uint32_t> inputs = Indices(graph.at("inputs"));
        const std::vector<uint32_t> outputs = Indices(graph.at("outputs"));
        const int identified = QavrenModel_identifyInputsAndOutputs(
            model, static_cast<uint32_t>(inputs.size()), inputs.data(),
            static_cast<uint32_t>(outputs.size()), outputs.data());
        return Call("QavrenModel_identifyInputsAndOutputs", identified) &&
               Call("QavrenModel_relaxComputationFloat32toFloat16",
                    QavrenModel_relaxComputationFloat32toFloat16(model, mRelaxed)) &&
               Call("QavrenModel_finish", QavrenModel_finish(model));
    }

    QavrenModel* Create(const Json& graph) {
        QavrenModel* model = nullptr;
        if (!Call("QavrenModel_create", QavrenModel_create(&model))) {
            return nullptr;
        }
        // Recorded before it is filled, so that a model whose filling fails is still freed by the
        // owner, and so that the main model stands at the front, where `Get` looks.
        mModels.push_back(model);
        return Fill(model, graph) ? model : nullptr;
    }

    const Json& mNetwork;
    bool mRelaxed;
    std::vector<QavrenModel*>& mModels;
    std::vector<std::unique_ptr<uint64_t[]>>& mValues;
    // One slot per subgraph, null until its model is finished. The pointers do not own; `mModels`
    // does the freeing.
    std::vector<QavrenModel*> mBuilt;
};

}  // namespace

std::vector<OutsideNetwork> ReadOutsideNetworks(const std::string& path) {
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return {};
    }
    std::string text;
    std::array<char, 1 << 16> chunk;
    int read = 0;
    // `gzread` returns 0 at the end of the data and a negative number on an error, which is told
    // apart after the loop.
    while ((read = gzread(file, chunk.data(), static_cast<unsigned>(chunk.size()))) > 0) {
        text.append(chunk.data(), static_cast<size_t>(read));
    }
    const bool failed = read < 0;
    gzclose(file);
    if (failed) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return {};
    }
    std::vector<OutsideNetwork> networks;
    size_t start = 0;
    while (start < text.size()) {
        // Without a final newline `find` gives npos, and the minimum turns that into the end of
        // the text. For "a\nb" the lines end at 1 and 3, and `start` goes from 0 to 2 to 4, which
        // ends the loop.
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        // With exceptions off, malformed text yields a discarded value. One such line, or one
        // without a name, rejects the whole file instead of leaving a partial list.
        const Json parsed = Json::parse(line, nullptr, false);
        if (parsed.is_discarded() || !parsed.contains("name")) {
            std::fprintf(stderr, "%s holds a line that is no network\n", path.c_str());
            return {};
        }
        // The name is copied out of the parsed value, which does not refer to `line`, so the line
        // can be moved.
        networks.push_back({parsed.at("name").get<std::string>(), std::move(line)});
    }
    return networks;
}

// Looks at the operands of subgraph 0 alone; quantised operands that occur only in a referenced
// subgraph do not count.
bool IsQuantised(const OutsideNetwork& network) {
    const Json parsed = Json::parse(network.line);
    for (const Json& operand : parsed.at("subgraphs").at(0).at("operands")) {
        const int type = operand.at("type").get<int>();
        if (std::find(kQuantisedTypes.begin(), kQuantisedTypes.end(), type) !=
            kQuantisedTypes.end()) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<OutsideModel> OutsideModel::Build(const OutsideNetwork& network, bool relaxed) {
    // The constructor is private, which `std::make_unique` could not reach.
    std::unique_ptr<OutsideModel> built(new OutsideModel);
    const Json parsed = Json::parse(network.line);
    ModelBuilder builder(parsed, relaxed, built->mModels, built->mValues);
    // The main model is created first, before those it refers to.
    if (builder.Build(0) == nullptr) {
        // Dropping `built` here frees the models created before the failure.
        return nullptr;
    }
    return built;
}

// The body runs before the members are destroyed, so the models are gone before the constant
// values they read in place.
OutsideModel::~OutsideModel() {
    for (QavrenModel* model : mModels) {
        QavrenModel_free(model);
    }
}

}  // namespace qavren::bench
