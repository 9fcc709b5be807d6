#include "synthesiser/installer.hpp"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

#include "bridge/data_folder.hpp"
#include "download/download.hpp"
#include "synthesiser/archive_install.hpp"

namespace quelvio {

namespace {

namespace fs = std::filesystem;

bool entry_exists(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    return !error && status.type() != fs::file_type::not_found;
}

bool is_installed(const fs::path& folder) {
    return entry_exists(folder / tts_marker_file) && !entry_exists(folder.parent_path() / tts_archive_name);
}

// Held from the download to the end of the unpacking, so that no second installation
// unpacks over, or deletes, a folder the first is still filling.
std::mutex& installation_lock() {
    static std::mutex lock;
    return lock;
}

void remove_folder(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace

std::string tts_model_url() {
    if (const char* url = std::getenv("QUELVIO_TTS_MODEL_URL"); url != nullptr && *url != '\0') return url;
    return QUELVIO_TTS_MODEL_URL_DEFAULT;
}

std::string tts_model_sha256() {
    if (const char* sha256 = std::getenv("QUELVIO_TTS_MODEL_SHA256"); sha256 != nullptr) return sha256;
    return QUELVIO_TTS_MODEL_SHA256_DEFAULT;
}

Result<fs::path> model_dir(const AppHandle& app) {
    auto data = data_folder(app);
    if (!data.ok()) return data;
    return std::move(data).get() / tts_model_dir_name;
}

Result<fs::path> ensure_model(AppHandle& app, std::string_view url) {
    auto folder = model_dir(app);
    if (!folder.ok() || is_installed(folder.get())) return folder;

    std::unique_lock installing(installation_lock(), std::try_to_lock);
    if (!installing.owns_lock()) return Failure{std::string(download_in_progress_error)};
    if (is_installed(folder.get())) return folder;  // another installation ended meanwhile

    auto data = data_folder(app);
    if (!data.ok()) return data;
    std::error_code error;
    fs::create_directories(data.get(), error);
    if (error) return Failure{error.message()};

    // A folder without its archive's end (an older version's interrupted unpacking) goes
    // first: only a folder moved whole into place counts.
    remove_folder(folder.get());
    const fs::path archive = data.get() / tts_archive_name;
    BodyCheck check;
    check.sha256 = tts_model_sha256();
    if (auto failure =
            download_with_progress(app, url, archive, tts_progress_label, TransferSettings{}, check))
        return Failure{*failure};

    auto unpacked = unpack_model_folder(archive, data.get(), tts_model_dir_name);
    if (!unpacked.keep_archive) {
        std::error_code ignored;
        fs::remove(archive, ignored);
    }
    if (unpacked.error) return Failure{*unpacked.error};
    return folder;
}

ErrorText prepare_tts(AppHandle& app, std::string_view url) {
    try {
        auto folder = model_dir(app);
        if (!folder.ok()) return folder.error();
        const bool was_missing = !is_installed(folder.get());
        auto installed = ensure_model(app, url);
        if (!installed.ok()) return installed.error();
        if (was_missing) emit_download_finished(app);
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string("preparing the voice model failed");
    }
}

}  // namespace quelvio
