// The credential store over libsecret (the Secret Service on the session bus).
//
// A locked keyring shown on a display answers only after the user acts on an
// invisible prompt, so a blocking call could hang forever. Each call therefore runs
// the asynchronous libsecret call on a private main context of the calling worker
// and gives up after a time limit (bounded_call.hpp).

#include <libsecret/secret.h>

#include <memory>

#include "bounded_call.hpp"
#include "glib_ptr.hpp"
#include "platform/platform.hpp"

namespace quelvio::platform {

namespace {

using namespace linux_impl;

constexpr guint kTimeLimitMs = 10'000;
// After a cancel, the call normally answers at once; this bounds a call that does not.
constexpr guint kCancelGraceMs = 2'000;

struct SecretFree {
    void operator()(gchar* secret) const { secret_password_free(secret); }
};
using SecretPtr = std::unique_ptr<gchar, SecretFree>;

constexpr std::string_view kNoAnswerError = "the credential store did not answer in time";

// Runs one libsecret call within the time limit: its result, or null when it did not answer.
GObjectPtr<GAsyncResult> run_bounded_call(const StartCall& start) {
    return run_bounded(start, std::chrono::milliseconds(kTimeLimitMs),
                       std::chrono::milliseconds(kCancelGraceMs));
}

std::string unavailable(const GErrorOut& error) { return "credential store unavailable: " + error.message(); }

class SecretCredentialStore final : public CredentialStore {
public:
    SecretCredentialStore(std::string schema_name, std::string label_prefix)
        : m_schema_name(std::move(schema_name)), m_label_prefix(std::move(label_prefix)) {
        m_schema.name = m_schema_name.c_str();
        m_schema.flags = SECRET_SCHEMA_NONE;
        m_schema.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
        m_schema.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    }

    Result<StoredCredential> lookup(const std::string& key) override {
        auto result =
            run_bounded_call([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_password_lookup(&m_schema, cancellable, done, data, "key", key.c_str(), nullptr);
            });
        if (!result) return Failure{std::string(kNoAnswerError)};
        GErrorOut error;
        SecretPtr secret(secret_password_lookup_finish(result.get(), error.out()));
        if (error) return Failure{unavailable(error)};
        if (!secret) return StoredCredential{};
        return StoredCredential(secret.get());
    }

    ErrorText store(const std::string& key, const std::string& value) override {
        std::string label = m_label_prefix + key;
        auto result =
            run_bounded_call([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_password_store(&m_schema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                      cancellable, done, data, "key", key.c_str(), nullptr);
            });
        if (!result) return std::string(kNoAnswerError);
        GErrorOut error;
        if (!secret_password_store_finish(result.get(), error.out())) return unavailable(error);
        return std::nullopt;
    }

    ErrorText clear(const std::string& key) override {
        auto result =
            run_bounded_call([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_password_clear(&m_schema, cancellable, done, data, "key", key.c_str(), nullptr);
            });
        if (!result) return std::string(kNoAnswerError);
        GErrorOut error;
        // FALSE without an error means there was nothing to remove: that is success.
        secret_password_clear_finish(result.get(), error.out());
        if (error) return unavailable(error);
        return std::nullopt;
    }

private:
    std::string m_schema_name;
    std::string m_label_prefix;
    SecretSchema m_schema{};
};

}  // namespace

std::unique_ptr<CredentialStore> make_credential_store(std::string schema_name, std::string label_prefix) {
    return std::make_unique<SecretCredentialStore>(std::move(schema_name), std::move(label_prefix));
}

}  // namespace quelvio::platform
