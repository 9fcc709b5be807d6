#pragma once
// The conversation model on disk, proven whole before the service is started on it:
// its structure checked at every preparation, its published SHA-256 (when one is
// configured) once per file, a damaged file deleted and fetched again once, and a file
// that cannot be read reported as such and kept.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/command.hpp"
#include "common/result.hpp"

namespace quelvio {

// Beside the model: its SHA-256, size and modification time once the hash was
// verified, so that a 1 GB file is not hashed at every start.
inline constexpr std::string_view partner_model_verified_suffix = ".verified";

struct ModelSource {
    std::string url;
    std::string sha256;  // empty: only the structure is checked
};

class ModelFetcher {
public:
    // Whether the call had to download the model.
    enum class Fetched { already_whole, downloaded };

    // Makes sure `model` is a whole conversation model, downloading it (progress events,
    // the download guard) when it is missing or damaged. The reasons for deleting a file
    // go to `log`. A download that brought a damaged file is not repeated by later calls
    // (each turn would fetch another gigabyte) until one comes with `asked` set: the
    // learner's own "Download models now".
    Result<Fetched> ensure(AppHandle& app, const std::filesystem::path& model, const ModelSource& source,
                           const std::filesystem::path& log, bool asked);

    // Deletes the model, its partial download and its verification mark; the next call
    // fetches it afresh.
    void delete_files(const std::filesystem::path& model);

private:
    std::mutex m_mutex;
    // Why the last downloaded file was refused; set until a call `asked` for a download.
    std::optional<std::string> m_refused;
};

}  // namespace quelvio
