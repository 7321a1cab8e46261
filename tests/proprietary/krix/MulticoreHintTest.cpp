// The multicore hint's dependency matrix in bytes and back, and the heads of parallel branches
// that the pattern detector finds.

#include <optional>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/dla/KRIXSections.h"
#include "qavren/proprietary/krix/codegen/CommandDependencies.h"

namespace qavren::test {
namespace {

using krix::DependencyMatrix;
using krix::MulticoreHint;
using krix::PatternDetector;

TEST(MulticoreHint, StoresEachBitAsAByteAndGivesTheRowsBackWithTheirLengths) {
    const std::vector<std::vector<bool>> square = {
        {false, true, false}, {false, false, true}, {false, false, false}};
    const MulticoreHint hint({}, {}, square, {2});
    EXPECT_EQ(hint.mDepMap, (std::vector<std::vector<uint8_t>>{{0, 1, 0}, {0, 0, 1}, {0, 0, 0}}));
    EXPECT_EQ(hint.GetDepMap(), square);
    EXPECT_EQ(hint.mBigBranchHeads, std::vector<uint32_t>{2});
    EXPECT_TRUE(hint.mCoreTable.empty());
    EXPECT_TRUE(hint.mParentsList.empty());

    const std::vector<std::vector<bool>> ragged = {{true}, {}, {false, false, true}};
    EXPECT_EQ(MulticoreHint({}, {}, ragged, {}).GetDepMap(), ragged);
}

TEST(DependencyMatrix, IsReadFromRowsOnlyWhenTheyCoverTheStreamCommandByCommand) {
    const std::vector<std::vector<bool>> square = {
        {false, true, false}, {false, false, true}, {false, false, false}};
    const std::optional<DependencyMatrix> matrix = DependencyMatrix::FromRows(square, 3);
    ASSERT_TRUE(matrix.has_value());
    EXPECT_EQ(matrix->ToRows(), square);
    // A stored hint of another stream: too few or too many rows, a row too short (its missing
    // bits would drop dependencies) or far too long (a matrix of its length squared).
    const std::vector<std::vector<bool>> damaged[] = {
        {square[0], square[1]},
        {square[0], square[1], square[2], square[2]},
        {square[0], {false, false}, square[2]},
        {square[0], square[1], std::vector<bool>(1 << 24, true)},
    };
    for (const std::vector<std::vector<bool>>& rows : damaged) {
        EXPECT_FALSE(DependencyMatrix::FromRows(rows, 3).has_value()) << rows.size();
    }
}

/// The matrix of the edges (parent, child) over `count` commands.
DependencyMatrix Edges(size_t count, const std::vector<std::pair<uint32_t, uint32_t>>& edges) {
    DependencyMatrix matrix(count);
    for (const auto& [parent, child] : edges) {
        matrix.Set(parent, child);
    }
    return matrix;
}

TEST(PatternDetector, HeadsBranchesThatReadTheSameInputsAndBalancesThemOverTheCores) {
    // 0 -> 1 -> 2, then 2 feeds two chains: 3 -> 4 -> 5 -> 6 and 7 -> ... -> 11.
    const DependencyMatrix branches = Edges(12, {{0, 1},
                                                 {1, 2},
                                                 {2, 3},
                                                 {2, 7},
                                                 {3, 4},
                                                 {4, 5},
                                                 {5, 6},
                                                 {7, 8},
                                                 {8, 9},
                                                 {9, 10},
                                                 {10, 11}});
    const PatternDetector detector(12, branches, 2, false);
    EXPECT_EQ(detector.GetBigBranchHeads(), (std::vector<uint32_t>{3, 7}));
    // Core 0 runs 0..2 and 7..11 (8 commands), core 1 3..6 (4): within 2.5 times.
    EXPECT_TRUE(detector.IsFindPattern());
    EXPECT_TRUE(detector.IsBigHead(7));
    EXPECT_FALSE(detector.IsBigHead(2));

    // With eight cores the heads leave six of them without work.
    EXPECT_FALSE(PatternDetector(12, branches, 8, false).IsFindPattern());

    // A command without any dependency is no head even with the inputs of another.
    const DependencyMatrix alone = Edges(4, {{0, 1}, {0, 2}});
    const PatternDetector isolated(4, alone, 2, false);
    EXPECT_TRUE(isolated.IsFusion(3));
    EXPECT_EQ(isolated.GetBigBranchHeads(), (std::vector<uint32_t>{1, 2}));

    const DependencyMatrix chain = Edges(3, {{0, 1}, {1, 2}});
    EXPECT_FALSE(PatternDetector(3, chain, 2, false).IsFindPattern());
}

TEST(DependencyMatrix, ReadsAnObjectAfterOrBeforeItsWriterAsTheWritersChild) {
    std::vector<uint8_t> code(3 * 448, 0);
    for (size_t command = 0; command < 3; ++command) {
        code[command * 448 + 4 * 28 + 1] = 0x10;  // register 28 bit 12: each command ends its group
    }
    dla::BindingTable bindings;
    bindings.AddBinding(2 * 448 + 0, 7, dla::Binding::LengthType::k32Bit, 0);    // 2 reads 7
    bindings.AddBinding(0 * 448 + 8, 7, dla::Binding::LengthType::k32Bit, 0);    // 0 writes 7
    bindings.AddBinding(1 * 448 + 424, 7, dla::Binding::LengthType::k32Bit, 0);  // 1 reads 7
    bindings.AddBinding(1 * 448 + 60, 7, dla::Binding::LengthType::k32Bit, 0);   // no address
    const DependencyMatrix matrix = krix::BuildDependencyMatrix(code, bindings);
    EXPECT_EQ(matrix.ToRows(),
              (std::vector<std::vector<bool>>{
                  {false, true, true}, {false, false, false}, {false, false, false}}));
}

}  // namespace
}  // namespace qavren::test
