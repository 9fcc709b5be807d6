#include "platform/download_names.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quelvio::platform {
namespace {

TEST(SafeDownloadName, KeepsAPlainNameInsideTheFolder) {
    struct Case {
        const char* suggested;
        const char* name;
    } cases[] = {
        {"Market_trip_day_1_.md", "Market_trip_day_1_.md"},
        {"notes", "notes"},
        {"My talk (draft).md", "My talk (draft).md"},
        {"Übung — Tag 1.md", "Übung — Tag 1.md"},
        {"../x.md", "x.md"},
        {"../../.bashrc", "bashrc"},
        {"/etc/passwd", "passwd"},
        {"..\\..\\win.md", "win.md"},
        {"a/b/", "download"},
        {".hidden", "hidden"},
        {"...md", "md"},
        {" . .x.md ", "x.md"},
        {"", "download"},
        {".", "download"},
        {"..", "download"},
        {"line\nbreak\t.md", "linebreak.md"},
        {"bell\x07\x7f.md", "bell.md"},
        {"\x1b/\x1b", "download"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_download_name(c.suggested), c.name) << c.suggested;
}

TEST(FirstFreeName, NumbersBeforeTheExtensionAndNeverReusesATakenName) {
    struct Case {
        const char* name;
        std::set<std::string> taken;
        const char* expected;
    } cases[] = {
        {"talk.md", {}, "talk.md"},
        {"talk.md", {"talk.md"}, "talk (1).md"},
        {"talk.md", {"talk.md", "talk (1).md"}, "talk (2).md"},
        // A gap left by a deleted file is filled before going higher.
        {"talk.md", {"talk.md", "talk (2).md"}, "talk (1).md"},
        // Other names in the folder do not matter.
        {"talk.md", {"talk", "talk (1).md", "Talk.md"}, "talk.md"},
        {"notes", {}, "notes"},
        {"notes", {"notes"}, "notes (1)"},
        {"notes", {"notes", "notes (1)"}, "notes (2)"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
        {"download", {"download"}, "download (1)"},
        {"v1.2 talk", {"v1.2 talk"}, "v1.2 talk (1)"},
    };
    for (const auto& c : cases) {
        auto name = first_free_name(c.name, [&](const std::string& n) { return c.taken.count(n) > 0; });
        ASSERT_TRUE(name.has_value()) << c.name;
        EXPECT_EQ(*name, c.expected) << c.name;
    }
}

TEST(FirstFreeName, GivesUpWhenEveryNameIsTaken) {
    int asked = 0;
    auto name = first_free_name(
        "talk.md", [&](const std::string&) { return ++asked > 0; }, 50);
    EXPECT_FALSE(name.has_value());
    EXPECT_EQ(asked, 50);
}

TEST(DownloadAllowed, OnlyTheAppPageSavesItsOwnData) {
    const char* app = "quelvio-app://app";
    const char* page = "quelvio-app://app/";
    struct Case {
        const char* download;
        const char* page;
        bool allowed;
    } cases[] = {
        {"blob:quelvio-app://app/5e1b-77", page, true},
        {"data:text/markdown;charset=utf-8,%23%20Hi", page, true},
        {"quelvio-app://app/assets/x.md", "quelvio-app://app/index.html#h", true},
        {"blob:https://evil.example/5e1b-77", page, false},
        {"https://evil.example/x.md", page, false},
        {"file:///etc/passwd", page, false},
        {"blob:quelvio-app://other/5e1b", page, false},
        // Nothing may be saved for a page that is not the application's.
        {"data:text/plain,x", "about:blank", false},
        {"blob:quelvio-app://app/5e1b-77", "https://evil.example/", false},
        {"data:text/plain,x", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(download_allowed(c.download, c.page, app), c.allowed) << c.download << " from " << c.page;
}

}  // namespace
}  // namespace quelvio::platform
