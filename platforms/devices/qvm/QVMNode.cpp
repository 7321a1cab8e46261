/*
 * Holds the arithmetic behind the node format: cast modes with their element sizes, strides, and
 * the room a node takes. Strides and shapes are kept as eight values in which the first zero marks
 * the end, and printing relies on that. When code is written, Init stores a layer's entry counts
 * in the node and GetNextNode works out where the following node starts.
 */
#include "qavren/platforms/qvm/QVMNode.h"

#include <ostream>

namespace qavren::platforms::qvm {
namespace {

void PrintValues(std::ostream& out, const EightValues& values) {
    for (uint32_t index = 0; index < values.GetRank(); ++index) {
        out << values[index] << ", ";
    }
}

}  // namespace

CastMode GetCastMode(qir::DataType from, qir::DataType to) {
    if (from.GetKind() == qir::DataType::Float16 && to.GetKind() == qir::DataType::Float32) {
        return CastMode::Float16ToFloat32;
    }
    if (from.GetKind() == qir::DataType::Float32 && to.GetKind() == qir::DataType::Float16) {
        return CastMode::Float32ToFloat16;
    }
    return CastMode::Copy;
}

ElementSizes ElementSizesOf(uint16_t mode, qir::DataType input) {
    if (mode == static_cast<uint16_t>(CastMode::Float32ToFloat16)) {
        return {4, 2};
    }
    if (mode != static_cast<uint16_t>(CastMode::Copy)) {
        return {2, 4};
    }
    return {input.GetSize(), input.GetSize()};
}

qir::Dimensions To4D(const qir::Dimensions& dims) {
    return dims.GetRank() == 4 ? dims : qir::Dimensions::NormalizeTo4D(dims);
}

// The first zero ends the list, so 2, 3, 0, 5 has rank 2, and eight nonzero values have rank 8.
uint32_t EightValues::GetRank() const {
    uint32_t rank = 0;
    while (rank < 8 && values[rank] != 0) {
        ++rank;
    }
    return rank;
}

// Each stride is the product of the axes inside it, in elements: channel 4, width 10, height 5 and
// batch 2 give 1, 4, 40, 200 and 400.
Pitch::Pitch(const qir::Pitch& pitch, uint32_t batch) {
    values[0] = 1;
    values[1] = pitch.channel;
    values[2] = pitch.channel * pitch.width;
    values[3] = values[2] * pitch.height;
    values[4] = values[3] * batch;
}

std::ostream& operator<<(std::ostream& out, const Pitch& pitch) {
    out << "Pitch: <";
    PrintValues(out, pitch);
    return out << ">";
}

std::ostream& operator<<(std::ostream& out, const Dimensions& dims) {
    out << "Dimensions: [";
    PrintValues(out, dims);
    return out << "]";
}

void QVMNode::Init(const qir::Layer& layer) {
    StoreUnaligned(mStart + 2, static_cast<uint16_t>(layer.GetOperands().size()));
    StoreUnaligned(mStart + 4, static_cast<uint16_t>(layer.GetResults().size()));
}

uint8_t* QVMNode::GetNextNode(const QVMNode& node, const qir::Layer& layer) {
    const uint64_t entries = layer.GetOperands().size() + layer.GetResults().size();
    return node.mStart + AlignNode(node.GetHeaderSize() + kEntrySize * entries);
}

}  // namespace qavren::platforms::qvm
