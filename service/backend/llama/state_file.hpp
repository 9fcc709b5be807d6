#pragma once
// One saved sequence on disk: our own header (format version, whose state it is, the
// tokens, a checksum of the state bytes), then llama.cpp's bytes of that sequence's cache.
// Nothing in a file is trusted before its checksums agree.
#include <llama.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quelvio::service {

// Which model, context and llama.cpp state layout a saved state belongs to; a state of
// any other is foreign.
struct StateOwner {
    std::uint64_t model = 0;    // model_fingerprint() of the GGUF file
    std::uint32_t context = 0;  // tokens per sequence

    bool operator==(const StateOwner&) const = default;
};

struct StateHeader {
    StateOwner owner;
    bool standing = false;  // a standing prompt (read ahead), not a conversation
    std::vector<llama_token> tokens;
    std::uint64_t state_bytes = 0;
    std::uint64_t state_checksum = 0;
};

// A 64-bit checksum, fast enough for tens of megabytes per save (not a defence against
// someone who forges files, only against damage).
std::uint64_t checksum64(std::span<const std::uint8_t> bytes, std::uint64_t seed = 0);

// The file's size and checksums of its first and last megabyte (header, metadata and
// vocabulary of a GGUF file), with llama.cpp's state layout version: cheap to take at
// every start, and different for another model file. 0 when the file cannot be read.
std::uint64_t model_fingerprint(const std::filesystem::path& model);

// Writes `header` and `state` to `path` (through a ".part" file renamed at the end, so a
// file under the final name is always whole). False when it could not be written.
bool write_state_file(const std::filesystem::path& path, const StateHeader& header,
                      std::span<const std::uint8_t> state);

// The header of a file that is whole, of this format and of `owner`; nothing otherwise.
std::optional<StateHeader> read_state_header(const std::filesystem::path& path, const StateOwner& owner);

// The state bytes of a file whose header and state checksums agree; nothing otherwise.
std::optional<std::vector<std::uint8_t>> read_state(const std::filesystem::path& path,
                                                    const StateOwner& owner);

}  // namespace quelvio::service
