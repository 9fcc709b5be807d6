/*
 * Checks the embedded table against the fixture directory it is built from: every file round-trips
 * byte for byte, content is stored compressed, request paths resolve or fall back to the start
 * page, content types follow extensions, and tables without a start page or with damaged streams
 * throw.
 */
#include "asset_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace fs = std::filesystem;
using quelvio::assets::AssetTable;
using quelvio::assets::EmbeddedAsset;

namespace {

std::map<std::string, std::string> fixture_files() {
    std::map<std::string, std::string> files;
    // Keys are "/" plus the path relative to the fixture root in generic form, the same shape as
    // table paths, so the two maps compare directly.
    const fs::path root = QUELVIO_ASSET_FIXTURE_DIR;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files["/" + fs::relative(entry.path(), root).generic_string()] =
            std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

}  // namespace

TEST(AssetTable, HoldsEveryFileOfTheDirectoryAndEachRoundTrips) {
    const auto files = fixture_files();
    ASSERT_FALSE(files.empty());
    const AssetTable table(quelvio::assets::embedded_assets());

    std::map<std::string, std::string> embedded;
    for (const EmbeddedAsset& entry : table.entries()) {
        // Looking up each stored path exactly must answer with that same entry, not the start-page
        // fallback.
        const auto asset = table.lookup(entry.path);
        EXPECT_EQ(asset.path, entry.path);
        EXPECT_EQ(asset.body.size(), entry.size);
        embedded[std::string(entry.path)] = asset.body;
    }
    EXPECT_EQ(embedded, files);  // same paths, same bytes: empty, binary and 1 MB files included
}

TEST(AssetTable, StoresContentsCompressed) {
    const AssetTable table(quelvio::assets::embedded_assets());
    const EmbeddedAsset* script = table.find("/assets/index.js");
    ASSERT_NE(script, nullptr);
    // The fixture script must compress to under a tenth of its size, for example under 100 bytes
    // for 1000.
    EXPECT_LT(script->compressed.size() * 10, script->size);
    EXPECT_EQ(quelvio::assets::decompress(script->compressed, script->size).substr(0, 32),
              "export const line0 = \"Quelvio\";\n");
}

TEST(AssetTable, AnswersRequestPaths) {
    const AssetTable table(quelvio::assets::embedded_assets());
    const struct {
        const char* request;
        const char* answered_by;
    } cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"index.html", "/index.html"},
        {"/assets/index.js?v=3#top", "/assets/index.js"},
        {"/assets/index.css#x?y", "/assets/index.css"},
        {"/?page=history", "/index.html"},
        {"/notes%20with%20space.txt", "/notes with space.txt"},
        {"/data/nested/voices.json", "/data/nested/voices.json"},
        {"/fonts/Inter.WOFF2", "/fonts/Inter.WOFF2"},
        // Not in the table: the page's own router decides what to show.
        {"/history/42", "/index.html"},
        {"/assets/", "/index.html"},
        {"/assets", "/index.html"},
        {"/ASSETS/index.js", "/index.html"},
        {"/assets/index.js/", "/index.html"},
        {"/../index.html", "/index.html"},
        {"/%zz", "/index.html"},
        {"/%", "/index.html"},
    };
    // Among these, "/assets/index.css#x?y" is cut at '#', the first of the two; "/../index.html"
    // is not resolved and misses; "/ASSETS/index.js" misses because table paths compare
    // case-sensitively.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(table.lookup(c.request).path, c.answered_by);
    }
    // A miss yields the start page, whose non-ASCII text must come through decompression intact.
    const auto start = table.lookup("/no/such/file.js");
    EXPECT_EQ(start.content_type, "text/html");
    EXPECT_NE(start.body.find("<div id=\"root\">Grüße — ¡hola! 日本語</div>"), std::string::npos);
}

TEST(AssetTable, ContentTypeFollowsTheExtension) {
    const struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-Ab12.js", "text/javascript"},
        {"/assets/lazy.mjs", "text/javascript"},
        {"/assets/index.css", "text/css"},
        {"/logo.svg", "image/svg+xml"},
        {"/icons/32x32.png", "image/png"},
        {"/voices.json", "application/json"},
        {"/engine.wasm", "application/wasm"},
        {"/favicon.ico", "image/x-icon"},
        {"/fonts/Inter.WOFF2", "font/woff2"},
        {"/robots.txt", "text/plain"},
        {"/archive.tar.bz2", "application/octet-stream"},
        {"/LICENSE", "application/octet-stream"},
        {"/dir.js/README", "application/octet-stream"},
        {"/.js", "text/javascript"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(quelvio::assets::content_type_for(c.path), c.type);
    }
}

TEST(AssetTable, RefusesATableWithoutStartPageOrWithDamagedContent) {
    // The real start page's stream is reused below under other paths and sizes; the pointer points
    // into the entries embedded_assets() returns, not into the temporary table.
    const EmbeddedAsset* real_start = AssetTable(quelvio::assets::embedded_assets()).find("/index.html");
    ASSERT_NE(real_start, nullptr);

    const EmbeddedAsset no_start[] = {{"/app.js", real_start->compressed, real_start->size}};
    // Valid content under a path other than "/index.html" must still be refused by the
    // constructor.
    EXPECT_THROW(AssetTable{no_start}, std::runtime_error);

    const unsigned char garbage[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
    const EmbeddedAsset damaged[] = {{"/index.html", garbage, 40}};
    // This table constructs without error, since only the path is checked; the throw comes from
    // decompress during lookup.
    EXPECT_THROW(AssetTable{damaged}.lookup("/"), std::runtime_error);

    // A stream that holds more or fewer bytes than recorded is damaged too.
    for (const std::size_t wrong_size : {real_start->size - 1, real_start->size + 1}) {
        // With size-1 recorded, the buffer of size bytes holds the whole stream and out_size comes
        // back one too many; with size+1 it comes back one short.
        const EmbeddedAsset resized[] = {{"/index.html", real_start->compressed, wrong_size}};
        EXPECT_THROW(AssetTable{resized}.lookup("/"), std::runtime_error) << wrong_size;
    }
}
