// The credential store over libsecret (the Secret Service on the session bus).
//
// A locked keyring shown on a display answers only after the user acts on an
// invisible prompt, so a blocking call could hang forever. Each call therefore runs
// the asynchronous libsecret call on a private main context of the calling worker
// and gives up after a time limit.

#include <libsecret/secret.h>

#include <memory>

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

struct Pending {
    GObjectPtr<GAsyncResult> result;
};

// Runs one asynchronous libsecret call to completion on a private main context.
// `start` begins the call with a cancellable, a callback and its data; `finish` reads
// the result. Returns `finish`'s answer, or a time-out error.
template <class Start, class Finish>
CredentialResult run_bounded(Start start, Finish finish) {
    GMainContextPtr context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    GObjectPtr<GCancellable> cancellable(g_cancellable_new());

    // Shared with the callback, which may in the worst case outlive this call.
    auto* pending = new std::shared_ptr<Pending>(std::make_shared<Pending>());
    std::shared_ptr<Pending> mine = *pending;
    start(
        cancellable.get(),
        +[](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Pending>> owner(static_cast<std::shared_ptr<Pending>*>(data));
            (*owner)->result = ref_object(result);
        },
        pending);

    auto wait_until = [&](gint64 deadline) {
        while (!mine->result && g_get_monotonic_time() < deadline) {
            GSourcePtr tick(g_timeout_source_new(100));
            g_source_set_callback(
                tick.get(), +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(tick.get(), context.get());
            g_main_context_iteration(context.get(), TRUE);
        }
    };
    wait_until(g_get_monotonic_time() + gint64{kTimeLimitMs} * 1000);
    bool timed_out = !mine->result;
    if (timed_out) {
        g_cancellable_cancel(cancellable.get());
        wait_until(g_get_monotonic_time() + gint64{kCancelGraceMs} * 1000);
    }

    CredentialResult answer;
    if (timed_out)
        answer.error = "the credential store did not answer in time";
    else
        answer = finish(mine->result.get());
    mine->result.reset();
    g_main_context_pop_thread_default(context.get());
    return answer;
}

CredentialResult unavailable(const GErrorOut& error) {
    CredentialResult answer;
    answer.error = "credential store unavailable: " + error.message();
    return answer;
}

class SecretCredentialStore final : public CredentialStore {
public:
    SecretCredentialStore(std::string schema_name, std::string label_prefix)
        : m_schema_name(std::move(schema_name)), m_label_prefix(std::move(label_prefix)) {
        m_schema.name = m_schema_name.c_str();
        m_schema.flags = SECRET_SCHEMA_NONE;
        m_schema.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
        m_schema.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    }

    CredentialResult lookup(const std::string& key) override {
        return run_bounded(
            [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_password_lookup(&m_schema, cancellable, done, data, "key", key.c_str(), nullptr);
            },
            [](GAsyncResult* result) {
                GErrorOut error;
                SecretPtr secret(secret_password_lookup_finish(result, error.out()));
                if (error) return unavailable(error);
                CredentialResult answer;
                if (secret) answer.value = std::string(secret.get());
                return answer;
            });
    }

    CredentialResult store(const std::string& key, const std::string& value) override {
        std::string label = m_label_prefix + key;
        return run_bounded(
            [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_password_store(&m_schema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                      cancellable, done, data, "key", key.c_str(), nullptr);
            },
            [](GAsyncResult* result) {
                GErrorOut error;
                if (!secret_password_store_finish(result, error.out())) return unavailable(error);
                return CredentialResult{};
            });
    }

    CredentialResult clear(const std::string& key) override {
        return run_bounded(
            [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_password_clear(&m_schema, cancellable, done, data, "key", key.c_str(), nullptr);
            },
            [](GAsyncResult* result) {
                GErrorOut error;
                // FALSE without an error means there was nothing to remove: that is success.
                secret_password_clear_finish(result, error.out());
                if (error) return unavailable(error);
                return CredentialResult{};
            });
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
