// Writes the directory the asset table tests embed: text and binary files, an empty
// file, an incompressible megabyte, nested folders, a name that
// needs percent-encoding, and an extension in capitals.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace fs = std::filesystem;

namespace {

void write(const fs::path& root, const std::string& relative, const std::string& bytes) {
    const fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string noise(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& b : bytes) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<char>(seed >> 24);
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_asset_fixture <dir>\n";
        return 2;
    }
    const fs::path root = argv[1];
    fs::remove_all(root);

    std::string all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);

    std::string repetitive;
    for (int i = 0; i < 5000; ++i)
        repetitive += "export const line" + std::to_string(i) + " = \"Quelvio\";\n";

    write(root, "index.html",
          "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Quelvio</title>"
          "<script type=\"module\" src=\"/assets/index.js\"></script></head>"
          "<body><div id=\"root\">Grüße — ¡hola! 日本語</div></body></html>\n");
    write(root, "assets/index.js", repetitive);
    write(root, "assets/lazy.mjs", "export default 42;\n");
    write(root, "assets/index.css", "body { margin: 0; }\n");
    write(root, "assets/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n");
    write(root, "assets/bytes.png", all_bytes + all_bytes);
    write(root, "assets/noise.wasm", noise(1 << 20, 7));
    write(root, "assets/empty.txt", "");
    write(root, "data/nested/voices.json", "{\"voices\":[\"a\",\"b\"]}\n");
    write(root, "fonts/Inter.WOFF2", noise(1000, 3));
    write(root, "favicon.ico", all_bytes);
    write(root, "notes with space.txt", "spaced out\n");
    return 0;
}
