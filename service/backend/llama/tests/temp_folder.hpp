/*
 * Gives each test its own scratch folder under gtest's temporary directory, made empty on
 * construction and removed recursively on destruction; copying is disabled so only one object
 * removes it.
 */
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace quelvio::service::test {

// A fresh folder under the test's temporary directory, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        // The process id plus a per-process counter keeps names distinct across concurrent test
        // processes and within one.
        static std::atomic<int> count{0};
        m_path = std::filesystem::path(testing::TempDir()) /
                 ("quelvio-llama-" + std::to_string(::getpid()) + "-" + std::to_string(count++));
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ~TempFolder() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace quelvio::service::test
