#pragma once
// The recogniser's commands as the page calls them; stt_commands (stt.hpp) gives them
// their work.

#include <vector>

#include "bridge/command.hpp"

namespace quelvio::stt_command {

// The arguments, read back by the work through the same objects.
inline constexpr FloatsArg samples{"samples"};
inline constexpr TextArg transcription_id{"id", /*optional=*/true};  // lets cancel stop it
inline constexpr TextArg cancelled_id{"id"};

inline CommandDeclaration prepare() { return {"prepare_stt", RunOn::worker_pool, {}}; }

inline CommandDeclaration transcribe() {
    return {"transcribe", RunOn::command_thread, {samples, transcription_id}};
}

// On the pool, so it answers while a transcription holds the command thread.
inline CommandDeclaration cancel() { return {"cancel_transcribe", RunOn::worker_pool, {cancelled_id}}; }

inline std::vector<CommandDeclaration> all() { return {prepare(), transcribe(), cancel()}; }

}  // namespace quelvio::stt_command
