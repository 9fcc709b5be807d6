#pragma once
// Turning the recogniser's segment texts into the one text of an utterance.

#include <span>
#include <string>
#include <string_view>

namespace quelvio {

// Removes Unicode white space (the White_Space property) at both ends of valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// Each segment trimmed and followed by one space, even when it trims to nothing; then
// the whole trimmed. So neighbours are one space apart, and an empty segment between
// two others leaves two.
std::string join_segments(std::span<const std::string> segments);

}  // namespace quelvio
