#pragma once
// The built page, compiled into the executable: each file brotli-compressed under its
// absolute path, decompressed when the web view asks for it. Nothing is read from disk.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quelvio::assets {

struct EmbeddedAsset {
    std::string_view path;                      // "/index.html", "/assets/index-1a2b.js", ...
    std::span<const unsigned char> compressed;  // brotli stream
    std::size_t size;                           // bytes after decompression
};

// Defined by the library that quelvio_embed_assets() generates; an executable links
// exactly one such library.
std::span<const EmbeddedAsset> embedded_assets();

inline constexpr std::string_view kStartPage = "/index.html";

struct Asset {
    std::string path;  // the table entry that answered
    std::string content_type;
    std::string body;
};

class AssetTable {
public:
    // Throws std::runtime_error when the table has no start page.
    explicit AssetTable(std::span<const EmbeddedAsset> entries);

    // Answers a request path ("/", "/assets/x.js?v=1#top", "/a%20b.txt"); a path that
    // is not in the table is answered with the start page. Throws std::runtime_error
    // if an entry does not decompress to its recorded size (a damaged build).
    Asset lookup(std::string_view request_path) const;

    // The entry for a table path exactly as stored, or nullptr.
    const EmbeddedAsset* find(std::string_view path) const;

    std::span<const EmbeddedAsset> entries() const { return m_entries; }

private:
    std::span<const EmbeddedAsset> m_entries;  // sorted by path
    const EmbeddedAsset* m_start_page = nullptr;
};

// The table path a request path names: query and fragment removed, %XX decoded,
// "/" (or nothing) meaning the start page, and a leading '/' ensured.
std::string table_path(std::string_view request_path);

// The media type by file extension (case-insensitive); application/octet-stream when
// the extension is unknown.
std::string_view content_type_for(std::string_view path);

// Decompresses one brotli stream whose decompressed size is known.
std::string decompress(std::span<const unsigned char> compressed, std::size_t size);

}  // namespace quelvio::assets
