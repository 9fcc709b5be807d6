#pragma once
// On-device speech recognition: the model file in the application data directory,
// its download on first need, and the commands `prepare_stt`, `transcribe` and
// `cancel_transcribe`.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/command.hpp"
#include "common/poisoned_mutex.hpp"
#include "common/result.hpp"
#include "recogniser/transcription_cancels.hpp"

struct whisper_context;

namespace quelvio {

inline constexpr std::string_view stt_model_file_name = "ggml-base.bin";
inline constexpr std::string_view stt_progress_label = "speech model";

inline constexpr std::string_view no_audio_error = "no audio captured";
inline constexpr std::string_view poisoned_lock_error = "poisoned lock: another task failed inside";
inline constexpr std::string_view model_not_loaded_error = "speech model not loaded";
inline constexpr std::string_view transcription_cancelled_error = "transcription cancelled";

// The recogniser state the shell registers at start-up: at most one loaded model.
// Every recognition state holds its own reference, so the model is freed only once
// the last user lets go of it.
struct Stt {
    PoisonedMutex<std::shared_ptr<whisper_context>> model;
    TranscriptionCancels cancels;
};

// Where the model is fetched from: QUELVIO_STT_MODEL_URL from the environment if set,
// else the address built in.
std::string stt_model_url();
// The SHA-256 (hexadecimal) a downloaded model must have: QUELVIO_STT_MODEL_SHA256 from
// the environment if set (empty there too means "not compared"), else the value built in.
std::string stt_model_sha256();

// The model file's path in the application data directory, which is created with any
// missing parents.
Result<std::filesystem::path> model_path(const AppHandle& app);

// A model file counts as present only when the loader could use it: a file that fails
// the structural check (a web page, an empty or cut-short body) counts as missing and
// is fetched again. A download must pass that check, and match `sha256` when it is not
// empty, before it takes the model's name.

// Downloads the model into place if its file is missing.
ErrorText ensure_stt_downloaded(AppHandle& app, std::string_view url, std::string_view sha256 = {});

// Makes sure the model file is present; announces `model-download-finished` only when
// it had to be fetched. Never loads the model.
ErrorText prepare_stt(AppHandle& app, std::string_view url, std::string_view sha256 = {});

// Loads the model on first use (fetching it first if missing) and recognises 16 kHz
// mono samples. Returns the trimmed text, possibly empty. A file the library then
// cannot load is deleted, so the next preparation fetches it again.
// A call with an `id` can be cancelled by cancel_transcription with the same id: if the
// cancel came first it fails at once, before anything else; if it comes while the call
// runs, the call fails as soon as the recogniser next checks (between the steps of its
// encoder and decoder; a model download or load in progress is finished first). Either
// way with transcription_cancelled_error.
Result<std::string> transcribe(AppHandle& app, Stt& stt, std::span<const float> samples, std::string_view url,
                               std::string_view sha256 = {},
                               std::optional<std::string_view> id = std::nullopt);

// Cancels the transcription with that id, running or yet to start. Never fails.
void cancel_transcription(Stt& stt, const std::string& id);

// Unloads the model and deletes its file and any partial download. Fails only when the
// application data directory cannot be resolved or created.
ErrorText clear_model(const AppHandle& app, Stt& stt);

// `prepare_stt`, `transcribe` and `cancel_transcribe` as bridge commands over `stt`,
// which must outlive them.
std::vector<Command> stt_commands(Stt& stt);

}  // namespace quelvio
