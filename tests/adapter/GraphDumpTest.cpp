/*
 * Checks the Graphviz text that graphDump writes for a model. MakeAddModel and the expected text
 * kAddDump belong together: the same model is dumped to a stream, to the log and, by way of
 * ModelBuilder::Finish, to a file, and each result is compared with that one text. A separate
 * model covers names that need escaping and the parts a dump leaves out.
 */
#include "qavren/adapter/GraphDump.h"

#include <sstream>

#include <gmock/gmock.h>

#include "qavren/adapter/ModelBuilder.h"
#include "qavren/adapter/Utils.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::adapter {
namespace {

using test::LogCapture;
using ::testing::ElementsAre;

/// Two inputs added into one output.
Model MakeAddModel() {
    Model model;
    ModelBuilder builder(&model);
    const uint32_t dimensions[] = {1, 2, 2, 3};
    const QavrenOperandType tensor = {QAVREN_TENSOR_FLOAT32, 4, dimensions, 0.0F, 0};
    const QavrenOperandType scalar = {QAVREN_INT32, 0, nullptr, 0.0F, 0};
    // Operands are numbered in the order they are added: 0 and 1 are the inputs, 2 the scalar and
    // 3 the output.
    builder.AddOperand(tensor);
    builder.AddOperand(tensor);
    builder.AddOperand(scalar);
    builder.AddOperand(tensor);
    const int32_t fuse = QAVREN_FUSED_NONE;
    builder.SetOperandValue(2, &fuse, sizeof(fuse));
    const uint32_t inputs[] = {0, 1, 2};
    const uint32_t outputs[] = {3};
    builder.AddOperation(QAVREN_ADD, 3, inputs, 1, outputs);
    // The count of 2 takes just the first two entries of the array shared with the operation, as
    // operand 2 is a constant and not a model input.
    builder.IdentifyInputsAndOutputs(2, inputs, 1, outputs);
    return model;
}

// Model inputs and outputs are drawn filled. The doubled backslash leaves a backslash and an n in
// the text, which Graphviz turns into a line break in the label. Edges are numbered only on a side
// with several operands, so the one output edge has no label.
constexpr char kAddDump[] =
    "// header\n"
    "digraph {\n"
    "    d0 [style=filled fillcolor=black fontcolor=white label=\"0 = input[0]\\nTF32(1x2x2x3)\"]\n"
    "    d1 [style=filled fillcolor=black fontcolor=white label=\"1 = input[1]\\nTF32(1x2x2x3)\"]\n"
    "    d2 [label=\"2: COPY\\nI32\"]\n"
    "    d3 [style=filled fillcolor=black fontcolor=white label=\"3 = "
    "output[0]\\nTF32(1x2x2x3)\"]\n"
    "    n0 [shape=box ordering=in label=\"0: ADD\"]\n"
    "    d0 -> n0 [label=0]\n"
    "    d1 -> n0 [label=1]\n"
    "    d2 -> n0 [label=2]\n"
    "    n0 -> d3\n"
    "}\n";

TEST(GraphDump, WritesOperandsOperationsAndEdges) {
    const Model model = MakeAddModel();
    std::ostringstream out;
    graphDump("header", model, &out);
    EXPECT_EQ(out.str(), kAddDump);
}

TEST(GraphDump, WithoutAStreamEveryLineIsARecord) {
    const Model model = MakeAddModel();
    const LogCapture log;
    graphDump("header", model, nullptr);
    std::string expected;
    std::istringstream lines(kAddDump);
    // getline drops the line break, so it is put back after each record.
    for (std::string line; std::getline(lines, line);) {
        expected += "INFO: " + line + "\n";
    }
    EXPECT_EQ(log.Text(), expected);
}

TEST(GraphDump, NamesVendorOperationsEscapedAndCountsSubgraphs) {
    Model model;
    ModelBuilder builder(&model);
    const QavrenOperandType unknown = {77, 0, nullptr, 0.0F, 0};
    builder.AddOperand(unknown);
    const uint32_t indexes[] = {0};
    // The name holds quotes, a backslash and a line break, each of which must be escaped to stay
    // inside the quoted label.
    builder.AddOperationExtension("warp \"fast\"\\\nnow", "acme", nullptr, 1, indexes, 1, indexes);
    // Lists operand 0 twice as output, which brings out the numbered output edges and
    // ordering=out.
    builder.AddOperation(0x10000, 1, indexes, 2, std::vector<uint32_t>{0, 0}.data());
    // These two lines set by hand what the builder calls above did not: two referenced graphs for
    // the count in the note, and a subgraph operand.
    model.mReferenced.resize(2);
    model.mMain.operands[0].lifetime = QavrenOperandLifeTime::kSubgraph;

    const LogCapture log;
    std::ostringstream out;
    graphDump("h", model, &out);
    EXPECT_EQ(out.str(),
              "// h\n"
              "digraph {\n"
              "// NOTE: 2 subgraphs omitted\n"
              "// Subgraph is not supported yet\n"
              "    d0 [label=\"0: SUBGRAPH\\nUnknown\"]\n"
              "    n0 [shape=box label=\"0: warp \\\"fast\\\"\\\\\\nnow\"]\n"
              "    d0 -> n0\n"
              "    n0 -> d0\n"
              "    n1 [shape=box ordering=out label=\"1: Unknown\"]\n"
              "    d0 -> n1\n"
              "    n1 -> d0 [label=0]\n"
              "    n1 -> d0 [label=1]\n"
              "}\n");
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: GetOperationName EXTENSION",
                                         "ERROR: GetOperationName EXTENSION"));
}

TEST(GraphDump, FinishingDumpsWithTheModelDebugBitIntoAFileWhenAPathIsSet) {
    const test::ScratchDirectory directory;
    const test::ScopedEnv path("TVXNN_ADAPTER_GRAPH_DUMP_PATH", directory.PathOf("model_"));
    Model model = MakeAddModel();
    // debugFlags is shared by the whole process. The old value is put back right after Finish,
    // before the ASSERT below could leave the test early.
    const uint32_t oldFlags = std::exchange(debugFlags, kDebugModel);
    const LogCapture log;
    EXPECT_EQ(ModelBuilder(&model).Finish(), QAVREN_SUCCESS);
    debugFlags = oldFlags;

    const std::vector<std::string> files = directory.List();
    ASSERT_EQ(files.size(), 1U);
    // The path is a prefix: the dump appends one group of four digits and five groups of two.
    EXPECT_THAT(files[0], ::testing::MatchesRegex("model_[0-9]{4}(_[0-9]{2}){5}"));
    std::string expected = kAddDump;
    // Replaces the six letters of "header", which start after the three characters "// ", as
    // Finish dumps under its own title.
    expected.replace(3, 6, "ModelBuilder::finish");
    EXPECT_EQ(directory.Read(files[0]), expected);
}

}  // namespace
}  // namespace qavren::adapter
