/*
 * Runs a small two-input addition through the C interface with a compilation made for debugging,
 * and checks the sums, the return codes and the report folders left on disk. The fixture builds
 * and finishes the model and its compilation for each test, while a run makes its own execution,
 * so a test can rewrite config.json in the scratch path and see the next run act on it. The tests
 * after the fixture's drive the report writer directly and read its files once its scope has
 * closed.
 */
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "qavren/Qavren.h"
#include "qavren/adapter/DebugCompilation.h"
#include "qavren/adapter/DebugExecutor.h"
#include "qavren/runtime/DeviceRegistry.h"
#include "qavren/runtime/Environment.h"
#include "tests/adapter/AdditionModel.h"
#include "tests/compiler/ScriptedTarget.h"
#include "tests/runtime/TestDevice.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren {
namespace {

using adapter::DebugCompilation;
using compiler::TargetId;
using test::ScratchDirectory;
using ::testing::HasSubstr;
using Kind = qir::Layer::Kind;

/// Additions compile for the GPU through a scripted target onto the tests' device.
void ScriptGpu() {
    // The initialiser of a function-local static runs once per process, so the device is
    // registered a single time although SetUp calls this function for each test.
    static const bool kRegistered = [] {
        platforms::DeviceRegistry::Get().Register(TargetId::GPU, [](Executor& executor) {
            return std::make_unique<test::TestDevice>(executor.GetDeviceOptions(), false, false);
        });
        return true;
    }();
    (void)kRegistered;
    // Unlike the registration, the script is set again on each call.
    test::ScriptTarget(TargetId::GPU,
                       {.supported = {Kind::ElementWiseAddLayer, Kind::OutputLayer}});
}

// Returns an empty string for a file that cannot be opened, so a missing report file shows up as a
// failed match or a discarded parse in the caller. Binary mode keeps the bytes exactly as written.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The folders that runs made in the report path.
std::vector<std::string> Reports(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // The tests put config.json beside the run folders as input, so it must not count as a
        // run.
        if (name != "." && name != ".." && name != "config.json") {
            names.push_back(path + "/" + name);
        }
    }
    ::closedir(dir);
    // readdir promises no order. A caller that takes the last entry as the newest run relies on
    // folder names that sort in the order of the runs.
    std::ranges::sort(names);
    return names;
}

/// out = a + b over float32 [1, 1, 1, 8], compiled for debugging into a scratch report path.
class DebugAddition : public ::testing::Test {
protected:
    // A failed ASSERT here ends SetUp and skips the test body, but TearDown still runs. The two
    // handles therefore start as null.
    void SetUp() override {
        ScriptGpu();
        model = test::BuildAdditionModel(1, 8);
        ASSERT_EQ(QavrenDebug_setReportPath(model, scratch.Path().c_str()), 0);
        ASSERT_EQ(QavrenModel_finish(model), 0);
        ASSERT_EQ(QavrenCompilation_createForDebug(model, &compilation), 0);
        // The C handle hides the class behind it. Casting back to PreparedModel gives dynamic_cast
        // a base to inspect, and a null result would mean that the call made some other kind of
        // compilation.
        ASSERT_NE(
            dynamic_cast<DebugCompilation*>(reinterpret_cast<adapter::PreparedModel*>(compilation)),
            nullptr);
        ASSERT_EQ(QavrenCompilation_finish(compilation), 0);
        // a runs from -1.25 to 2.25 and b from 3/7 down to 3/14. The smallest sum is about -0.82,
        // so none equals the -1.0 that tests fill their outputs with, and an element left
        // unwritten is noticed.
        for (int i = 0; i < 8; ++i) {
            a[i] = 0.5F * static_cast<float>(i) - 1.25F;
            b[i] = 3.0F / static_cast<float>(i + 7);
        }
    }
    void TearDown() override {
        // The compilation was created from the model, so it goes first.
        QavrenCompilation_free(compilation);
        QavrenModel_free(model);
    }

    /// A run with fresh bindings; the compute's answer.
    int Run(std::vector<float>& out, size_t outBytes = 32) {
        // The checks are EXPECT because ASSERT needs a function that returns void. The default of
        // 32 bytes is eight floats; a smaller outBytes understates the buffer without changing the
        // vector.
        QavrenExecution* execution = nullptr;
        EXPECT_EQ(QavrenExecution_create(compilation, &execution), 0);
        EXPECT_EQ(QavrenExecution_setInput(execution, 0, nullptr, a, sizeof(a)), 0);
        EXPECT_EQ(QavrenExecution_setInput(execution, 1, nullptr, b, sizeof(b)), 0);
        EXPECT_EQ(QavrenExecution_setOutput(execution, 0, nullptr, out.data(), outBytes), 0);
        const int result = QavrenExecution_compute(execution);
        QavrenExecution_free(execution);
        return result;
    }

    void ExpectSums(const std::vector<float>& out) const {
        // The comparison is exact: one float addition of the same two operands has a single
        // correctly rounded result, so no tolerance is needed.
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(out[i], a[i] + b[i]) << i;
        }
    }

    ScratchDirectory scratch;
    QavrenModel* model = nullptr;
    QavrenCompilation* compilation = nullptr;
    float a[8] = {};
    float b[8] = {};
};

TEST_F(DebugAddition, ARunInterpretsTheLayersAndWritesAReportWhoseConfigReadsBack) {
    std::vector<float> out(8, -1.0F);
    ASSERT_EQ(Run(out), 0);
    ExpectSums(out);

    const std::vector<std::string> reports = Reports(scratch.Path());
    ASSERT_EQ(reports.size(), 1U);
    const std::string summary = ReadFile(reports[0] + "/summary.html");
    // The output layer is reported as a row too, with N/A in place of a target.
    EXPECT_THAT(summary, HasSubstr("<th>10000</th>\n<th>OutputLayer</th>\n<th>N/A</th>"));
    EXPECT_THAT(summary, HasSubstr("</body></html>"));
    // A result's file name joins the row's number, the layer's name and the index of the result.
    EXPECT_THAT(ReadFile(reports[0] + "/result/10000_OutputLayer_0"),
                HasSubstr("Layer Name:OutputLayer\nTarget Name:N/A\nResult[0]: "));

    const std::string echo = ReadFile(reports[0] + "/config.json");
    // The last argument turns exceptions off, so bad JSON becomes a discarded value and the
    // assertion can print the text.
    const nlohmann::json config = nlohmann::json::parse(echo, nullptr, false);
    ASSERT_FALSE(config.is_discarded()) << echo;
    EXPECT_EQ(config["Running Mode"][0]["mode"], "debug");
    EXPECT_EQ(config["Format"][0]["format"], "normal");
    ASSERT_TRUE(config["Layers"].is_array());
    EXPECT_EQ(config["Layers"].back()["layerName"], "OutputLayer");

    // The echo, edited to the normal mode, is the next run's input: the compiled network runs.
    std::string next = echo;
    // The seven characters are the word debug with its two quotes. The check of the mode above
    // ensures that find has something to return.
    next.replace(next.find("\"debug\""), 7, "\"normal\"");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the run below reads it.
    std::ofstream(scratch.PathOf("config.json")) << next;
    std::vector<float> again(8, -1.0F);
    ASSERT_EQ(Run(again), 0);
    ExpectSums(again);
    const std::vector<std::string> both = Reports(scratch.Path());
    ASSERT_EQ(both.size(), 2U);
    const nlohmann::json normal =
        nlohmann::json::parse(ReadFile(both[1] + "/config.json"), nullptr, false);
    ASSERT_FALSE(normal.is_discarded());
    EXPECT_EQ(normal["Running Mode"][0]["mode"], "normal");
}

TEST_F(DebugAddition, MalformedConfigValuesGiveTheDefaults) {
    // The rows go wrong at different depths: the text, the top-level type, the members' types, the
    // types inside the lists, and a mode listed twice. In the last row both entries say normal,
    // yet the default mode is still expected.
    const char* const kConfigs[] = {
        "not json",
        "[1, 2]",
        R"({"Layers": 3, "Format": [], "Running Mode": [{"mode": 7}]})",
        R"({"Layers": [{"layerName": 1}, 5], "Format": [{"format": ["binary"]}]})",
        R"({"Running Mode": [{"mode": "normal"}, {"mode": "normal"}], "Profiler": {}})",
    };
    for (const char* text : kConfigs) {
        SCOPED_TRACE(text);
        std::ofstream(scratch.PathOf("config.json"), std::ios::trunc) << text;
        // The reporter loads the file directly to show the parsed values; Run then takes the same
        // file through the C interface, where the sums must still come out.
        adapter::DebugReporter reporter(scratch.Path() + "/");
        reporter.LoadConfig();
        EXPECT_FALSE(reporter.GetConfig().normalMode);
        EXPECT_EQ(reporter.GetConfig().format, 0);
        std::vector<float> out(8, -1.0F);
        EXPECT_EQ(Run(out), 0);
        ExpectSums(out);
    }
}

TEST_F(DebugAddition, BindingsFollowThePlainRules) {
    QavrenExecution* execution = nullptr;
    ASSERT_EQ(QavrenExecution_create(compilation, &execution), 0);
    // No value and no length binds nothing, as in a plain execution.
    EXPECT_EQ(QavrenExecution_setInput(execution, 0, nullptr, nullptr, 0), 0);
    // A length without a value is refused, unlike the call above with neither.
    EXPECT_EQ(QavrenExecution_setInput(execution, 0, nullptr, nullptr, 4), QAVREN_INVALID_ARGUMENT);
    // Seven floats are 28 bytes, where the operand takes 32.
    float shortInput[7] = {};
    EXPECT_EQ(QavrenExecution_setInput(execution, 0, nullptr, shortInput, sizeof(shortInput)),
              QAVREN_INVALID_ARGUMENT);
    // The model has inputs 0 and 1, so 2 is the first index past the end; likewise 1 for the
    // single output below.
    EXPECT_EQ(QavrenExecution_setInput(execution, 2, nullptr, a, sizeof(a)),
              QAVREN_INVALID_ARGUMENT);
    std::vector<float> out(9, -1.0F);
    EXPECT_EQ(QavrenExecution_setOutput(execution, 1, nullptr, out.data(), 32),
              QAVREN_INVALID_ARGUMENT);
    // These bindings succeed on the same execution, so the refused calls before them left it
    // usable.
    ASSERT_EQ(QavrenExecution_setInput(execution, 0, nullptr, a, sizeof(a)), 0);
    ASSERT_EQ(QavrenExecution_setOutput(execution, 0, nullptr, out.data(), 32), 0);
    // Input 1 never bound.
    EXPECT_EQ(QavrenExecution_compute(execution), QAVREN_INVALID_ARGUMENT);
    QavrenExecution_free(execution);

    // An output one byte short: 9, and the byte after it untouched.
    std::vector<float> guard(8, -1.0F);
    EXPECT_EQ(Run(guard, 31), QAVREN_OUTPUT_BUFFER_TOO_SMALL);
    // guard[7] covers bytes 28 to 31, so it keeps its value only if neither the byte past the 31
    // nor the three before it changed.
    EXPECT_EQ(guard[7], -1.0F);
}

TEST_F(DebugAddition, AnOutputInMemoryThatTheLastRunReleasedMustBeBoundAgain) {
    const int fd = ::memfd_create("debug-output", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A new memfd has no bytes, so it gets its size before memory is made over it.
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    QavrenMemory* memory = nullptr;
    ASSERT_EQ(QavrenMemory_createFromFd(4096, PROT_READ | PROT_WRITE, fd, 0, &memory), 0);
    QavrenExecution* execution = nullptr;
    ASSERT_EQ(QavrenExecution_create(compilation, &execution), 0);
    ASSERT_EQ(QavrenExecution_setInput(execution, 0, nullptr, a, sizeof(a)), 0);
    ASSERT_EQ(QavrenExecution_setInput(execution, 1, nullptr, b, sizeof(b)), 0);
    ASSERT_EQ(QavrenExecution_setOutputFromMemory(execution, 0, nullptr, memory, 64, 32), 0);
    ASSERT_EQ(QavrenExecution_compute(execution), 0);
    std::vector<float> out(8, -1.0F);
    // Reading through the descriptor at the bound offset of 64 shows that the result reached the
    // file itself.
    ASSERT_EQ(::pread(fd, out.data(), 32, 64), 32);
    ExpectSums(out);

    // The run unmapped the pool: a second run must not write through its old address.
    EXPECT_EQ(QavrenExecution_compute(execution), QAVREN_INVALID_ARGUMENT);
    // Offset 0 differs from the first binding's 64, so the bytes read below can't be those of the
    // first run. The inputs stay bound and are not set again.
    ASSERT_EQ(QavrenExecution_setOutputFromMemory(execution, 0, nullptr, memory, 0, 32), 0);
    EXPECT_EQ(QavrenExecution_compute(execution), 0);
    ASSERT_EQ(::pread(fd, out.data(), 32, 0), 32);
    ExpectSums(out);
    QavrenExecution_free(execution);
    QavrenMemory_free(memory);
    ::close(fd);
}

TEST(DebugReport, NamesAreEscapedForEachPlace) {
    EXPECT_EQ(adapter::EscapeHtml("<a href=\"x\">&</a>"),
              "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
    EXPECT_EQ(adapter::EscapeJson("say \"hi\"\\\n"), "say \\\"hi\\\"\\\\\\n");
    // Dots, slashes, spaces, quotes and angle brackets are dropped, while letters, digits and the
    // underscore stay.
    EXPECT_EQ(adapter::SanitizeFileName("../con v_1\"<x>"), "conv_1x");

    ScratchDirectory scratch;
    {
        // The inner scope destroys the report before its files are read, so whatever its
        // destructor writes is there.
        adapter::Report report(scratch.PathOf("r"));
        // One name holds a quote, angle brackets and slashes, so it exercises the file name, the
        // HTML and the JSON together.
        const adapter::SummaryInfo row{"00000", "a\"<b>/../c", "GPU", true};
        report.DumpSummary(row);
        const uint8_t bytes[] = {1, 20, 255};
        report.DumpValue(row, 0, bytes, sizeof(bytes), "Result[0]: ", 0);
        report.DumpJSonConfigs({});
        report.DumpJSonLayer(0, row.layerName, row.target);
    }
    // Only the file's name is sanitized; the text inside keeps the layer's name as given. Each
    // byte is printed as three decimal digits, so 1 becomes 001.
    EXPECT_EQ(ReadFile(scratch.PathOf("r/result/00000_abc_0")),
              "Layer Name:a\"<b>/../c\nTarget Name:GPU\nResult[0]: 001 020 255 ");
    EXPECT_THAT(ReadFile(scratch.PathOf("r/summary.html")),
                HasSubstr("<th>a&quot;&lt;b&gt;/../c</th>\n<th><font color = red>GPU</font>"));
    const nlohmann::json config =
        nlohmann::json::parse(ReadFile(scratch.PathOf("r/config.json")), nullptr, false);
    ASSERT_FALSE(config.is_discarded());
    // Parsing undoes the escaping, so the original name must come back.
    EXPECT_EQ(config["Layers"][0]["layerName"], "a\"<b>/../c");
}

TEST(DebugReport, EveryResultOfALayerGetsARowOfItsOwnAndTheTableCloses) {
    ScratchDirectory scratch;
    {
        adapter::Report report(scratch.PathOf("r"));
        const adapter::SummaryInfo row{"00003", "SplitLayer", "GPU", false};
        report.DumpSummary(row);
        const uint8_t bytes[] = {7};
        report.DumpValue(row, 0, bytes, sizeof(bytes), "Result[0]: ", 0);
        report.DumpValue(row, 1, bytes, sizeof(bytes), "Result[1]: ", 0);
    }
    const std::string summary = ReadFile(scratch.PathOf("r/summary.html"));
    // The first result completes the row that DumpSummary began. The second opens a row with three
    // empty cells, which keeps its link in the fourth column.
    EXPECT_THAT(summary, HasSubstr("SplitLayer_result_0 </a></th></tr>\n"
                                   "<tr>\n<th></th>\n<th></th>\n<th></th>\n"
                                   "<th><a href=\"result/00003_SplitLayer_1\">"));
    // No call above ends the table; that is left to the report's destruction.
    EXPECT_THAT(summary, HasSubstr("</tr>\n</table>\n</body></html>"));
}

TEST(DebugReport, AReportWithoutLayersIsStillValidJson) {
    // With nothing called in between, construction and destruction alone must leave a complete
    // document with a Layers entry that is empty.
    ScratchDirectory scratch;
    { adapter::Report report(scratch.PathOf("r")); }
    const nlohmann::json config =
        nlohmann::json::parse(ReadFile(scratch.PathOf("r/config.json")), nullptr, false);
    ASSERT_FALSE(config.is_discarded());
    EXPECT_TRUE(config["Layers"].empty());
}

}  // namespace
}  // namespace qavren
