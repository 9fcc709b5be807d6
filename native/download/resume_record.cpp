#include "download/resume_record.hpp"

#include <sys/xattr.h>

#include <array>

namespace quelvio {

namespace {

constexpr const char* attribute = "user.quelvio.resume";
// An address and a validator: far below this.
constexpr std::size_t max_record = 8192;

}  // namespace

bool write_resume_record(int fd, const ResumeRecord& record) {
    if (record.url.find('\n') != std::string::npos || record.validator.empty()) return false;
    const std::string text = record.url + "\n" + record.validator;
    if (text.size() > max_record) return false;
    return ::fsetxattr(fd, attribute, text.data(), text.size(), 0) == 0;
}

void remove_resume_record(int fd) { ::fremovexattr(fd, attribute); }

std::optional<ResumeRecord> read_resume_record(const std::string& path) {
    std::array<char, max_record> buffer{};
    // Not through a symbolic link: the partial file is always a plain file of ours.
    const ssize_t size = ::lgetxattr(path.c_str(), attribute, buffer.data(), buffer.size());
    if (size <= 0) return std::nullopt;
    const std::string_view text(buffer.data(), static_cast<std::size_t>(size));
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos || newline + 1 == text.size()) return std::nullopt;
    return ResumeRecord{std::string(text.substr(0, newline)), std::string(text.substr(newline + 1))};
}

}  // namespace quelvio
