/*
 * Saves and restores one sequence's cached state as a file. The file holds a header of fixed
 * little-endian fields, the sequence's tokens and a checksum over all of that, followed by the raw
 * state bytes, whose own checksum sits in the header. Writing goes to a side file that replaces
 * the target only after every byte is written. Reading checks the magic, version, token count,
 * exact file length and header checksum, and refuses a file whose model fingerprint or context
 * differs from the caller's. read_state_header stops there, while read_state also reads and checks
 * the state bytes.
 */
#include "backend/llama/state_file.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <system_error>

namespace quelvio::service {

namespace {

namespace fs = std::filesystem;

constexpr std::array<char, 8> magic = {'Q', 'V', 'S', 'E', 'Q', 'S', 'T', '\n'};
constexpr std::uint32_t format_version = 1;
// A sequence never holds more tokens than this (a context of a million tokens).
constexpr std::uint32_t most_tokens = 1u << 20;

constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t prime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t prime3 = 0x165667B19E3779F9ULL;

// Alternating shifts and multiplies spread each input bit over the whole word.
std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= prime2;
    h ^= h >> 29;
    h *= prime3;
    h ^= h >> 32;
    return h;
}

// Fixed little-endian fields, in this order after the magic.
struct Fixed {
    std::uint32_t version = 0;
    std::uint32_t flags = 0;  // bit 0: standing
    std::uint64_t model = 0;
    std::uint32_t context = 0;
    std::uint32_t n_tokens = 0;
    std::uint64_t state_bytes = 0;
    std::uint64_t state_checksum = 0;
};

void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t get(const std::uint8_t* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
}

// The fixed part is 8 bytes of magic plus 4+4+8+4+4+8+8 of fields, 48 bytes in all.
constexpr std::size_t fixed_size = magic.size() + 4 + 4 + 8 + 4 + 4 + 8 + 8;
constexpr std::size_t header_checksum_size = 8;

std::string encode(const StateHeader& header) {
    std::string out(magic.begin(), magic.end());
    put(out, format_version, 4);
    put(out, header.standing ? 1 : 0, 4);
    put(out, header.owner.model, 8);
    put(out, header.owner.context, 4);
    put(out, header.tokens.size(), 4);
    put(out, header.state_bytes, 8);
    put(out, header.state_checksum, 8);
    for (const llama_token token : header.tokens) put(out, static_cast<std::uint32_t>(token), 4);
    // The checksum covers the magic, the fixed fields and the tokens, and is appended after them.
    const auto sum = checksum64({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
    put(out, sum, 8);
    return out;
}

std::uint64_t file_size_or_zero(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    // A missing or unreadable file counts as size 0, which no header length check accepts.
    return error ? 0 : size;
}

// Reads the header; `in` is left at the first state byte.
std::optional<StateHeader> read_header(std::ifstream& in, std::uint64_t file_size, const StateOwner& owner) {
    std::array<std::uint8_t, fixed_size> fixed{};
    if (!in.read(reinterpret_cast<char*>(fixed.data()), fixed.size())) return std::nullopt;
    if (std::memcmp(fixed.data(), magic.data(), magic.size()) != 0) return std::nullopt;
    const std::uint8_t* at = fixed.data() + magic.size();
    Fixed f;
    f.version = static_cast<std::uint32_t>(get(at, 4));
    f.flags = static_cast<std::uint32_t>(get(at + 4, 4));
    f.model = get(at + 8, 8);
    f.context = static_cast<std::uint32_t>(get(at + 16, 4));
    f.n_tokens = static_cast<std::uint32_t>(get(at + 20, 4));
    f.state_bytes = get(at + 24, 8);
    f.state_checksum = get(at + 32, 8);
    // A zero count is refused, so a stored sequence has at least one token. The cap bounds the
    // allocation below before any checksum is checked.
    if (f.version != format_version || f.n_tokens == 0 || f.n_tokens > most_tokens) return std::nullopt;
    // With 100 tokens the header is 48 + 400 + 8 = 456 bytes, and the file must be exactly 456
    // plus state_bytes long. The subtraction is guarded, so it cannot wrap.
    const std::uint64_t header_size = fixed_size + 4ULL * f.n_tokens + header_checksum_size;
    if (file_size < header_size || file_size - header_size != f.state_bytes) return std::nullopt;

    // The header as written: the fixed part, the tokens, then their checksum.
    std::vector<std::uint8_t> whole(fixed.begin(), fixed.end());
    whole.resize(static_cast<std::size_t>(header_size));
    if (!in.read(reinterpret_cast<char*>(whole.data() + fixed_size),
                 static_cast<std::streamsize>(header_size - fixed_size)))
        return std::nullopt;
    const std::size_t summed = whole.size() - header_checksum_size;
    if (checksum64({whole.data(), summed}) != get(whole.data() + summed, 8)) return std::nullopt;
    const std::uint8_t* tokens = whole.data() + fixed_size;
    if (StateOwner{f.model, f.context} != owner) return std::nullopt;

    StateHeader header;
    // The caller's owner is stored, which equals the file's after the check above.
    header.owner = owner;
    header.standing = (f.flags & 1U) != 0;
    header.state_bytes = f.state_bytes;
    header.state_checksum = f.state_checksum;
    header.tokens.resize(f.n_tokens);
    for (std::uint32_t i = 0; i < f.n_tokens; ++i)
        header.tokens[i] = static_cast<llama_token>(static_cast<std::uint32_t>(get(tokens + 4ULL * i, 4)));
    return header;
}

}  // namespace

// One lane of multiply-rotate over 8-byte words, then an avalanche: a flipped bit, a cut
// or a swapped block changes it.
std::uint64_t checksum64(std::span<const std::uint8_t> bytes, std::uint64_t seed) {
    std::uint64_t h = seed ^ prime1;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        // Words are read as little-endian on every host, so a file written on one byte order
        // checks out on the other.
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        h ^= word * prime2;
        h = std::rotl(h, 31) * prime1;
    }
    // The last one to seven bytes are folded in one at a time.
    for (; i < bytes.size(); ++i) {
        h ^= bytes[i] * prime3;
        h = std::rotl(h, 11) * prime1;
    }
    return mix(h ^ bytes.size());
}

std::uint64_t model_fingerprint(const fs::path& model) {
    // Only the first and last mebibyte are hashed, seeded with the file size and llama.cpp's
    // sequence state version. A large model is fingerprinted cheaply, while a change in size, head
    // or tail, or in that version, gives a new value.
    constexpr std::uint64_t part = 1 << 20;
    const std::uint64_t size = file_size_or_zero(model);
    std::ifstream in(model, std::ios::binary);
    // An empty or unreadable model gives 0; a computed fingerprint is never 0, since a result of 0
    // becomes 1 below.
    if (!in || size == 0) return 0;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(size, part)));
    std::uint64_t h = checksum64({}, size ^ LLAMA_STATE_SEQ_VERSION);
    if (!in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size())))
        return 0;
    h = checksum64(buffer, h);
    // A file of 1 MiB or less was read whole already, so its tail is not hashed twice.
    if (size > part) {
        // Seeking to size minus the buffer length reads exactly the last 1 MiB, which overlaps the
        // head for files under 2 MiB.
        in.seekg(static_cast<std::streamoff>(size - buffer.size()));
        if (!in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size())))
            return 0;
        h = checksum64(buffer, h);
    }
    return h == 0 ? 1 : h;
}

bool write_state_file(const fs::path& path, const StateHeader& header, std::span<const std::uint8_t> state) {
    fs::path part = path;
    part += ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        // The tokens are the learner's conversation: for the owner's eyes only.
        std::error_code ignored;
        // Permissions are narrowed before any content is written, and a failure to narrow them
        // does not stop the write.
        fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write, ignored);
        const std::string head = encode(header);
        out.write(head.data(), static_cast<std::streamsize>(head.size()));
        out.write(reinterpret_cast<const char*>(state.data()), static_cast<std::streamsize>(state.size()));
        // Flushing before the stream check makes a failed buffered write show up here rather than
        // unnoticed in the destructor.
        out.flush();
        if (!out) {
            std::error_code ignored;
            fs::remove(part, ignored);
            return false;
        }
    }
    std::error_code error;
    // The target is replaced only by a fully written file; a failed write never touches an
    // existing one.
    fs::rename(part, path, error);
    if (error) fs::remove(part, error);
    return !error;
}

std::optional<StateHeader> read_state_header(const fs::path& path, const StateOwner& owner) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return read_header(in, file_size_or_zero(path), owner);
}

std::optional<std::vector<std::uint8_t>> read_state(const fs::path& path, const StateOwner& owner) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const auto header = read_header(in, file_size_or_zero(path), owner);
    if (!header) return std::nullopt;
    std::vector<std::uint8_t> state(static_cast<std::size_t>(header->state_bytes));
    if (!in.read(reinterpret_cast<char*>(state.data()), static_cast<std::streamsize>(state.size())))
        return std::nullopt;
    // A byte beyond the declared state makes the file invalid.
    if (in.peek() != std::ifstream::traits_type::eof()) return std::nullopt;
    // read_state_header never reads the state bytes, so only read_state detects damage in them.
    if (checksum64(state) != header->state_checksum) return std::nullopt;
    return state;
}

}  // namespace quelvio::service
