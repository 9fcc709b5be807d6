#include "shell/options.hpp"

#include <gtest/gtest.h>

namespace quelvio {
namespace {

TEST(AnswerBeforeStart, HelpAndVersionAnswerAtOnceWhereverTheyStand) {
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--version"}, "Quelvio 0.1.0\n"},
        {{"--automation", "--version"}, "Quelvio 0.1.0\n"},
        {{"quelvio://auth/callback?ticket=x", "--help"}, help_text()},
        {{"-h"}, help_text()},
        {{"--help", "--version"}, help_text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto answer = answer_before_start(c.args);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 0);
        EXPECT_EQ(answer->out, c.out);
        EXPECT_EQ(answer->err, "");
    }
}

TEST(AnswerBeforeStart, TheHelpNamesEveryOptionThatIsAccepted) {
    for (const char* option : {"--help", "-h", "--version", "--automation"}) {
        EXPECT_NE(help_text().find(option), std::string::npos) << option;
        if (std::string_view(option) != "--automation") {
            EXPECT_TRUE(answer_before_start({option}));
        }
    }
}

TEST(AnswerBeforeStart, UnknownOptionsFailWithAHintAndTheRestStarts) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"-v"}, {"--bogus", "--help"}, {"quelvio://x", "--versio"}, {"--version=1"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto answer = answer_before_start(args);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 2);
        EXPECT_EQ(answer->out, "");
        EXPECT_NE(answer->err.find("unknown option"), std::string::npos);
        EXPECT_NE(answer->err.find("--help"), std::string::npos);
    }
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"--automation"}, {"quelvio://auth/callback?ticket=x"}, {"-"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_FALSE(answer_before_start(args));
    }
}

}  // namespace
}  // namespace quelvio
