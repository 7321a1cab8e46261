#include <cstdio>
#include <string>

#include <gmock/gmock.h>

#include "qavren/platform/SystemProperties.h"
#include "tests/support/ProgramCommand.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedProperty.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren {
namespace {

/// What a fresh process that loads the properties from `file` reads for `name`.
std::string ReadInNewProcess(const std::string& file, const std::string& name) {
    const test::ScopedEnv variable("QAVREN_HOST_PROPERTIES", file);
    const std::string command = test::ProgramCommand(QAVREN_READ_PROPERTY, "'" + name + "'");
    FILE* const output = ::popen(command.c_str(), "r");
    std::string text;
    for (int character; (character = std::fgetc(output)) != EOF;) {
        text += static_cast<char>(character);
    }
    EXPECT_EQ(::pclose(output), 0);
    return text;
}

TEST(HostProperties, AFileNamedInTheEnvironmentFillsTheTableAtLoad) {
    const test::ScratchDirectory directory;
    directory.Write("properties", "# a comment\n\nro.build.type=userdebug\nempty=\nkey=a=b\n");
    const std::string file = directory.PathOf("properties");

    EXPECT_EQ(ReadInNewProcess(file, "ro.build.type"), "ro.build.type=userdebug\n");
    EXPECT_EQ(ReadInNewProcess(file, "empty"), "empty=\n");
    EXPECT_EQ(ReadInNewProcess(file, "key"), "key=a=b\n");
    EXPECT_EQ(ReadInNewProcess(file, "# a comment"), "absent\n");
    EXPECT_EQ(ReadInNewProcess(file, "missing"), "absent\n");
}

TEST(HostProperties, AnAbsentNameGivesNullAndASetOneItsValue) {
    EXPECT_EQ(__system_property_find("host.test.name"), nullptr);
    EXPECT_EQ(__system_property_find(nullptr), nullptr);

    std::string value;
    {
        const test::ScopedProperty property("host.test.name", "first");
        const prop_info* const info = __system_property_find("host.test.name");
        ASSERT_NE(info, nullptr);
        __system_property_read_callback(
            info,
            [](void* cookie, const char*, const char* text, uint32_t) {
                *static_cast<std::string*>(cookie) = text;
            },
            &value);
    }

    EXPECT_EQ(value, "first");
    EXPECT_EQ(__system_property_find("host.test.name"), nullptr);
}

}  // namespace
}  // namespace qavren
