#include "synthesiser/unpack.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <vector>

extern char** environ;

namespace quelvio {

std::variant<TarEnded, std::string> run_tar(const std::filesystem::path& archive,
                                            const std::filesystem::path& folder) {
    std::string program = "tar";
    std::string extract = "-xjf";
    std::string archive_text = archive.string();
    std::string into = "-C";
    std::string folder_text = folder.string();
    std::vector<char*> argv = {program.data(), extract.data(),     archive_text.data(),
                               into.data(),    folder_text.data(), nullptr};

    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) return std::system_category().message(spawned);

    // Only this child is waited for: other children of the application are not touched.
    int status = 0;
    for (;;) {
        if (::waitpid(child, &status, 0) == child) break;
        if (errno != EINTR) return std::system_category().message(errno);
    }
    return TarEnded{WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

}  // namespace quelvio
