#pragma once
// The voice model on disk: where it lives, its download and unpacking on first need,
// and the command `prepare_tts`. Whether it is installed is read from the disk every
// time; nothing is kept in memory.

#include <filesystem>
#include <string>
#include <string_view>

#include "bridge/command.hpp"
#include "common/result.hpp"

namespace quelvio {

inline constexpr std::string_view tts_model_dir_name = "kokoro-en-v0_19";
inline constexpr std::string_view tts_marker_file = "model.onnx";
inline constexpr std::string_view tts_archive_name = "kokoro.tar.bz2";
inline constexpr std::string_view tts_partial_name = "kokoro.tar.part";
inline constexpr std::string_view tts_progress_label = "voice model";
inline constexpr std::string_view extract_failed_error = "failed to extract the voice model";

// Where the archive is fetched from: QUELVIO_TTS_MODEL_URL from the environment if set,
// else the address built in.
std::string tts_model_url();

// The SHA-256 (hexadecimal) the downloaded archive must have: QUELVIO_TTS_MODEL_SHA256
// from the environment if set (also when empty), else the value built in (empty unless
// configured: then only the unpacked folder is checked, before the engine is made).
std::string tts_model_sha256();

// The model folder in the application data directory. Nothing on disk is looked at.
Result<std::filesystem::path> model_dir(const AppHandle& app);

// Downloads and unpacks the model unless it is installed; answers the model folder.
//
// Installed means: the marker model.onnx is there and no archive is left beside the
// folder (an archive that outlived its unpacking meant, in older versions that unpacked
// in place, that tar was interrupted). The archive's SHA-256 is checked when one is
// configured; it is unpacked into a fresh folder of its own and only the model folder
// is moved into place (archive_install.hpp), so nothing else in the data folder can be
// touched. One installation runs at a time in the whole process; a second caller that
// finds the model missing meanwhile fails at once with the downloader's busy text, as
// it would while the download runs. A failed unpacking leaves no folder behind, so the
// next call downloads again.
Result<std::filesystem::path> ensure_model(AppHandle& app, std::string_view url);

// Makes sure the model is installed; announces `model-download-finished` only when it
// had to be installed. Never creates the engine.
ErrorText prepare_tts(AppHandle& app, std::string_view url);

}  // namespace quelvio
