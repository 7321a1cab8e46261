/*
 * Checks the bookkeeping of a command list and the small values its commands carry: shapes,
 * pitches, tensor views and tilings. The fixture lowers element-wise adds through a builder bound
 * to one list, and the tests follow how adding, removing, erasing and splicing keep the maps from
 * tensors to commands in step with the list. A command finds its entry in the command buffer
 * through its list and its own index, so both have to be set first.
 */
#include "qavren/proprietary/krix/info/CommandInfo.h"

#include <sstream>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/info/CommandBuffer.h"
#include "qavren/proprietary/krix/tiling/TileConfigGenerator.h"
#include "tests/proprietary/krix/KrixLayers.h"

namespace qavren::krix::V1_X::ci {
namespace {

using qir::DataType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Copies the pointers out of the view, so that a matcher compares them in order.
std::vector<CommandInfo*> Commands(ArrayRef<CommandInfo*> view) {
    return {view.begin(), view.end()};
}

class CommandInfoTest : public ::testing::Test {
protected:
    // The builder keeps working on this list, so it is declared after the layers and the list that
    // it is constructed from.
    CommandInfoTest() : builder(layers.GetContext(), list) {}

    /// An element-wise add of the two tensors, lowered.
    CommandInfo* Add(qir::Tensor* first, qir::Tensor* second) {
        auto* add = layers.Make<qir::ElementWiseAddLayer>(first->GetShape(), first, second);
        return builder.LowerQIR(add, first, second);
    }

    test::KrixLayers layers;
    CommandInfoList list{compiler::TargetId::KRIX_2_1};
    CIBuilder builder;
    qir::Tensor* a = layers.Activation(DataType::Int8, {1, 4, 4, 8});
    qir::Tensor* b = layers.Activation(DataType::Int8, {1, 4, 4, 8});
};

TEST_F(CommandInfoTest, ALoweredCommandStartsUntiledAndUnallocated) {
    CommandInfo* const info = Add(a, b);

    EXPECT_EQ(info->GetOwner(), &list);
    EXPECT_EQ(info->GetIOTensor(IORole::Output).mTensor, info->GetLayer().GetResult(0));
    EXPECT_TRUE(info->GetIOTensor(IORole::Weight).IsEmpty());
    EXPECT_EQ(info->mInputShape, CommandShape(qir::Shape(DataType::Int8, {1, 4, 4, 8})));
    // An invalid data type marks a store shape that nobody has set.
    EXPECT_EQ(info->mStoreShape.mDataType.GetKind(), DataType::Invalid);
    EXPECT_EQ(info->mTileEncodeConfigs, nullptr);
    EXPECT_EQ(info->mCommandIdx, 0u);
    EXPECT_FALSE(info->IsCommandAllocated());
}

// The two rows of [2, 16] become the width of [1, 1, 2, 16], not its batch.
TEST_F(CommandInfoTest, AFullyConnectedCommandSeesItsRankTwoOperandsAtRankFour) {
    qir::Tensor* const input = layers.Activation(DataType::Int8, {2, 16});
    auto* fc = layers.Make<qir::FullyConnectedLayer>(qir::Shape(DataType::Int8, {2, 8}), input,
                                                     layers.Constant(DataType::Int8, {8, 16}),
                                                     layers.Constant(DataType::Int32, {8}));

    CommandInfo* const info = builder.LowerQIR(fc, input, nullptr);
    EXPECT_EQ(info->mInputShape, CommandShape(qir::Shape(DataType::Int8, {1, 1, 2, 16})));
    EXPECT_EQ(info->mOutputShape, CommandShape(qir::Shape(DataType::Int8, {1, 1, 2, 8})));
}

TEST_F(CommandInfoTest, RecordsACommandOnceUnderEachOfItsTensors) {
    CommandInfo* const both = Add(a, a);
    CommandInfo* const pair = Add(a, b);

    // The first add reads the tensor in two roles but has one entry; the order is that of
    // lowering.
    EXPECT_THAT(Commands(list.GetLoadCIs(a)), ElementsAre(both, pair));
    EXPECT_THAT(Commands(list.GetLoadCIs(b)), ElementsAre(pair));
    EXPECT_THAT(Commands(list.GetStoreCIs(both->GetLayer().GetResult(0))), ElementsAre(both));
    // Recording the same command again must not add a second entry.
    list.UpdateStoreCIMap(*both);
    EXPECT_THAT(Commands(list.GetStoreCIs(both->GetLayer().GetResult(0))), ElementsAre(both));

    // Takes the command out of the list and its maps without destroying it, so it can still be
    // asked for its owner and layer.
    list.remove(*both);
    EXPECT_EQ(both->GetOwner(), nullptr);
    EXPECT_THAT(Commands(list.GetLoadCIs(a)), ElementsAre(pair));
    EXPECT_THAT(Commands(list.GetStoreCIs(both->GetLayer().GetResult(0))), IsEmpty());
}

// With entries 0, 1 and 2, erasing entry 1 puts the last one in its place. The moved command must
// then be found at its new position, which the two further erasures show.
TEST_F(CommandInfoTest, RemovingFromTheMiddleMovesTheLastIntoItsPlace) {
    CommandInfo* const first = Add(a, b);
    CommandInfo* const middle = Add(a, b);
    CommandInfo* const last = Add(a, b);

    list.erase(middle->getIterator());
    EXPECT_THAT(Commands(list.GetLoadCIs(a)), ElementsAre(first, last));
    list.erase(first->getIterator());
    list.erase(last->getIterator());
    EXPECT_THAT(Commands(list.GetLoadCIs(a)), IsEmpty());
    EXPECT_TRUE(list.empty());
}

TEST_F(CommandInfoTest, KeepsTheMapsOfASplicedCommand) {
    CommandInfo* const moved = Add(a, b);
    qir::Tensor* const weight = layers.Activation(DataType::Int8, {8, 1, 1, 8});
    // An add has no weight, so one is set by hand and has to be recorded explicitly; lowering has
    // already filled the load and store maps.
    moved->GetIOTensor(IORole::Weight) = IOTensor(weight);
    builder.UpdateDynWeightCIMap(moved);
    CommandInfoList other(compiler::TargetId::KRIX_2_1);

    // The command changes its owner together with its entries in all three maps, and the old list
    // keeps none of them.
    other.splice(other.end(), list);
    EXPECT_EQ(moved->GetOwner(), &other);
    EXPECT_THAT(Commands(list.GetLoadCIs(a)), IsEmpty());
    EXPECT_THAT(Commands(list.GetDynWeightCIs(weight)), IsEmpty());
    EXPECT_THAT(Commands(other.GetLoadCIs(b)), ElementsAre(moved));
    EXPECT_THAT(Commands(other.GetDynWeightCIs(weight)), ElementsAre(moved));
}

TEST_F(CommandInfoTest, GivesItsCommandOnceTheBufferIsAllocated) {
    CommandInfo* const first = Add(a, b);
    CommandInfo* const second = Add(b, a);
    // Set by hand because no allocation pass runs here. Lowered commands start with index 0, so
    // both would otherwise give the first entry.
    second->mCommandIdx = 1;
    std::vector<Command> commands(2);
    list.SetCommandBuffer(std::make_unique<CommandBuffer>(commands, 0x1000));

    EXPECT_TRUE(second->IsCommandAllocated());
    EXPECT_EQ(&first->GetCommand(), &commands[0]);
    EXPECT_EQ(&second->GetCommand(), &commands[1]);
}

TEST_F(CommandInfoTest, AsksTheCurrentTilingForItsChannelMode) {
    CommandInfo* const info = Add(a, b);
    auto config = std::make_unique<TileEncodeConfig>();
    for (BlockEntry& block : config->mBlocks) {
        block.code = TileEncodeConfig::k4ChannelBlock;
    }
    std::vector<std::unique_ptr<TileEncodeConfig>> configs;
    configs.push_back(std::make_unique<TileEncodeConfig>());
    configs.push_back(std::move(config));
    // Four tilings share two configurations: the numbers say which one each tiling uses. Tiling 2
    // uses number 1, the one with 4-channel blocks, and tiling 0 uses the default one.
    info->mTileEncodeConfigs =
        tile::TileConfigGenerator::GenerateSet(std::move(configs), {0, 1, 1, 0});

    EXPECT_FALSE(info->Is4CHMode());
    info->mTileEncodeConfigs->mCurrent = 2;
    EXPECT_TRUE(info->Is4CHMode());
    EXPECT_FALSE(info->Is1CHMode());
}

TEST(CommandShapeTest, CountsADynamicBatchAsOneAndOtherDynamicExtentsAsZero) {
    constexpr uint32_t kDynamic = 0xFFFFFFFF;
    const CommandShape shape(
        qir::Shape(DataType::Float16, {kDynamic, kDynamic, kDynamic, kDynamic}));
    EXPECT_EQ(shape.mN, 1);
    EXPECT_EQ(shape.mH, 0);
    EXPECT_EQ(shape.mW, 0);
    EXPECT_EQ(shape.mC, 0u);

    // The extent is cut to 16 bits: 65537 is 65536 + 1, which leaves 1.
    const CommandShape cut(qir::Shape(DataType::Int8, {1, 7, 65537, 32}));
    EXPECT_EQ(cut.mW, 1);
    std::ostringstream out;
    out << CommandShape(qir::Shape(DataType::Int8, {1, 7, 9, 32}));
    EXPECT_EQ(out.str(), "Int8{1,7,9,32}");
}

TEST(CommandPitchTest, ComparesStridesAndMultipliersOnly) {
    CommandPitch int8;
    int8.mStrides = qir::Pitch{16, 4, 8};
    int8.mDataType = DataType::Int8;
    CommandPitch float16 = int8;
    float16.mDataType = DataType::Float16;
    float16.mSwapWC = 1;
    // Neither the data type nor mSwapWC takes part in the comparison, although both differ here.
    EXPECT_TRUE(int8 == float16);

    float16.mMultiplier.mChannel = 2;
    EXPECT_TRUE(int8 != float16);
    EXPECT_TRUE(float16.HasMultiplier());
    EXPECT_FALSE(CommandPitch().IsValid());
    EXPECT_EQ(float16.GetDataSize(), 2u);
}

TEST(CommandPitchTest, StepsBackwardsWithANegativeMultiplier) {
    CommandPitch pitch;
    pitch.mStrides = qir::Pitch{16, 4, 8};
    pitch.mMultiplier = {-1, 1, 3};
    EXPECT_EQ(pitch.RowStep(), -1);
    EXPECT_EQ(pitch.ColumnStep(), 3);
    // The width stride is 16 x 8 = 128 elements, and times -1 gives -128; the channel stride is 8
    // x 3 = 24. The results must be signed for this to work.
    EXPECT_EQ(pitch.GetWidth(), -128);
    EXPECT_EQ(pitch.GetChannel(), 24);

    // The swap exchanges the two results and leaves their signs as they are.
    pitch.mSwapWC = 1;
    EXPECT_EQ(pitch.GetWidth(), 24);
    EXPECT_EQ(pitch.GetChannel(), -128);
}

TEST_F(CommandInfoTest, FindsTheStartOfAViewAndTheModeOfAPitch) {
    CommandInfo* const info = Add(a, b);
    IOTensor& input = info->GetIOTensor(IORole::Input);
    input.mStartCoord = {1, 2, 3, 4};
    // ((1 x 4 + 2) x 16 + 3) x 8 + 4 elements of one byte.
    EXPECT_EQ(input.GetTensorAddrOffsetInBytes(qir::Pitch{16, 4, 8}), 796u);

    list.SetTensorPitch(a, {16, 4, 8});
    list.SetTensorPitch(b, {16, 4, 4});
    // The mode follows the last stride: 8 channels give 16, while 4 and 1 give themselves.
    EXPECT_EQ(GetPitchMode(list, a), 16u);
    EXPECT_EQ(GetPitchMode(list, b), 4u);
    // Replaces a pitch that the tensor already has.
    list.DCheckOverwriteTensorPitch(b, {16, 4, 1});
    EXPECT_EQ(GetPitchMode(list, b), 1u);
}

TEST_F(CommandInfoTest, AMissingPitchIsFatal) {
    // No pass has run and no pitch was set, so the lookup finds nothing. It ends the process
    // instead of returning a default, hence a death test.
    EXPECT_DEATH(list.DCheckGetTensorPitch(a), "has no pitch");
}

}  // namespace
}  // namespace qavren::krix::V1_X::ci
