/*
 * Walks a GGUF model file's header, metadata and tensor table, bounded throughout by the file's
 * size, to tell a whole model from a damaged, unreadable or missing one. check_conversation_model
 * opens the file and hands a Reader to check_open_file, which reads in file order: magic, version
 * and counts, then each metadata entry, then each tensor's name, extents, type and offset. Of the
 * metadata it keeps only general.alignment and passes the rest to skip_value. Tensor byte sizes
 * come from type_sizes, and the offsets must follow one another with alignment padding. The Reader
 * records a failed read, and such an error overrides any verdict as unreadable.
 */
#include "partner/model_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

namespace quelvio {

namespace {

// What the pinned loader accepts.
constexpr std::uint32_t min_version = 2;
constexpr std::uint32_t max_version = 3;
// Used unless the metadata sets general.alignment.
constexpr std::uint64_t default_alignment = 32;
constexpr std::uint32_t max_dimensions = 4;
constexpr std::uint64_t max_name = 63;  // names are kept in 64 bytes with their end
// Bound on a metadata string's length, on top of what is left in the file.
constexpr std::uint64_t max_string = 1ull << 30;

// Metadata value type numbers as stored in the file. Each number comes from its position, so the
// order must not change. value_type_count is the first number outside the range.
enum ValueType : std::uint32_t {
    u8 = 0,
    i8,
    u16,
    i16,
    u32,
    i32,
    f32,
    boolean,
    string,
    array,
    u64,
    i64,
    f64,
    value_type_count
};

// Bytes of one scalar value. String and array give 0, since their size is read from the file, and
// so does any unknown number, which skip_value treats as failure.
std::uint64_t fixed_size(std::uint32_t type) {
    switch (type) {
        case u8:
        case i8:
        case boolean:
            return 1;
        case u16:
        case i16:
            return 2;
        case u32:
        case i32:
        case f32:
            return 4;
        case u64:
        case i64:
        case f64:
            return 8;
        default:
            return 0;
    }
}

// Elements per block and bytes per block of each tensor type the loader knows; a
// block size of 0 marks a number that names no type (removed or never used).
struct TypeSize {
    std::uint64_t block;
    std::uint64_t bytes;
};
// Elements per block shared by many of the types below.
constexpr std::uint64_t qk_k = 256;
// Indexed by the tensor type number read from the file. For example, type 8 is {32, 34}: a tensor
// of 4096 elements is 128 blocks, or 4352 bytes.
constexpr std::array<TypeSize, 44> type_sizes = {{
    {1, 4},            // F32
    {1, 2},            // F16
    {32, 2 + 16},      // Q4_0
    {32, 2 + 2 + 16},  // Q4_1
    {0, 0},
    {0, 0},                                           // removed
    {32, 2 + 4 + 16},                                 // Q5_0
    {32, 2 + 2 + 4 + 16},                             // Q5_1
    {32, 2 + 32},                                     // Q8_0
    {32, 2 + 2 + 32},                                 // Q8_1
    {qk_k, 2 + 2 + qk_k / 16 + qk_k / 4},             // Q2_K
    {qk_k, 2 + qk_k / 4 + qk_k / 8 + 12},             // Q3_K
    {qk_k, 2 + 2 + qk_k / 2 + 12},                    // Q4_K
    {qk_k, 2 + 2 + qk_k / 2 + qk_k / 8 + 12},         // Q5_K
    {qk_k, 2 + qk_k / 2 + qk_k / 4 + qk_k / 16},      // Q6_K
    {qk_k, 4 + qk_k + qk_k / 8},                      // Q8_K
    {qk_k, 2 + qk_k / 4},                             // IQ2_XXS
    {qk_k, 2 + qk_k / 4 + qk_k / 32},                 // IQ2_XS
    {qk_k, 2 + qk_k / 4 + qk_k / 8},                  // IQ3_XXS
    {qk_k, 2 + qk_k / 8 + qk_k / 16},                 // IQ1_S
    {32, 2 + 16},                                     // IQ4_NL
    {qk_k, 2 + qk_k / 4 + qk_k / 8 + qk_k / 32 + 4},  // IQ3_S
    {qk_k, 2 + qk_k / 4 + qk_k / 16},                 // IQ2_S
    {qk_k, 2 + 2 + qk_k / 2 + qk_k / 64},             // IQ4_XS
    {1, 1},                                           // I8
    {1, 2},                                           // I16
    {1, 4},                                           // I32
    {1, 8},                                           // I64
    {1, 8},                                           // F64
    {qk_k, qk_k / 8 + qk_k / 16 + qk_k / 32},         // IQ1_M
    {1, 2},                                           // BF16
    {0, 0},
    {0, 0},
    {0, 0},              // removed
    {qk_k, 2 + 4 * 13},  // TQ1_0
    {qk_k, 2 + 64},      // TQ2_0
    {0, 0},
    {0, 0},
    {0, 0},         // removed
    {32, 1 + 16},   // MXFP4
    {64, 4 + 32},   // NVFP4
    {128, 2 + 16},  // Q1_0
    {64, 2 + 16},   // Q2_0
    {1, 1},         // F8_E4M3
}};

struct Unreadable {
    int error_number;
};

// Reads the file front to back through a buffer, always knowing how much is left. A
// short count is the file's end (the model is damaged), a failed read an I/O error.
class Reader {
public:
    // size is the file's size at open. left() and every bound derived from it trust this number.
    Reader(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}

    std::uint64_t position() const { return m_position; }
    // Never underflows, because bytes and skip refuse counts above left(), so m_position stays
    // within m_size.
    std::uint64_t left() const { return m_size - m_position; }
    // Set once a read failed; everything after is meaningless.
    std::optional<int> error() const { return m_error; }

    // Returns false before copying anything when fewer than count bytes remain. It also returns
    // false when fill fails midway; by then out is partly written and the position has moved.
    bool bytes(void* out, std::uint64_t count) {
        if (count > left()) return false;
        auto* to = static_cast<char*>(out);
        while (count > 0) {
            if (m_start == m_end && !fill()) return false;
            const std::uint64_t take = std::min<std::uint64_t>(count, m_end - m_start);
            std::memcpy(to, m_buffer.data() + m_start, take);
            m_start += take;
            to += take;
            count -= take;
            m_position += take;
        }
        return true;
    }

    // Moves the position without reading. For example, with 100 bytes buffered and a skip of 300,
    // the buffer is emptied and the position rises by 300, so the next fill reads from there.
    bool skip(std::uint64_t count) {
        if (count > left()) return false;
        const std::uint64_t buffered = std::min<std::uint64_t>(count, m_end - m_start);
        m_start += buffered;
        m_position += count;
        if (count > buffered) m_start = m_end = 0;  // the next read starts at m_position
        return true;
    }

    template <class T>
    bool value(T& out) {
        return bytes(&out, sizeof out);
    }

private:
    // Reads a whole buffer at m_position with pread, so it relies on the buffer being used up. An
    // interrupted read is retried. A count of 0 means the file ended before its stat size; callers
    // see this as cut short, and no error is recorded.
    bool fill() {
        for (;;) {
            const ssize_t got =
                ::pread(m_fd, m_buffer.data(), m_buffer.size(), static_cast<off_t>(m_position));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                m_error = errno;
                return false;
            }
            if (got == 0) return false;
            m_start = 0;
            m_end = static_cast<std::uint64_t>(got);
            return true;
        }
    }

    // Not owned: FileDescriptor closes it.
    int m_fd;
    std::uint64_t m_size;
    std::uint64_t m_position = 0;
    std::array<char, 65536> m_buffer{};
    // m_start to m_end is the unread part of m_buffer, holding the bytes at m_position onward.
    std::uint64_t m_start = 0;
    std::uint64_t m_end = 0;
    std::optional<int> m_error;
};

// Owns a descriptor and closes it on scope exit. A negative value from a failed open is held but
// never closed.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Every damage message carries the same prefix, so callers can show why directly.
ModelDamaged damaged(std::string why) { return {"the model file is damaged: " + std::move(why)}; }

// The length comes first, as 64 bits; with out null, the bytes are skipped. The left() test
// refuses a length running past the end before resize allocates.
bool read_string(Reader& reader, std::string* out, std::uint64_t limit = max_string) {
    std::uint64_t length = 0;
    if (!reader.value(length) || length > limit || length > reader.left()) return false;
    if (!out) return reader.skip(length);
    out->resize(length);
    return reader.bytes(out->data(), length);
}

// One metadata value of `type`; an array holds values of one type that is not an array.
bool skip_value(Reader& reader, std::uint32_t type, bool in_array = false) {
    if (type == string) return read_string(reader, nullptr);
    if (type == array) {
        if (in_array) return false;
        std::uint32_t element = 0;
        std::uint64_t count = 0;
        // The element type must be known before the count means anything.
        if (!reader.value(element) || element >= value_type_count || !reader.value(count)) return false;
        if (element == string) {
            // Strings go one by one because each has its own length. A garbage count stops at the
            // file's end, where read_string fails.
            for (std::uint64_t i = 0; i < count; ++i)
                if (!read_string(reader, nullptr)) return false;
            return true;
        }
        // An array of arrays is refused as malformed.
        if (element == array) return false;
        const std::uint64_t size = fixed_size(element);
        // Dividing instead of multiplying keeps a garbage count from overflowing: 2^62 u64 values
        // would wrap to 0 bytes.
        if (count > reader.left() / size) return false;
        return reader.skip(count * size);
    }
    const std::uint64_t size = fixed_size(type);
    // An unknown scalar type gives size 0 and fails.
    return size > 0 && reader.skip(size);
}

ModelState check_open_file(Reader& reader) {
    char magic[4] = {};
    // A file without the magic is damaged, not missing: something occupies the model's place.
    if (!reader.bytes(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) return damaged("not a GGUF file");
    std::uint32_t version = 0;
    std::uint64_t tensors = 0, entries = 0;
    if (!reader.value(version) || !reader.value(tensors) || !reader.value(entries))
        return damaged("the header is cut short");
    // Only versions 2 and 3 pass; the message names the version found.
    if (version < min_version || version > max_version)
        return damaged("unsupported GGUF version " + std::to_string(version));
    // Every entry and tensor takes more than 8 bytes: counts beyond that are garbage.
    if (tensors > reader.left() / 8 || entries > reader.left() / 8)
        return damaged("impossible counts in the header");

    std::uint64_t alignment = default_alignment;
    // Keys seen so far. A repeated key makes the file damaged, whichever value would have won.
    std::set<std::string> keys;
    for (std::uint64_t i = 0; i < entries; ++i) {
        std::string key;
        std::uint32_t type = 0;
        if (!read_string(reader, &key) || !reader.value(type)) return damaged("the metadata is cut short");
        if (key.empty() || !keys.insert(key).second) return damaged("a metadata key is empty or repeated");
        if (type >= value_type_count) return damaged("metadata of an unknown type");
        if (key == "general.alignment") {
            std::uint32_t value = 0;
            if (type != u32 || !reader.value(value))
                return damaged("general.alignment is not a 32-bit number");
            // The value must be a nonzero power of two. For example, 64 & 63 is 0 and passes,
            // while 48 & 47 is 32 and is refused.
            if (value == 0 || (value & (value - 1)) != 0)
                return damaged("general.alignment is not a power of 2");
            alignment = value;
            // The value is already consumed, so skip_value must not run for this entry.
            continue;
        }
        if (!skip_value(reader, type)) return damaged("the metadata is cut short or malformed");
    }

    // Each tensor's data follows the one before it, padded to the alignment.
    std::uint64_t expected_offset = 0;
    std::uint64_t data_end = 0;  // relative to the data section
    std::set<std::string> names;
    for (std::uint64_t i = 0; i < tensors; ++i) {
        std::string name;
        std::uint32_t dimensions = 0;
        // Names are limited to max_name bytes; a longer one fails here as cut short.
        if (!read_string(reader, &name, max_name) || !reader.value(dimensions))
            return damaged("the tensor table is cut short");
        if (name.empty() || !names.insert(name).second) return damaged("a tensor name is empty or repeated");
        if (dimensions > max_dimensions) return damaged("tensor " + name + " has too many dimensions");
        std::uint64_t elements = 1;
        // First extent, used for the block test. It stays 1 for a tensor without dimensions.
        std::int64_t first = 1;
        for (std::uint32_t d = 0; d < dimensions; ++d) {
            std::int64_t extent = 0;
            if (!reader.value(extent)) return damaged("the tensor table is cut short");
            if (extent < 0) return damaged("tensor " + name + " has a negative extent");
            if (d == 0) first = extent;
            // A zero extent skips the division, and the product then stays 0.
            if (extent != 0 && elements > UINT64_MAX / static_cast<std::uint64_t>(extent))
                return damaged("tensor " + name + " is impossibly large");
            elements *= static_cast<std::uint64_t>(extent);
        }
        std::uint32_t type = 0;
        std::uint64_t offset = 0;
        if (!reader.value(type) || !reader.value(offset)) return damaged("the tensor table is cut short");
        // Refuses numbers past the table and entries marked with block 0.
        if (type >= type_sizes.size() || type_sizes[type].block == 0)
            return damaged("tensor " + name + " has an unknown type " + std::to_string(type));
        const TypeSize size = type_sizes[type];
        // Only the first extent must fill whole blocks, which makes elements / size.block exact.
        // For example, 4096 is 16 blocks of 256.
        if (static_cast<std::uint64_t>(first) % size.block != 0)
            return damaged("tensor " + name + " does not fill whole blocks");
        const std::uint64_t blocks = elements / size.block;
        if (blocks > UINT64_MAX / size.bytes) return damaged("tensor " + name + " is impossibly large");
        const std::uint64_t bytes = blocks * size.bytes;
        // Offsets must run exactly in sequence: the first tensor at 0, each next one at the
        // previous end rounded up. With alignment 32, a 100-byte tensor at 0 makes the next one
        // expected at 128.
        if (offset != expected_offset) return damaged("tensor " + name + " is not where the table says");
        // Keeps offset + bytes and the rounding on the next line from overflowing.
        if (bytes > UINT64_MAX - offset - alignment)
            return damaged("tensor " + name + " is impossibly large");
        data_end = offset + bytes;
        expected_offset = (data_end + alignment - 1) / alignment * alignment;
    }
    // A read that failed anywhere in the walk makes the structural verdicts above meaningless.
    if (auto error = reader.error()) return ModelUnreadable{std::system_category().message(*error)};

    // The data section starts at the first aligned position after the table; a table ending at
    // 1000 with alignment 32 gives 1024.
    const std::uint64_t data_start = (reader.position() + alignment - 1) / alignment * alignment;
    const std::uint64_t size = reader.position() + reader.left();
    if (tensors == 0) return damaged("it holds no tensors");
    // Written to avoid overflow. For example, with size 5000, data_start 1024 and data_end 4000,
    // 4000 > 3976, so the file is incomplete and the message asks for 5024 bytes.
    if (data_start > size || data_end > size - data_start) {
        return damaged("it is incomplete: " + std::to_string(size) + " bytes where its tensor table needs " +
                       std::to_string(data_start + data_end));
    }
    return ModelWhole{};
}

}  // namespace

// ENOENT gives missing, any other open or fstat failure gives unreadable, and a device or pipe is
// damaged. Otherwise the walk decides.
ModelState check_conversation_model(const std::filesystem::path& file) {
    // Not blocked by a pipe in the file's place.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        // Only a missing path counts as no file; other errors keep the file, which may be whole.
        if (errno == ENOENT) return ModelMissing{};
        return ModelUnreadable{std::system_category().message(errno)};
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return ModelUnreadable{std::system_category().message(errno)};
    // A folder in the file's place opens, and its first read fails: unreadable, kept.
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return damaged("it is not a regular file");

    // The size comes from fstat on the open descriptor, so it describes the file actually being
    // read.
    Reader reader(fd.get(), static_cast<std::uint64_t>(info.st_size));
    ModelState state = check_open_file(reader);
    // A read that failed on the way makes any verdict about the contents void.
    if (auto error = reader.error()) return ModelUnreadable{std::system_category().message(*error)};
    return state;
}

}  // namespace quelvio
