// One module that holds a layer of every kind, from building to destruction.

#include <sstream>
#include <string>

#include <gmock/gmock.h>

#include "qavren/qir/Visitor.h"
#include "qavren/qir/print/Printing.h"
#include "tests/support/LayerCatalog.h"

namespace qavren::qir {
namespace {

using test::LayerCatalog;

/// Counts the layers it is shown, whatever their kind.
class CountingVisitor : public GraphVisitor {
public:
    using GraphVisitor::GraphVisitor;

    void VisitLayer(const Layer&) override { ++layers; }

    size_t layers = 0;
};

TEST(ModuleOfEveryKind, IsVisitedPrintedAndDestroyed) {
    LayerCatalog catalog;
    Graph& graph = *catalog.GetModule().GetEntryGraph();
    for (const LayerCatalog::Entry& entry : LayerCatalog::Entries()) {
        graph.GetLayers().push_back(catalog.Make(entry.kind));
    }
    ASSERT_EQ(graph.GetLayers().size(), Layer::kKindCount);

    CountingVisitor visitor(graph);
    visitor.Visit();
    EXPECT_EQ(visitor.layers, Layer::kKindCount);

    std::ostringstream dump;
    dump << catalog.GetModule();
    for (const LayerCatalog::Entry& entry : LayerCatalog::Entries()) {
        EXPECT_THAT(dump.str(),
                    ::testing::HasSubstr(std::string(LayerKindId::GetKindName(entry.kind))))
            << entry.kind;
    }
    // The catalog destroys the module, and with it every layer, when it goes.
}

}  // namespace
}  // namespace qavren::qir
