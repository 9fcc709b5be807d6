/*
 * Computes a file's SHA-256 by streaming it in 1 MiB reads through OpenSSL's EVP interface,
 * returning lower-case hex or the operating system's error text. Two small guards free the digest
 * context and close the descriptor on every return path.
 */
#include "download/file_digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

namespace quelvio {

namespace {

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A failed open leaves fd negative, which is skipped; the early returns need no close calls.
struct CloseOnExit {
    int fd;
    ~CloseOnExit() {
        if (fd >= 0) ::close(fd);
    }
};

FileReadError system_text(int error_number) { return {std::system_category().message(error_number)}; }

}  // namespace

std::variant<std::string, FileReadError> sha256_of_file(const std::filesystem::path& file) {
    CloseOnExit in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return system_text(errno);
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return FileReadError{"SHA-256 is not available"};
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(in.fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is tried again, not reported.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return system_text(errno);
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
        return FileReadError{"SHA-256 failed"};
    std::string hex;
    char pair[3];
    // Each byte becomes two hex digits plus a terminator in `pair`; SHA-256 gives 32 bytes, so 64
    // characters.
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace quelvio
