/*
 * Checks that DebugInfo gathers source infos under their offset and keeps the offsets sorted,
 * whatever the order of adding.
 */
#include "qavren/target/DebugInfo.h"

#include <gmock/gmock.h>

namespace qavren::dla {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using SourceInfo = DebugInfo::SourceInfo;

TEST(DebugInfo, SourceInfosGatherPerOffsetInOffsetOrder) {
    DebugInfo info;
    info.AddSourceInfoAt(64, 1, "conv");
    info.AddSourceInfoAt(16, 2, "add");
    info.AddSourceInfoAt(16, SourceInfo{3, "relu"});
    ASSERT_THAT(info.mOffsetToInstInfosMap,
                ElementsAre(Pair(16, testing::_), Pair(64, testing::_)));
    EXPECT_THAT(info.mOffsetToInstInfosMap.at(16).sourceInfos,
                ElementsAre(SourceInfo{2, "add"}, SourceInfo{3, "relu"}));

    // Adding a whole list replaces what the offset holds, while adding a single info appends:
    // "add" and "relu" give way to "pool".
    info.AddSourceInfoAt(16, SmallVector<SourceInfo, 4>{SourceInfo{4, "pool"}});
    EXPECT_THAT(info.mOffsetToInstInfosMap.at(16).sourceInfos, ElementsAre(SourceInfo{4, "pool"}));
}

}  // namespace
}  // namespace qavren::dla
