// The attribute lines of a layer's node in the Graphviz dump, from its class's attribute list.

#include <sstream>
#include <string>
#include <utility>

#include "qavren/qir/layers/Layers.h"
#include "qir/print/TextParts.h"

namespace qavren::qir {
namespace {

/// "{attr}: {value}<BR ALIGN=\"LEFT\"/>" per attribute that the class keeps.
template <typename Class>
void VisualizeImpl(const Class& layer, std::ostream& out) {
    ForEachKeptAttribute(layer, [&](const auto& attribute, const auto& value) {
        out << attribute.name << ": ";
        PrintAttributeValue(out, value);
        out << "<BR ALIGN=\"LEFT\"/>";
    });
}

}  // namespace

std::string Layer::Visualize() const {
    std::ostringstream out;
    Visualize(out);
    return std::move(out).str();
}

void Layer::Visualize(std::ostream& out) const {
    dispatch(*this, [&](const auto& layer) { VisualizeImpl(layer, out); });
}

}  // namespace qavren::qir
