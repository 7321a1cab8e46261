/*
 * Formats sizes, paddings and multipliers as one-line text for streams. Each overload writes the
 * fields in parentheses with their labels and returns the stream, so that calls can be chained.
 */
#include "qavren/common/Geometry.h"

#include <ostream>

namespace qavren {

// Width comes first here, so a size 4 wide and 3 high prints as (W:4, H:3); the 3D form below puts
// width last.
std::ostream& operator<<(std::ostream& out, const NNSize& size) {
    return out << "(W:" << size.width << ", H:" << size.height << ")";
}

std::ostream& operator<<(std::ostream& out, const NNSize3D& size) {
    return out << "(D:" << size.depth << ", H:" << size.height << ", W:" << size.width << ")";
}

std::ostream& operator<<(std::ostream& out, const NNCube& cube) {
    return out << "(W:" << cube.width << ", H:" << cube.height << ", C:" << cube.channel << ")";
}

std::ostream& operator<<(std::ostream& out, const NNTesseract& tesseract) {
    return out << "(N:" << tesseract.n << ", H:" << tesseract.h << ", W:" << tesseract.w
               << ", C:" << tesseract.c << ")";
}

// Runs clockwise from the top: paddings 1, 2, 3, 4 print as (T:1, R:2, B:3, L:4).
std::ostream& operator<<(std::ostream& out, const NNPadding& padding) {
    return out << "(T:" << padding.top << ", R:" << padding.right << ", B:" << padding.bottom
               << ", L:" << padding.left << ")";
}

std::ostream& operator<<(std::ostream& out, const NNPadding3D& padding) {
    return out << "(Front:" << padding.front << ", Back:" << padding.back << ", T:" << padding.top
               << ", R:" << padding.right << ", B:" << padding.bottom << ", L:" << padding.left
               << ")";
}

std::ostream& operator<<(std::ostream& out, const NNMultiplier& multiplier) {
    return out << "(W:" << multiplier.mWidth << ", H:" << multiplier.mHeight
               << ", C:" << multiplier.mChannel << ")";
}

}  // namespace qavren
