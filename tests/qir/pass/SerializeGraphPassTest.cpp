#include "qavren/qir/pass/SerializeGraphPass.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "qavren/qir/Graph.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::qir::pass {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct OneLayerGraph {
    OneLayerGraph() {
        Tensor* const input = context.CreateTensor<Auxiliary>(Shape(DataType::Float32, {2}));
        graph.GetLayers().push_back(new (context.GetAllocator().allocate<ReLULayer>())
                                        ReLULayer(Shape(DataType::Float32, {2}), input));
    }

    Context context;
    std::unique_ptr<Module, ModuleDeleter> module{Module::Create(context)};
    Graph& graph{*module->CreateGraph()};
};

TEST(SerializeGraphPass, WritesTheImageWithConstantsToANewFile) {
    EXPECT_THAT(SerializeGraphPass::MakeFileName(), MatchesRegex("graph-[0-9]+-[0-9]+\\.qir"));

    OneLayerGraph sample;
    test::ScratchDirectory directory;
    directory.Enter();
    auto pass = Pass::Create<SerializeGraphPass>();
    EXPECT_STREQ(pass->GetPassName(), "SerializeGraphPass");
    EXPECT_TRUE(pass->RunOnGraph(sample.graph));

    std::ostringstream expected;
    ASSERT_TRUE(sample.graph.Serialize(expected, true));
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory.Path())) {
        ++files;
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(file)), {});
        EXPECT_EQ(written, expected.str());
    }
    EXPECT_EQ(files, 1u);
}

TEST(SerializeGraphPass, AFileThatCannotBeWrittenIsReportedAndThePassSucceeds) {
    OneLayerGraph sample;
    test::ScratchDirectory directory;
    directory.Enter();
    // A working directory that is gone takes no new file, whoever asks.
    const std::string gone = directory.PathOf("gone");
    std::filesystem::create_directory(gone);
    std::filesystem::current_path(gone);
    std::filesystem::remove(gone);
    test::LogCapture log;
    auto pass = Pass::Create<SerializeGraphPass>();
    const bool succeeded = pass->RunOnGraph(sample.graph);
    std::filesystem::current_path(directory.Path());
    EXPECT_TRUE(succeeded);
    EXPECT_THAT(log.Text(), HasSubstr("ERROR: Fail to write the graph image graph-"));
}

}  // namespace
}  // namespace qavren::qir::pass
