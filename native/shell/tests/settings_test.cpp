#include "shell/settings.hpp"

#include <gtest/gtest.h>

namespace quelvio {
namespace {

TEST(Setting, TheEnvironmentOverridesOnlyWhenNotEmpty) {
    EXPECT_EQ(setting(nullptr, "https://built.in"), "https://built.in");
    EXPECT_EQ(setting("", "https://built.in"), "https://built.in");
    EXPECT_EQ(setting("http://127.0.0.1:8080", "https://built.in"), "http://127.0.0.1:8080");
}

TEST(MillisecondsSetting, TakesOnlyAWholePositiveNumberUpToOneDay) {
    const struct {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"3000", 3000},
        {"1", 1},
        {"86400000", 86'400'000},
        {nullptr, {}},
        {"", {}},
        {"0", {}},
        {"-5", {}},
        {"+5", {}},
        {" 5", {}},
        {"5 ", {}},
        {"5s", {}},
        {"2.5", {}},
        {"86400001", {}},
        {"99999999999999999999999", {}},
        {"0x10", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(milliseconds_setting(c.text), c.value) << (c.text ? c.text : "(unset)");
}

TEST(ParseCommandLine, TakesTheAutomationFlagAndPassesTheRestOn) {
    const char* argv[] = {"quelvio", "--automation", "quelvio://auth/callback?ticket=x", "other"};
    CommandLine line = parse_command_line(4, argv);
    EXPECT_TRUE(line.automation);
    EXPECT_EQ(line.rest, (std::vector<std::string>{"quelvio://auth/callback?ticket=x", "other"}));

    const char* plain[] = {"quelvio", "quelvio://settings"};
    line = parse_command_line(2, plain);
    EXPECT_FALSE(line.automation);
    EXPECT_EQ(line.rest, std::vector<std::string>{"quelvio://settings"});
}

}  // namespace
}  // namespace quelvio
