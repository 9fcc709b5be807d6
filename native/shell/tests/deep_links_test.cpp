#include "shell/deep_links.hpp"

#include <gtest/gtest.h>

namespace quelvio {
namespace {

TEST(KeepScheme, KeepsOnlyTheSchemeInOrder) {
    std::vector<std::string> uris = {
        "quelvio://auth/callback?ticket=a",
        "file:///home/me/notes.txt",
        "QUELVIO://settings",
        "quelvio-app://app/",
        "quelviox://auth",
        "quelvio",
        "https://example.com/quelvio://x",
        "quelvio:opaque",
    };
    std::vector<std::string> expected = {"quelvio://auth/callback?ticket=a", "QUELVIO://settings",
                                         "quelvio:opaque"};
    EXPECT_EQ(keep_scheme(uris, "quelvio"), expected);
}

TEST(DeepLinks, EachOpeningReplacesTheCurrentLinks) {
    DeepLinks links("quelvio");
    EXPECT_FALSE(links.current().has_value());

    auto first = links.receive({"quelvio://auth/callback?ticket=a\"b", "quelvio://two"});
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, R"(["quelvio://auth/callback?ticket=a\"b","quelvio://two"])");

    auto second = links.receive({"quelvio://settings"});
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, R"(["quelvio://settings"])");
    EXPECT_EQ(links.current(), std::vector<std::string>{"quelvio://settings"});
}

TEST(DeepLinks, AnOpeningWithoutLinksOfTheSchemeChangesNothing) {
    DeepLinks links("quelvio");
    links.receive({"quelvio://first"});
    EXPECT_FALSE(links.receive({"file:///tmp/x", "https://example.com/"}).has_value());
    EXPECT_FALSE(links.receive({}).has_value());
    EXPECT_EQ(links.current(), std::vector<std::string>{"quelvio://first"});
}

}  // namespace
}  // namespace quelvio
