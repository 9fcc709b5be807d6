/*
 * Serves the page from a path-sorted table of brotli-compressed files. A request path is
 * normalised by table_path, found by binary search in find, and decompressed afresh on every
 * lookup. Anything absent falls back to the start page, whose presence the constructor checks
 * together with the sort order that find relies on.
 */
#include "asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quelvio::assets {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool sorted_by_path(std::span<const EmbeddedAsset> entries) {
    return std::is_sorted(entries.begin(), entries.end(),
                          [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.path < b.path; });
}

}  // namespace

std::string table_path(std::string_view request_path) {
    // Query and fragment are cut before decoding, so an encoded %3F stays part of the path:
    // "/a.js?v=1#x" becomes "/a.js".
    request_path = request_path.substr(0, request_path.find_first_of("?#"));
    std::string path;
    path.reserve(request_path.size() + 1);
    if (request_path.empty() || request_path[0] != '/') path += '/';
    for (std::size_t i = 0; i < request_path.size(); ++i) {
        const char c = request_path[i];
        // A '%' needs two characters after it; otherwise, or when either is not a hex digit, it is
        // copied as is, so "/%zz" stays "/%zz".
        if (c == '%' && i + 2 < request_path.size()) {
            const int high = hex_value(request_path[i + 1]);
            const int low = hex_value(request_path[i + 2]);
            if (high >= 0 && low >= 0) {
                // For example "%20" gives 2*16+0 = 32, a space, and i skips past both digits.
                path += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        path += c;
    }
    // Both "" and "/" reach this point as "/".
    if (path == "/") return std::string(kStartPage);
    return path;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html"},        {"htm", "text/html"},
        {"js", "text/javascript"},    {"mjs", "text/javascript"},
        {"css", "text/css"},          {"json", "application/json"},
        {"map", "application/json"},  {"webmanifest", "application/manifest+json"},
        {"wasm", "application/wasm"}, {"svg", "image/svg+xml"},
        {"png", "image/png"},         {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
        {"webp", "image/webp"},       {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},      {"woff", "font/woff"},
        {"ttf", "font/ttf"},          {"otf", "font/otf"},
        {"txt", "text/plain"},        {"wav", "audio/wav"},
        {"mp3", "audio/mpeg"},        {"ogg", "audio/ogg"},
    };
    // The extension comes from the last path component only, so "/dir.js/README" has none, "/.js"
    // counts as js and "/archive.tar.bz2" as bz2.
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        // Lowercased for ASCII letters only, so "WOFF2" matches woff2.
        std::string extension(name.substr(dot + 1));
        for (char& c : extension)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        for (const auto& [ext, type] : kTypes)
            if (ext == extension) return type;
    }
    return "application/octet-stream";
}

std::string decompress(std::span<const unsigned char> compressed, std::size_t size) {
    // One spare byte tells a stream longer than recorded from one of exactly that size.
    std::string out(size + 1, '\0');
    std::size_t out_size = out.size();
    const BrotliDecoderResult result = BrotliDecoderDecompress(
        compressed.size(), compressed.data(), &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
    // A stream longer than size either fills the spare byte or fails for lack of room, and a
    // shorter one leaves out_size below size; each case throws.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != size)
        throw std::runtime_error("an embedded file is damaged: it does not decompress to its recorded size");
    out.resize(size);
    return out;
}

AssetTable::AssetTable(std::span<const EmbeddedAsset> entries) : m_entries(entries) {
    // find's lower_bound needs ascending paths; the start page is looked up once here so lookup
    // can always fall back to it.
    if (!sorted_by_path(m_entries)) throw std::runtime_error("the embedded file table is not sorted by path");
    m_start_page = find(kStartPage);
    if (!m_start_page)
        throw std::runtime_error("the embedded file table has no start page " + std::string(kStartPage));
}

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
    const auto it =
        std::lower_bound(m_entries.begin(), m_entries.end(), path,
                         [](const EmbeddedAsset& entry, std::string_view p) { return entry.path < p; });
    // lower_bound gives the first entry not less than path, so only an exact match is returned.
    return (it != m_entries.end() && it->path == path) ? &*it : nullptr;
}

Asset AssetTable::lookup(std::string_view request_path) const {
    const EmbeddedAsset* entry = find(table_path(request_path));
    // On a miss the start page's entry answers, so the returned path and content type are the
    // start page's, not the request's.
    if (!entry) entry = m_start_page;
    return Asset{std::string(entry->path), std::string(content_type_for(entry->path)),
                 decompress(entry->compressed, entry->size)};
}

}  // namespace quelvio::assets
