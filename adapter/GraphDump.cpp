/*
 * Writes a model's main graph in Graphviz DOT form, with nodes d0, d1 and on for operands, nodes
 * n0, n1 and on for operations, and edges between them. A map from operand index to list position
 * is built first, since both the node styles and the labels need it. Each line is gathered in one
 * buffer and sent off whole, so text that is not followed by EndLine never reaches the output.
 */
#include "qavren/adapter/GraphDump.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "qavren/common/Logging.h"

namespace qavren::adapter {
namespace {

/// Collects one line of the dump and sends it to the stream, or to the log without one.
class Dumper {
public:
    explicit Dumper(std::ostream* out) : mOut(out) {}

    template <typename Value>
    Dumper& operator<<(const Value& value) {
        mLine << value;
        return *this;
    }

    void EndLine() {
        if (mOut != nullptr) {
            *mOut << mLine.str() << std::endl;
        } else {
            QAVREN_LOG(INFO) << mLine.str();
        }
        // Emptying the buffer here keeps the next line from repeating this one.
        mLine.str("");
    }

private:
    std::ostream* mOut;
    std::ostringstream mLine;
};

/// The text between the quotes of a label: a backslash, quote or line break of the caller's
/// text would otherwise end the label or the line.
std::string EscapeLabel(std::string_view text) {
    std::string escaped;
    for (const char character : text) {
        switch (character) {
            case '\\':
                escaped += "\\\\";
                break;
            case '"':
                escaped += "\\\"";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\r':
                escaped += "\\r";
                break;
            default:
                escaped += character;
        }
    }
    return escaped;
}

/// The position in the input or output list; "?" for an operand that a later call took out.
std::string PositionOf(uint32_t index, const std::map<uint32_t, size_t>& positions) {
    const auto found = positions.find(index);
    return found != positions.end() ? std::to_string(found->second) : "?";
}

// Builds the text inside the quotes: index, role, then type and shape. Operand 3, first in the
// input list and with dimensions 1, 224, 224 and 3, starts with "3 = input[0]" and ends with
// "(1x224x224x3)".
void DumpOperandLabel(Dumper& dump, uint32_t index, const OperandInfo& operand,
                      const std::map<uint32_t, size_t>& positions) {
    dump << index;
    switch (operand.lifetime) {
        case QavrenOperandLifeTime::kModelInput:
            dump << " = input[" << PositionOf(index, positions) << "]";
            break;
        case QavrenOperandLifeTime::kModelOutput:
            dump << " = output[" << PositionOf(index, positions) << "]";
            break;
        case QavrenOperandLifeTime::kConstantCopy:
            dump << ": COPY";
            break;
        case QavrenOperandLifeTime::kConstantReference:
            dump << ": REF";
            break;
        case QavrenOperandLifeTime::kNoValue:
            dump << ": NO";
            break;
        case QavrenOperandLifeTime::kSubgraph:
            dump << ": SUBGRAPH";
            break;
        // A temporary has no role to show, so only its index precedes the type.
        case QavrenOperandLifeTime::kTemporaryVariable:
            break;
    }
    const OperandTypeInfo* type = FindOperandType(operand.type);
    // Writes a backslash and the letter n, which DOT turns into a line break inside the label; a
    // real line break would split the dump's line.
    dump << "\\n" << (type != nullptr ? type->shortName : "Unknown");
    if (!operand.dimensions.empty()) {
        dump << "(";
        for (size_t i = 0; i < operand.dimensions.size(); ++i) {
            dump << (i == 0 ? "" : "x") << operand.dimensions[i];
        }
        dump << ")";
    }
}

// A name found by type is used as it is; only the name that came with the operation is escaped, as
// it can hold quotes or line breaks.
std::string OperationName(const Operation& operation) {
    const std::string_view name = FindOperationName(operation.type);
    if (!name.empty()) {
        return std::string(name);
    }
    QAVREN_LOG(ERROR) << "GetOperationName EXTENSION";
    return operation.name.empty() ? "Unknown" : EscapeLabel(operation.name);
}

void DumpOperation(Dumper& dump, size_t index, const Operation& operation) {
    const size_t inputs = operation.inputs.size();
    const size_t outputs = operation.outputs.size();
    dump << "    n" << index << " [shape=box";
    // DOT may otherwise reorder the edges of a node. The attribute covers one side, so the larger
    // side is chosen and a tie goes to the inputs: three inputs and one output give ordering=in.
    if (std::max(inputs, outputs) >= 2) {
        dump << (inputs >= outputs ? " ordering=in" : " ordering=out");
    }
    dump << " label=\"" << index << ": " << OperationName(operation) << "\"]";
    dump.EndLine();

    for (size_t j = 0; j < inputs; ++j) {
        dump << "    d" << operation.inputs[j] << " -> n" << index;
        // Edges carry their argument position only where there is more than one to tell apart.
        if (inputs >= 2) {
            dump << " [label=" << j << "]";
        }
        dump.EndLine();
    }
    for (size_t j = 0; j < outputs; ++j) {
        dump << "    n" << index << " -> d" << operation.outputs[j];
        if (outputs >= 2) {
            dump << " [label=" << j << "]";
        }
        dump.EndLine();
    }
}

}  // namespace

void graphDump(const char* header, const Model& model, std::ostream* out) {
    Dumper dump(out);
    dump << "// " << header;
    dump.EndLine();
    dump << "digraph {";
    dump.EndLine();
    // The referenced graphs are counted in DOT comments and not drawn.
    if (!model.mReferenced.empty()) {
        dump << "// NOTE: " << model.mReferenced.size() << " subgraphs omitted";
        dump.EndLine();
        dump << "// Subgraph is not supported yet";
        dump.EndLine();
    }

    const Subgraph& main = model.mMain;
    std::map<uint32_t, size_t> positions;
    // emplace keeps an existing entry, so an operand listed twice among the inputs shows its first
    // position.
    for (size_t i = 0; i < main.inputIndexes.size(); ++i) {
        positions.emplace(main.inputIndexes[i], i);
    }
    for (size_t i = 0; i < main.outputIndexes.size(); ++i) {
        positions.emplace(main.outputIndexes[i], i);
    }

    for (uint32_t i = 0; i < main.operands.size(); ++i) {
        dump << "    d" << i << " [";
        // The style follows the lists and not the lifetime, so an operand whose label shows a
        // question mark is not filled.
        if (positions.contains(i)) {
            dump << "style=filled fillcolor=black fontcolor=white ";
        }
        dump << "label=\"";
        DumpOperandLabel(dump, i, main.operands[i], positions);
        dump << "\"]";
        dump.EndLine();
    }
    for (size_t k = 0; k < main.operations.size(); ++k) {
        DumpOperation(dump, k, main.operations[k]);
    }
    dump << "}";
    dump.EndLine();
}

}  // namespace qavren::adapter
