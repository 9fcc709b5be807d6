#pragma once
// What a partial file needs to be continued later: the address it came from and the
// answer's validator (a strong ETag or a Last-Modified date), kept as an extended
// attribute of the partial file itself, so it goes wherever the file goes and
// disappears with it. A file system without user attributes keeps no record, and
// such a partial file is simply fetched again from its first byte.

#include <optional>
#include <string>

namespace quelvio {

struct ResumeRecord {
    std::string url;
    // Sent back as `If-Range`: the server sends the rest only while the file is unchanged.
    std::string validator;

    bool operator==(const ResumeRecord&) const = default;
};

// Replaces the record on an open partial file; false when it cannot be kept.
bool write_resume_record(int fd, const ResumeRecord& record);
// Removes it (a restarted body with no validator, or a finished file).
void remove_resume_record(int fd);
// The record of the partial file at `path`, if it has a whole one.
std::optional<ResumeRecord> read_resume_record(const std::string& path);

}  // namespace quelvio
