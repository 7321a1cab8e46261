#pragma once

#include <cstdint>
#include <iosfwd>

namespace qavren {

/// A filter size, stride or dilation.
struct NNSize {
    uint32_t width = 0;
    uint32_t height = 0;

    bool operator==(const NNSize&) const = default;
};

struct NNSize3D {
    uint32_t depth = 0;
    uint32_t height = 0;
    uint32_t width = 0;

    bool operator==(const NNSize3D&) const = default;
};

struct NNCube {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channel = 0;

    bool IsZero() const { return *this == NNCube{}; }
    bool operator==(const NNCube&) const = default;
};

/// The offset or the extent of a region of a four-dimensional tensor.
struct NNTesseract {
    uint32_t n = 0;
    uint32_t h = 0;
    uint32_t w = 0;
    uint32_t c = 0;

    bool IsZero() const { return *this == NNTesseract{}; }
    bool operator==(const NNTesseract&) const = default;
};

/// Component by component; wraps.
constexpr NNTesseract operator+(const NNTesseract& left, const NNTesseract& right) {
    return {left.n + right.n, left.h + right.h, left.w + right.w, left.c + right.c};
}

/// The sides run clockwise from the top.
struct NNPadding {
    uint32_t top = 0;
    uint32_t right = 0;
    uint32_t bottom = 0;
    uint32_t left = 0;

    bool HasPadding() const { return *this != NNPadding{}; }
    bool operator==(const NNPadding&) const = default;
};

struct NNPadding3D {
    uint32_t front = 0;
    uint32_t back = 0;
    uint32_t top = 0;
    uint32_t right = 0;
    uint32_t bottom = 0;
    uint32_t left = 0;

    bool HasPadding() const { return *this != NNPadding3D{}; }
    bool operator==(const NNPadding3D&) const = default;
};

/// The steps of a strided memory access. The names are those of the pitches they multiply, so
/// `mHeight` steps along N, `mWidth` along H and `mChannel` along W.
struct NNMultiplier {
    int32_t mWidth = 0;
    int32_t mHeight = 0;
    int32_t mChannel = 0;

    bool IsValid() const { return mWidth != 0 && mHeight != 0 && mChannel != 0; }
    bool operator==(const NNMultiplier&) const = default;
};

std::ostream& operator<<(std::ostream& out, const NNSize& size);
std::ostream& operator<<(std::ostream& out, const NNSize3D& size);
std::ostream& operator<<(std::ostream& out, const NNCube& cube);
std::ostream& operator<<(std::ostream& out, const NNTesseract& tesseract);
std::ostream& operator<<(std::ostream& out, const NNPadding& padding);
std::ostream& operator<<(std::ostream& out, const NNPadding3D& padding);
std::ostream& operator<<(std::ostream& out, const NNMultiplier& multiplier);

}  // namespace qavren
