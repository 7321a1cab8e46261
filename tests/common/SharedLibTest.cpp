/*
 * Loads small fixture libraries through SharedLib and checks symbol lookup, what is logged on
 * failure, and whether a library stays mapped once its object is gone. The dynamic loader is also
 * asked directly, for its error text and for what is mapped, so the expectations do not rest on
 * the class under test.
 */
#include "qavren/common/SharedLib.h"

#include <dlfcn.h>

#include <gmock/gmock.h>

#include "tests/support/LogCapture.h"

namespace qavren {
namespace {

using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kMissingLibrary[] = "libqavren-no-such-library.so";

/// What the loader itself says about opening `path`, as a second opinion.
std::string LoaderErrorOf(const char* path) {
    ::dlerror();
    void* const handle = ::dlopen(path, RTLD_LAZY);
    EXPECT_EQ(handle, nullptr);
    // The loader keeps one pending error per thread, and reading it clears it. The call before
    // dlopen drops any older error, so this text belongs to the failed open.
    const char* const error = ::dlerror();
    return error != nullptr ? error : "";
}

TEST(SharedLib, LoadsALibraryByPathAndFindsItsSymbols) {
    const LogCapture log;
    const auto library = SharedLib::Load(QAVREN_LOADABLE_FIXTURE);
    ASSERT_NE(library, nullptr);

    const auto add = library->LoadFunc<int (*)(int, int)>("fixture_add");
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);
    // The fixture's answer is a variable, so the untyped address is cast to an object pointer and
    // read.
    EXPECT_EQ(*static_cast<int*>(library->LoadFuncImpl("fixture_answer", true)), 42);
    EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(SharedLib, AMissingLibraryIsNullAndLogsTheLoadersText) {
    const LogCapture log;

    EXPECT_EQ(SharedLib::Load(kMissingLibrary), nullptr);
    // With logging switched off, the same failure adds no line, which is why a single line is
    // expected below.
    EXPECT_EQ(SharedLib::Load<false>(kMissingLibrary), nullptr);

    const std::string expected = LoaderErrorOf(kMissingLibrary);
    EXPECT_THAT(expected, StartsWith(kMissingLibrary));
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: " + expected));
}

TEST(SharedLib, AMissingSymbolIsNullAndLogsOnlyWhenAsked) {
    const auto library = SharedLib::Load(QAVREN_LOADABLE_FIXTURE);
    ASSERT_NE(library, nullptr);
    const LogCapture log;

    // The inner parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((library->LoadFunc<void (*)(), false>("fixture_missing")), nullptr);
    EXPECT_THAT(log.Lines(), IsEmpty());

    EXPECT_EQ((library->LoadFunc<void (*)(), true>("fixture_missing")), nullptr);
    ASSERT_THAT(log.Lines(), ElementsAre(StartsWith("ERROR: ")));
    EXPECT_THAT(log.Lines()[0], ::testing::HasSubstr("fixture_missing"));
}

// A null address is also what a missing symbol gives, so the address alone cannot tell the two
// apart. Logging is on for the lookup, and the empty log shows that it was not counted as a
// failure.
TEST(SharedLib, ASymbolThatResolvesToNullIsNoFailure) {
    const auto library = SharedLib::Load(QAVREN_LOADABLE_FIXTURE);
    ASSERT_NE(library, nullptr);
    const LogCapture log;

    // An earlier failure must not be taken for this lookup's.
    EXPECT_EQ(SharedLib::Load<false>(kMissingLibrary), nullptr);
    EXPECT_EQ((library->LoadFunc<void (*)(), true>("fixture_nothing")), nullptr);
    EXPECT_THAT(log.Lines(), IsEmpty());
}

// RTLD_NOLOAD opens a library only if it is already mapped. A successful call still takes a
// reference, which must be given back or the question itself would keep the library mapped.
bool IsMapped(const char* path) {
    void* const handle = ::dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) {
        ::dlclose(handle);
    }
    return handle != nullptr;
}

TEST(SharedLib, StaysMappedAfterClosingUnlessUnloadable) {
    // The order matters: the default load at the end leaves the library mapped, so the unloadable
    // case has to come first. Each loaded object is a temporary that is destroyed before the next
    // line asks.
    ASSERT_FALSE(IsMapped(QAVREN_UNLOADABLE_FIXTURE));
    ASSERT_NE(SharedLib::Load(QAVREN_UNLOADABLE_FIXTURE, /*unloadable=*/true), nullptr);
    EXPECT_FALSE(IsMapped(QAVREN_UNLOADABLE_FIXTURE));

    ASSERT_NE(SharedLib::Load(QAVREN_UNLOADABLE_FIXTURE), nullptr);
    EXPECT_TRUE(IsMapped(QAVREN_UNLOADABLE_FIXTURE));
}

}  // namespace
}  // namespace qavren
