#pragma once
// A keyring for code that only reads the command tables: it holds nothing and never fails.

#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace quelvio::testing {

class NoKeyring final : public platform::CredentialStore {
public:
    Result<platform::StoredCredential> lookup(const std::string&) override {
        return platform::StoredCredential{};
    }
    ErrorText store(const std::string&, const std::string&) override { return std::nullopt; }
    ErrorText clear(const std::string&) override { return std::nullopt; }
};

}  // namespace quelvio::testing
