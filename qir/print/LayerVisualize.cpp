// The attribute lines of a layer's node in the Graphviz dump, from its class's attribute list.

#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "qavren/qir/layers/Layers.h"
#include "qir/print/TextParts.h"

namespace qavren::qir {
namespace {

/// "{attr}: {value}<BR ALIGN=\"LEFT\"/>" per attribute that the class keeps; the values that its
/// constructor computes from its operands are not its own.
template <typename Class>
void VisualizeImpl(const Class& layer, std::ostream& out) {
    std::apply(
        [&](const auto&... attributes) {
            const auto line = [&](const auto& attribute) {
                if constexpr (std::decay_t<decltype(attribute)>::kRole !=
                              AttributeRole::kComputed) {
                    out << attribute.name << ": ";
                    PrintAttributeValue(out, layer.*attribute.member);
                    out << "<BR ALIGN=\"LEFT\"/>";
                }
            };
            (line(attributes), ...);
            (void)line;
        },
        Class::kAttributes);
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
