/*
 * Checks the four facts that ModuleInfoPass records about a module: Float16 and Float32 inputs or
 * outputs, more than one graph, and dynamic shapes. The tests build small modules, and Run() sends
 * each through a Pipeline and copies the flags out of the pass object that the run hands back. A
 * new pass is created for each run, so no flag carries over from an earlier one.
 */
#include "qavren/qir/pass/ModuleInfoPass.h"

#include <gmock/gmock.h>

#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/Pipeline.h"

namespace qavren::qir::pass {
namespace {

constexpr uint32_t kDynamic = Dimensions::kDynamic;

// A plain copy of the pass's flags, so that one EXPECT_EQ compares all four together.
struct Facts {
    bool float16IO;
    bool float32IO;
    bool multipleGraphs;
    bool dynamicShape;

    bool operator==(const Facts&) const = default;
};

// GoogleTest finds this overload through the namespace of Facts and uses it to show both sides of
// a failed comparison.
void PrintTo(const Facts& facts, std::ostream* out) {
    *out << "{float16 " << facts.float16IO << ", float32 " << facts.float32IO << ", graphs "
         << facts.multipleGraphs << ", dynamic " << facts.dynamicShape << "}";
}

class ModuleInfoPassTest : public ::testing::Test {
protected:
    ModuleInfoPassTest() : module(Module::Create(context)) {}

    /// An entry graph of input -> Neg -> output, of the given types and middle extents.
    void BuildEntry(DataType inputType, DataType outputType, uint32_t inputExtent = 4,
                    uint32_t middleExtent = 4) {
        Graph* const graph = module->CreateGraph();
        LayerBuilder builder(*graph);
        Input* const input = graph->CreateInput(Shape(inputType, {1, inputExtent}), 0, true);
        Layer* const neg = builder.CreateNeg(Shape(inputType, {1, middleExtent}), input);
        // The cast always ends in the fixed extents {1, 4}, so a dynamic shape can come only from
        // the input or from the Neg.
        Layer* const cast = builder.CreateCast(Shape(outputType, {1, 4}), neg->GetResult(0));
        builder.SetOutput(cast->GetResult(0), 0, true);
    }

    Facts Run() {
        Pipeline pipeline("Passes", false);
        pipeline.AddPass(Pass::Create<ModuleInfoPass>());
        // The results are fields of the pass, so they are read while `keeper` is still in scope.
        auto [succeeded, keeper] = pipeline.Run(*module);
        EXPECT_TRUE(succeeded);
        const ModuleInfoPass* const info = keeper.Get<ModuleInfoPass>();
        // Records a failure and returns all flags false instead of reading through a null pointer.
        if (info == nullptr) {
            ADD_FAILURE() << "the pass was not kept";
            return {};
        }
        return {info->mHasFloat16IO, info->mHasFloat32IO, info->mHasMultipleGraphs,
                info->mHasDynamicShape};
    }

    // Declared before `module`, which is created from it and must be destroyed first.
    Context context;
    std::unique_ptr<Module, ModuleDeleter> module;
};

// A type built with an extra flag does not count as its plain form: in the last case both ends are
// flagged floats, and neither float flag may be set.
TEST_F(ModuleInfoPassTest, ComparesTheWholeDataTypeOfInputsAndOutputs) {
    struct Case {
        DataType input;
        DataType output;
        bool float16IO;
        bool float32IO;
    };
    const Case kCases[] = {
        {DataType::Float32, DataType(DataType::UInt8, true, true), false, true},
        {DataType(DataType::Int8, true), DataType::Float16, true, false},
        {DataType(DataType::Float32, true), DataType(DataType::Float16, true), false, false},
    };
    for (const Case& each : kCases) {
        module = Module::Create(context);
        BuildEntry(each.input, each.output);
        EXPECT_EQ(Run(), (Facts{each.float16IO, each.float32IO, false, false}))
            << each.input << " -> " << each.output;
    }
}

TEST_F(ModuleInfoPassTest, FindsDynamicExtentsInInputsAndLayers) {
    // First the input alone is dynamic, then the Neg alone; either must be enough.
    BuildEntry(DataType::Float32, DataType::Int32, kDynamic, 4);
    EXPECT_TRUE(Run().dynamicShape);

    module = Module::Create(context);
    BuildEntry(DataType::Float32, DataType::Int32, 4, kDynamic);
    EXPECT_TRUE(Run().dynamicShape);
}

TEST_F(ModuleInfoPassTest, CountsLayersWhoseResultSizesDependOnTheData) {
    Graph* const graph = module->CreateGraph();
    LayerBuilder builder(*graph);
    Input* const scores = graph->CreateInput(Shape(DataType::Float32, {4, 2}), 0, true);
    Input* const boxes = graph->CreateInput(Shape(DataType::Float32, {4, 8}), 1, true);
    Input* const split = graph->CreateInput(Shape(DataType::Int32, {1}), 2, true);
    Layer* const nms =
        builder.CreateBoxNmsLimit(Shape(DataType::Float32, {4}), Shape(DataType::Float32, {4, 4}),
                                  Shape(DataType::Int32, {4}), Shape(DataType::Int32, {4}), scores,
                                  boxes, split, 0.5f, 4, 0, 0.5f, 0.5f, 0.5f);
    builder.SetOutput(nms->GetResult(0), 0, true);

    // Every extent above is fixed, yet the shape counts as dynamic because the number of boxes
    // kept depends on the scores.
    EXPECT_EQ(Run(), (Facts{false, true, false, true}));
}

// The empty module must succeed with all flags false. The same module then gets three graphs, and
// its Int32 ends keep both float flags false.
TEST_F(ModuleInfoPassTest, SeesBranchGraphsAndAModuleWithoutGraphs) {
    EXPECT_EQ(Run(), (Facts{false, false, false, false}));

    BuildEntry(DataType::Int32, DataType::Int32);
    module->CreateGraph();
    module->CreateGraph();
    EXPECT_EQ(Run(), (Facts{false, false, true, false}));
}

}  // namespace
}  // namespace qavren::qir::pass
