/*
 * Checks the Graphviz text written for a graph by comparing it with strings built from the names
 * and addresses of live objects. The fixture's helpers build a small graph, then run the node
 * pass, the edge pass or the whole document over it. Tests of single label parts call the
 * visualizer's Write methods directly, without walking a layer list. The later tests take layers
 * from a catalog, feed the document to the dot tool when it is installed, and run the pass that
 * saves the document in the working directory.
 */
#include "qavren/qir/print/GraphVisualizer.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "qavren/qir/Graph.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/GraphVisualizationPass.h"
#include "tests/support/LayerCatalog.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ToString.h"

namespace qavren::qir {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Graphviz breaks a label line here and aligns the text before it to the left. Each attribute line
// ends with this break, so the expected texts repeat it through the {0} placeholder.
constexpr const char* kLeft = "<BR ALIGN=\"LEFT\"/>";

// Identifiers are addresses: the expected texts take them from the objects.
std::string Name(const Tensor& tensor) {
    return fmt::format("{}_{}", tensor.GetName(), tensor.GetId());
}

std::string Name(const Layer& layer) {
    // The shift drops the low three bits of the address, so a layer at 0x1000 is numbered 512. It
    // has to match the visualizer's own numbering, or no expected layer name is found.
    return fmt::format("{}_{}", layer.GetName(), reinterpret_cast<uintptr_t>(&layer) >> 3);
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Wraps port cells in the nested one-row table that the top and bottom of a layer node share. The
// uneven blanks around the equals signs are part of the compared text and must stay.
std::string PortRow(const std::string& cells) {
    return "<TD CELLPADDING =\"0\" CELLSPACING =\"0\">\n<TABLE BORDER =\"0\" CELLBORDER =\"0\" "
           "CELLSPACING =\"0\" CELLPADDING=\"0\" COLUMNS =\"*\"><TR>" +
           cells + "</TR></TABLE></TD>";
}

// Member order matters. The module is created from the context and the graph from the module, so
// they are initialised in that order and destroyed in reverse, the module before its context. The
// visualizer likewise needs the visited set declared ahead of it.
class GraphVisualizerTest : public ::testing::Test {
protected:
    GraphVisualizerTest() : module(Module::Create(context)), graph(*module->CreateGraph()) {}

    template <typename T, typename... Arguments>
    T* Append(Arguments&&... arguments) {
        // The layer is constructed in place in memory from the context's allocator, then appended.
        // The order of Append calls is therefore the order in which the passes meet the layers.
        auto* const layer =
            new (context.GetAllocator().allocate<T>()) T(std::forward<Arguments>(arguments)...);
        graph.GetLayers().push_back(layer);
        return layer;
    }

    /// A ReLU over a graph input of extents 1 x 4, then an output layer.
    void BuildReLU() {
        // The input is not pushed to the layer list, while the output layer has to be pushed by
        // hand. The three pointers are kept so that tests can work out the expected node names.
        input = graph.CreateInput(Shape(DataType::Float32, {1, 4}), 0, true);
        relu = Append<ReLULayer>(Shape(DataType::Float32, {1, 4}), input);
        output = graph.CreateOutput(relu->GetResult(0), 0, true);
        graph.GetLayers().push_back(output);
    }

    std::string Document(bool detailed) const {
        std::ostringstream out;
        graph.Visualize(out, detailed);
        return out.str();
    }

    std::string Pass(bool edges, bool detailed) const {
        // This local set hides the fixture's member, so each call starts with an empty set and
        // calls do not influence each other.
        GraphVisualizer::VisitedSet visited;
        return GraphVisualizer::PrintList(graph.GetLayers(), visited, GraphVisualizer::kAllNodes,
                                          edges, detailed);
    }

    Context context;
    std::unique_ptr<Module, ModuleDeleter> module;
    Graph& graph;
    GraphVisualizer::VisitedSet visited;
    GraphVisualizer visualizer{visited, false, GraphVisualizer::kAllNodes, true};
    // These three stay null until BuildReLU runs, so a test that reads them must call it first.
    Input* input = nullptr;
    ReLULayer* relu = nullptr;
    OutputLayer* output = nullptr;
};

TEST_F(GraphVisualizerTest, TheEdgePassWritesOneEdgePerOperandAndResult) {
    BuildReLU();
    const Tensor& result = *relu->GetResult(0);
    // A result tensor is a node of its own between its producer and its reader, which makes three
    // edges here: input to ReLU, ReLU to its result, result to output layer. Only the edge from a
    // layer to its result carries the shape label. The order is part of the check: per layer,
    // operand edges come before result edges.
    EXPECT_EQ(Pass(true, false), Name(*input) + ":s -> " + Name(*relu) + ":FI_0;\n" + Name(*relu) +
                                     ":FO_0 -> " + Name(result) + ":n[label=\"(1 x 4)\"];\n" +
                                     Name(result) + ":s -> " + Name(*output) + ":FI_0;\n");
}

TEST_F(GraphVisualizerTest, TheNodePassWritesEachTensorOnceInTheColourOfItsFirstUse) {
    BuildReLU();
    const std::string nodes = Pass(false, false);
    // Without details a tensor node still has a body row with one empty cell below its title. The
    // whole node is compared, including indentation and the blank line after it.
    const std::string inputNode =
        "    " + Name(*input) +
        "[label =<<TABLE BORDER =\"1\" CELLBORDER =\"0\" CELLSPACING =\"0\" CELLPADDING =\"4\" "
        "STYLE =\"ROUNDED\">\n<TR><TD STYLE =\"ROUNDED\" BGCOLOR =\"#339966\"><FONT POINT-SIZE "
        "=\"18\" COLOR =\"white\">\n<B>" +
        Name(*input) + "</B></FONT></TD></TR><HR/>\n<TR><TD></TD></TR>\n</TABLE>>];\n\n";
    EXPECT_THAT(nodes, HasSubstr(inputNode));
    // The tensor is both the ReLU's result and the output layer's operand, yet it gets one node.
    // The leading blanks and the trailing "[label" restrict the match to node definitions, since
    // the same name also appears as the title inside the label.
    EXPECT_EQ(Count(nodes, "    " + Name(*relu->GetResult(0)) + "[label"), 1);
    // The graph input above has the colour #339966. This tensor is met first as a result, so it
    // has #996633 and keeps it when the output layer reads it.
    EXPECT_THAT(nodes, HasSubstr("BGCOLOR =\"#996633\"><FONT POINT-SIZE =\"18\" COLOR "
                                 "=\"white\">\n<B>" +
                                 Name(*relu->GetResult(0)) + "</B>"));
    EXPECT_EQ(Count(nodes, "    " + Name(*relu) + "[label"), 1);
    EXPECT_EQ(Count(nodes, "    " + Name(*output) + "[label"), 1);
    // Without details every layer node has an empty attribute row.
    EXPECT_EQ(Count(nodes, "<TR><TD></TD></TR>\n<TR><TD CELLPADDING"), 2);
}

TEST_F(GraphVisualizerTest, TheDocumentHoldsTheNodesThenTheEdges) {
    BuildReLU();
    // The document is the fixed header, the node text, a newline, the edge text and the closing
    // brace. Each pass is rerun here with its own empty set, so the passes must give the same text
    // inside the document as alone.
    EXPECT_EQ(Document(false),
              "\ndigraph G{\n    node [shape=none, margin=0];\n"
              "    compound=true;\n" +
                  Pass(false, false) + "\n" + Pass(true, false) + "\n}");
}

TEST_F(GraphVisualizerTest, ADetailedInputShowsItsShapeTypeAndLink) {
    BuildReLU();
    // Only the graph input gets an IO index line. The ReLU's result, checked next, stops after
    // shape and data type.
    EXPECT_EQ(visualizer.WriteBaseInfo(*input), fmt::format("Shape: (1 x 4){0}data_type: "
                                                            "Float32{0}IO index: 0{0}",
                                                            kLeft));
    EXPECT_EQ(visualizer.WriteBaseInfo(*relu->GetResult(0)),
              fmt::format("Shape: (1 x 4){0}data_type: Float32{0}", kLeft));
    // Looks at the whole document as well, to show that the detailed flag reaches the tensor
    // nodes.
    EXPECT_THAT(Document(true), HasSubstr("IO index: 0"));
}

TEST_F(GraphVisualizerTest, ShapesPrintDynamicExtentsInvalidTypesAndQuantisation) {
    constexpr uint32_t kDyn = Dimensions::kDynamic;
    // A dynamic extent prints as a question mark instead of its numeric marker value, and an empty
    // list still prints its parentheses.
    EXPECT_EQ(visualizer.WriteDimensionsInfo({kDyn, 224, 224, 3}), "(? x 224 x 224 x 3)");
    EXPECT_EQ(visualizer.WriteDimensionsInfo({}), "()");
    EXPECT_EQ(visualizer.WriteShapeOnEdge(Shape(DataType::Float32, {kDyn, 8})), "(? x 8)");
    // A default-constructed data type makes the whole shape print as invalid, although its extents
    // 1 and 4 are given. The longer form below then also leaves out the data type line.
    EXPECT_EQ(visualizer.WriteShapeOnEdge(Shape(DataType(), {1, 4})), "invalid");
    EXPECT_EQ(visualizer.WriteShapeInfo(Shape(DataType(), {1, 4})),
              fmt::format("Shape: invalid{}", kLeft));

    // Scale and offset lines follow the data type for a quantised shape, while the Float32 shapes
    // above print neither.
    const Shape asymmetric(DataType(DataType::Int8, true, true), {2}, 0.5f, -128);
    EXPECT_EQ(visualizer.WriteShapeInfo(asymmetric),
              fmt::format("Shape: (2){0}data_type: Int8-Asymmetric{0}scale: 0.5{0}offset: -128{0}",
                          kLeft));
    // Two scales are replaced by the word per-channel, whereas the two offsets, both 3, print as a
    // single 3.
    const float scales[] = {0.5f, 0.25f};
    const int32_t offsets[] = {3, 3};
    EXPECT_EQ(visualizer.WriteQuantParamsInfo(QuantParams(scales, offsets)),
              fmt::format("scale: per-channel{0}offset: 3{0}", kLeft));
}

TEST_F(GraphVisualizerTest, PortsAreNamedAfterOperandsAndResults) {
    // One tensor serves as every operand, because these checks depend on the number and the names
    // of the ports and not on the operands' contents.
    Tensor* const tensor = context.CreateTensor<Auxiliary>(Shape(DataType::Float32, {1, 4, 4, 8}));
    auto* const conv = Append<Conv2DLayer>(Shape(DataType::Float32, {1, 4, 4, 8}), tensor, tensor,
                                           tensor, NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
    Tensor* const parts[] = {tensor, tensor, tensor, tensor};
    // This layer comes from a factory that takes an array of operands, so Append does not fit and
    // the layer is pushed by hand. Four parts of extent 1 along axis 0 give the result extent 4.
    ConcatLayer* const concat =
        ConcatLayer::Create(context, Shape(DataType::Float32, {4, 4, 4, 8}), parts, 0);
    graph.GetLayers().push_back(concat);

    // A convolution's operands have names of their own. The concatenation's are numbered from 1
    // while its ports count from 0, so port FI_3 is titled Input_4.
    EXPECT_EQ(visualizer.WriteTopLabelField(*conv),
              PortRow("<TD PORT = \"FI_0\">Input</TD><TD PORT = \"FI_1\">Weight</TD>"
                      "<TD PORT = \"FI_2\">Bias</TD>"));
    EXPECT_EQ(visualizer.WriteTopLabelField(*concat),
              PortRow("<TD PORT = \"FI_0\">Input_1</TD><TD PORT = \"FI_1\">Input_2</TD>"
                      "<TD PORT = \"FI_2\">Input_3</TD><TD PORT = \"FI_3\">Input_4</TD>"));
    EXPECT_EQ(visualizer.WriteBottomLabelField(*conv),
              PortRow("<TD PORT = \"FO_0\">Result_1</TD>"));
    // A row without cells does not render: layers without operands or results get one empty cell.
    auto* const nop = Append<NopLayer>();
    EXPECT_EQ(visualizer.WriteTopLabelField(*nop), PortRow("<TD></TD>"));
    EXPECT_EQ(visualizer.WriteBottomLabelField(*nop), PortRow("<TD></TD>"));
    // The same tensor read four times gets one node and four edges.
    EXPECT_EQ(Count(Pass(false, false), "    " + Name(*tensor) + "[label"), 1);
    // The searched text stops before the port name, so the edges into FI_0 to FI_3 all match.
    EXPECT_EQ(Count(Pass(true, false), Name(*tensor) + ":s -> " + Name(*concat)), 4);
}

TEST_F(GraphVisualizerTest, ALayerIsTitledByItsFrontendIndex) {
    BuildReLU();
    // A layer without a location has no index to show. The index 0xFFFFFFFF, set below, is treated
    // the same way, while 7 is printed as it is.
    EXPECT_EQ(visualizer.WriteLayerName(*relu), "ReLULayer_Unknown");
    relu->SetLocation(Location::Create(context, 7, "relu"));
    EXPECT_EQ(visualizer.WriteLayerName(*relu), "ReLULayer_7");
    relu->SetLocation(Location::Create(context, 0xFFFFFFFF, "relu"));
    EXPECT_EQ(visualizer.WriteLayerName(*relu), "ReLULayer_Unknown");
}

TEST_F(GraphVisualizerTest, ACompositeIsAClusterStackedByInvisibleEdges) {
    test::LayerCatalog catalog;
    // The catalog's composite holds a convolution and a ReLU.
    auto* const composite = cast<CompositeLayer>(catalog.Make(Layer::Kind::CompositeLayer));
    // PrintList walks this list, so the composite has to be in it before the passes run.
    catalog.GetModule().GetEntryGraph()->GetLayers().push_back(composite);
    const LayerList& subLayers = composite->GetSubLayers();
    // The lines below dereference the first and second sub-layer, so a wrong count must end the
    // test here.
    ASSERT_EQ(subLayers.size(), 2);
    const Layer& first = subLayers.front();
    const Layer& second = *std::next(subLayers.begin());
    // Cluster and dummy names contain the bare number, so it is computed with the same shift as in
    // Name.
    const uint64_t id = reinterpret_cast<uintptr_t>(composite) >> 3;

    // The invisible chain runs from the composite through its sub-layers, with one dummy point
    // between neighbours. Two sub-layers need one dummy, numbered 0, which is why dummy 1 must be
    // absent from the node text below.
    EXPECT_EQ(visualizer.WriteComposInvisEdge(*composite),
              fmt::format("{}->{}->dummy_{}_0->{}[style=\"invis\"];\n", Name(*composite),
                          Name(first), id, Name(second)));

    // Unlike in the Pass helper, one set goes through both passes here. The edge pass receives it
    // as the node pass left it and must still write its edges.
    GraphVisualizer::VisitedSet visited;
    const LayerList& list = catalog.GetModule().GetEntryGraph()->GetLayers();
    const std::string nodes =
        GraphVisualizer::PrintList(list, visited, GraphVisualizer::kAllNodes, false, false);
    EXPECT_THAT(nodes, HasSubstr(fmt::format("\n    subgraph cluster_{} {{\n", id)));
    EXPECT_THAT(nodes, HasSubstr(fmt::format("    dummy_{}_0[shape=point, style=invis];\n", id)));
    EXPECT_THAT(nodes, Not(HasSubstr(fmt::format("dummy_{}_1", id))));
    EXPECT_THAT(nodes, HasSubstr("    " + Name(*composite) + "[label"));
    EXPECT_THAT(nodes, HasSubstr("</TABLE>>][color=\"#cc3300\"];\n"));
    // The composite's node takes the input ports of its first sub-layer, a convolution.
    EXPECT_THAT(nodes, HasSubstr("<TD PORT = \"FI_1\">Weight</TD>"));

    const std::string edges =
        GraphVisualizer::PrintList(list, visited, GraphVisualizer::kAllNodes, true, false);
    // Edges into the composite's own node are coloured like its cluster. For the first sub-layer
    // the semicolon follows the port directly, so that edge must have no colour attribute.
    EXPECT_THAT(edges, HasSubstr(":s -> " + Name(*composite) + ":FI_0[color=\"#cc3300\"];\n"));
    EXPECT_THAT(edges, HasSubstr(":s -> " + Name(first) + ":FI_0;\n"));
    EXPECT_THAT(edges, HasSubstr(Name(second) + ":FO_0 -> "));
}

TEST(LayerVisualizeTest, ShowsTheAttributesThatTheClassKeeps) {
    Context context;
    Tensor* const tensor = context.CreateTensor<Auxiliary>(Shape(DataType::Float32, {1, 4}));
    const Shape shape(DataType::Float32, {1, 4});
    // The layer type cannot be deduced from the arguments, so callers name it through
    // operator()<T>. The returned pointer is a temporary that lives to the end of the full
    // expression, long enough for the Visualize call on it.
    const auto make = [&]<typename T>(auto&&... arguments) {
        return LayerPtr(new (context.GetAllocator().allocate<T>()) T(arguments...));
    };
    // The labels are the member names, such as mBeta, and 1.0f prints without decimals.
    EXPECT_EQ(make.operator()<SoftMaxLayer>(shape, tensor, 1.0f, 3)->Visualize(),
              fmt::format("mBeta: 1{0}mAxis: 3{0}", kLeft));
    EXPECT_EQ(make.operator()<SumLayer>(shape, tensor, tensor, false)->Visualize(),
              fmt::format("mKeepDims: false{}", kLeft));
    EXPECT_EQ(make.operator()<ReLULayer>(shape, tensor)->Visualize(), "");
    // The group count is computed from the operands, not kept.
    Tensor* const image = context.CreateTensor<Auxiliary>(Shape(DataType::Float32, {1, 4, 4, 8}));
    // The extents of the operands differ from the shapes above, as a convolution needs four of
    // them. The expected text has stride, padding and dilation but no group line.
    EXPECT_EQ(
        make.operator()<GroupConv2DLayer>(shape, image, image, image, NNSize{2, 1},
                                          NNPadding{1, 2, 3, 4}, NNSize{1, 1})
            ->Visualize(),
        fmt::format("mStride: {}{}mPadding: {}{}mDilationRate: {}{}", test::ToString(NNSize{2, 1}),
                    kLeft, test::ToString(NNPadding{1, 2, 3, 4}), kLeft,
                    test::ToString(NNSize{1, 1}), kLeft));

    // One offset and one multiplier belong to each of the two inputs, so both lists have two
    // entries.
    const NNTesseract offsets[] = {{0, 0, 0, 0}, {0, 0, 0, 8}};
    const NNMultiplier multipliers[] = {{1, 1, 1}, {1, 1, 1}};
    Tensor* const inputs[] = {tensor, tensor};
    LayerPtr store(StoreLayer::Create(context, shape, inputs, offsets, multipliers));
    // The pattern fixes the offsets exactly but leaves the text of each multiplier open. Braces
    // and parentheses are escaped because they are operators in a regular expression.
    EXPECT_THAT(store->Visualize(),
                MatchesRegex("mOffsets: \\{\\(N:0, H:0, W:0, C:0\\), \\(N:0, H:0, W:0, C:8\\)\\}"
                             "<BR ALIGN=\"LEFT\"/>mPitchMultipliers: \\{.*, .*\\}<BR "
                             "ALIGN=\"LEFT\"/>"));
}

/// The exit status of `dot -Tsvg` on the document, or nothing when Graphviz is not installed.
std::optional<int> Render(const test::ScratchDirectory& scratch, const std::string& document) {
    // The shell probes for the tool first, so a missing installation gives an empty result and is
    // not confused with a failed rendering.
    if (std::system("command -v dot > /dev/null 2>&1") != 0) {
        return std::nullopt;
    }
    scratch.Write("graph.dot", document);
    // Error output goes to a scratch file that the caller reads after the call. The file names are
    // fixed, so a second call on the same directory replaces the first call's files.
    const std::string command = "dot -Tsvg -o " + scratch.PathOf("graph.svg") + " " +
                                scratch.PathOf("graph.dot") + " 2> " + scratch.PathOf("errors");
    const int status = std::system(command.c_str());
    // The value from std::system is a wait status, not an exit code. A process that ended in
    // another way, such as by a signal, becomes -1, which cannot pass the caller's comparison with
    // 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(GraphVisualizationTest, GraphvizRendersAGraphOfEveryKind) {
    test::LayerCatalog catalog;
    Graph& graph = *catalog.GetModule().GetEntryGraph();
    // All kinds share one graph, so a single rendering covers each node form along with the edges
    // between layers and tensors.
    for (const test::LayerCatalog::Entry& entry : test::LayerCatalog::Entries()) {
        graph.GetLayers().push_back(catalog.Make(entry.kind));
    }
    const test::ScratchDirectory scratch;
    for (const bool detailed : {false, true}) {
        std::ostringstream document;
        graph.Visualize(document, detailed);
        const std::optional<int> status = Render(scratch, document.str());
        if (!status) {
            // The skip leaves the test at once, so without the tool neither form of the document
            // is checked.
            GTEST_SKIP() << "Graphviz's dot is not installed: the document is not rendered";
        }
        EXPECT_EQ(*status, 0) << scratch.Read("errors");
        // Warnings name edges into ports that no node has, which Graphviz draws elsewhere.
        EXPECT_EQ(scratch.Read("errors"), "");
    }
}

TEST(GraphVisualizationPassTest, WritesTheDetailedDocumentToAFileNamedByThreadAndTime) {
    test::LayerCatalog catalog;
    Graph& graph = *catalog.GetModule().GetEntryGraph();
    graph.GetLayers().push_back(catalog.Make(Layer::Kind::Conv2DLayer));
    test::ScratchDirectory scratch;
    // The pass writes to a bare file name, so the scratch directory has to be the working
    // directory before it runs.
    scratch.Enter();
    const test::LogCapture log;
    EXPECT_TRUE(Pass::Create<pass::GraphVisualizationPass>()->RunOnGraph(graph));

    const std::vector<std::string> files = scratch.List();
    ASSERT_EQ(files.size(), 1);
    // The thread id in the name equals the test's own because the pass is called directly on this
    // thread.
    EXPECT_THAT(files[0], MatchesRegex(fmt::format("graph-{}-[0-9]+\\.dot", gettid())));
    EXPECT_THAT(log.Lines(), ElementsAre("INFO: Serialize graph to " + files[0]));
    // Node names come from addresses, so drawing the same live graph again gives identical text
    // and the file can be compared as a whole.
    std::ostringstream detailed;
    graph.Visualize(detailed, true);
    EXPECT_EQ(scratch.Read(files[0]), detailed.str());
}

TEST(GraphVisualizationPassTest, ReportsAFileThatCannotBeWrittenAndStillSucceeds) {
    test::LayerCatalog catalog;
    Graph& graph = *catalog.GetModule().GetEntryGraph();
    test::ScratchDirectory scratch;
    scratch.Enter();
    // A working directory that no longer exists takes no new file.
    std::filesystem::create_directory("gone");
    std::filesystem::current_path("gone");
    // The path is taken from the scratch directory because a bare "gone" would now be looked up
    // inside the directory that is being removed.
    std::filesystem::remove(scratch.PathOf("gone"));
    const test::LogCapture log;
    // The pass reports success although no file was written; the failure shows only as the one
    // error line in the log.
    EXPECT_TRUE(Pass::Create<pass::GraphVisualizationPass>()->RunOnGraph(graph));
    ASSERT_EQ(log.Lines().size(), 1);
    EXPECT_THAT(log.Lines()[0],
                MatchesRegex("ERROR: Fail to write graph to graph-[0-9]+-[0-9]+\\.dot"));
}

}  // namespace
}  // namespace qavren::qir
