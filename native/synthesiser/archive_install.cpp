#include "synthesiser/archive_install.hpp"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "synthesiser/installer.hpp"
#include "synthesiser/unpack.hpp"

namespace quelvio {

namespace {

namespace fs = std::filesystem;

// Removes a folder and all it holds; symbolic links inside are removed, never followed.
void remove_folder(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

void remove_earlier_fresh_folders(const fs::path& data) {
    std::error_code error;
    for (fs::directory_iterator entry(data, error), end; !error && entry != end; entry.increment(error)) {
        if (entry->path().filename().string().starts_with(unpack_folder_prefix)) remove_folder(entry->path());
    }
}

// Makes data/.unpack-XXXXXX, private to the user.
std::optional<fs::path> make_fresh_folder(const fs::path& data, std::string& error) {
    std::string pattern = (data / (std::string(unpack_folder_prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = std::system_category().message(errno);
        return std::nullopt;
    }
    return fs::path(pattern);
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

UnpackOutcome unpack_model_folder(const fs::path& archive, const fs::path& data,
                                  std::string_view model_folder_name) {
    UnpackOutcome outcome;
    remove_earlier_fresh_folders(data);
    std::string why;
    auto fresh = make_fresh_folder(data, why);
    if (!fresh) {
        outcome.error = why;
        outcome.keep_archive = true;
        return outcome;
    }

    auto ended = run_tar(archive, *fresh);
    if (auto* not_started = std::get_if<std::string>(&ended)) {
        remove_folder(*fresh);
        outcome.error = *not_started;
        outcome.keep_archive = true;
        return outcome;
    }
    if (!std::get<TarEnded>(ended).succeeded) {
        remove_folder(*fresh);
        outcome.error = std::string(extract_failed_error);
        return outcome;
    }

    bool found = false;
    std::error_code error;
    for (fs::directory_iterator entry(*fresh, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        std::error_code status_error;
        // The model folder itself, never a link that points elsewhere.
        if (name == model_folder_name &&
            entry->symlink_status(status_error).type() == fs::file_type::directory)
            found = true;
        else
            outcome.ignored.push_back(name);
    }
    if (!outcome.ignored.empty()) {
        std::cerr << "quelvio: the voice archive's entries outside " << model_folder_name
                  << " were ignored: " << joined(outcome.ignored) << '\n';
    }
    if (error || !found) {
        if (!found) std::cerr << "quelvio: the voice archive holds no " << model_folder_name << " folder\n";
        remove_folder(*fresh);
        outcome.error = std::string(extract_failed_error);
        return outcome;
    }

    fs::rename(*fresh / model_folder_name, data / model_folder_name, error);
    remove_folder(*fresh);
    if (error) outcome.error = error.message();
    return outcome;
}

}  // namespace quelvio
