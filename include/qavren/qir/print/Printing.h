#pragma once

// The text forms of the IR: the one-line labels that messages name layers and tensors by, and the
// dump of modules, graphs, layer lists and layers. Every text here is fixed; callers serialise
// access to the stream.

#include <algorithm>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/Geometry.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/IOLink.h"
#include "qavren/qir/Shape.h"

namespace qavren::qir {

class Constant;
class Graph;
class Layer;
class LayerList;
class Module;
class Tensor;

/// The kind name of the layer; with `withLocation`, and when it has one, "<index>" ("<Unknown>"
/// for no index) and "{source name}" when that is not empty.
std::string PrintLayerName(const Layer& layer, bool withLocation);

struct Printing {
    /// PrintLayerName; a composite adds ":" and the names of its sub-layers.
    static std::string PrettyLayer(const Layer& layer, bool withLocation);

    /// The producer and result index of a layer's result, or the kind (and a graph input's link)
    /// of any other tensor; then " TensorId: " and the id.
    static std::string PrettyTensor(const Tensor& tensor);

    /// The extents with the pitch's height, width and channel in place of the last three; the
    /// dimension text when the pitch is not valid.
    static std::string PrettyLayout(const BasicShape& shape, const Pitch& pitch);
};

/// Stores with more elements print this many and then kElidedElements.
inline constexpr size_t kMaxPrintedElements = 257;
inline constexpr std::string_view kElidedElements = " ... <other elements>";

/// "{a, b}" in the elements' stream forms, cut after kMaxPrintedElements.
std::string FormatList(ArrayRef<NNTesseract> elements);
std::string FormatList(ArrayRef<NNMultiplier> elements);

/// Every graph in order.
std::ostream& operator<<(std::ostream& out, const Module& module);

/// The counts of inputs and outputs, the inputs, an empty line and the layers.
std::ostream& operator<<(std::ostream& out, const Graph& graph);

/// One entry per layer, numbered from 0.
std::ostream& operator<<(std::ostream& out, const LayerList& list);

/// One entry numbered 0.
std::ostream& operator<<(std::ostream& out, const Layer& layer);

/// "[label]", a line end, the tensor indent and the shape.
std::ostream& operator<<(std::ostream& out, const Tensor& tensor);

/// "[", every element and a space, "]". A constant whose bytes do not hold all its elements, such
/// as one restored without data, prints as a tensor instead.
std::ostream& operator<<(std::ostream& out, const Constant& constant);

/// The basic shape, and the quantisation of a quantised type.
std::ostream& operator<<(std::ostream& out, const Shape& shape);

/// The data type followed by the dimensions; "<invalid>" for the invalid type.
std::ostream& operator<<(std::ostream& out, const BasicShape& shape);

/// "<1 x ? x 3>", "<>" for no extents.
std::ostream& operator<<(std::ostream& out, const Dimensions& dimensions);

/// The letter of "NHWC".
std::ostream& operator<<(std::ostream& out, Dimensions::Index index);

/// " scale:" and " offset:" with single values; per-channel values on lines of their own.
std::ostream& operator<<(std::ostream& out, const QuantParams& quantParams);

/// "(H:.., W:.., C:..)" in elements per step, or "<invalid>".
std::ostream& operator<<(std::ostream& out, const Pitch& pitch);

/// The link word in decimal.
std::ostream& operator<<(std::ostream& out, IOLink link);

}  // namespace qavren::qir

namespace qavren::qir::detail {

/// Formats a vector as FormatList writes it; takes no format specification.
template <typename Element>
struct ListFormatter {
    constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }

    auto format(const std::vector<Element>& elements, fmt::format_context& context) const {
        const std::string text = FormatList(elements);
        return std::copy(text.begin(), text.end(), context.out());
    }
};

}  // namespace qavren::qir::detail

/// The offsets and pitch multipliers of a store.
template <>
struct fmt::formatter<std::vector<qavren::NNTesseract>>
    : qavren::qir::detail::ListFormatter<qavren::NNTesseract> {};

template <>
struct fmt::formatter<std::vector<qavren::NNMultiplier>>
    : qavren::qir::detail::ListFormatter<qavren::NNMultiplier> {};
