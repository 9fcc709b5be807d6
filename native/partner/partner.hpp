#pragma once
// The conversation partner on this computer: the conversation model in the application
// data directory, downloaded on first need, and the practice service (quelvio-service)
// that the application starts as its child on a free loopback port with a fresh secret,
// keeps while it runs, starts again when it has died and ends when it ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/command.hpp"
#include "common/result.hpp"
#include "partner/health.hpp"
#include "partner/model_fetch.hpp"
#include "partner/supervision.hpp"
#include "platform/process.hpp"

namespace quelvio {

using namespace std::chrono_literals;

inline constexpr std::string_view partner_model_file_name = "conversation-model.gguf";
inline constexpr std::string_view partner_progress_label = "conversation model";
inline constexpr std::string_view service_log_relative_path = "logs/service.log";
// Where the service keeps the states of finished conversations across its restarts.
inline constexpr std::string_view service_state_folder_name = "partner-state";
// The environment variable through which the service receives its secret.
inline constexpr std::string_view service_token_variable = "QUELVIO_SERVICE_TOKEN";
// The event the page hears when a preparation starts the service again because it died or
// stopped answering (payload null): the page says so until the preparation ends.
inline constexpr std::string_view partner_restarting_event = "partner-restarting";

// Where the running service is reached and the bearer token it accepts.
struct PartnerEndpoint {
    std::string base_url;
    std::string token;

    bool operator==(const PartnerEndpoint&) const = default;
};

// {"baseUrl":"http://127.0.0.1:PORT","token":"…"}
std::string to_json(const PartnerEndpoint& endpoint);

// What the partner needs from the machine; the application passes the platform's,
// tests pass fakes.
struct PartnerMachine {
    std::function<platform::StartedChild(const platform::ChildSpec&)> start_child;
    std::function<HealthAnswer(const std::string& base_url, std::chrono::milliseconds limit)> probe_health;
    // A fresh secret for each start; nullopt when the random source fails.
    std::function<std::optional<std::string>()> new_secret;
};

struct PartnerSettings {
    std::string model_url;
    // The published SHA-256 of the model at model_url; empty: only its structure is checked.
    std::string model_sha256;
    std::filesystem::path service_program;
    std::chrono::milliseconds listen_limit = 60s;
    // Loading a 1.1 GB model from a slow disk on a slow machine.
    std::chrono::milliseconds ready_limit = 300s;
    std::chrono::milliseconds poll_interval = 100ms;
    std::chrono::milliseconds health_limit = 2s;
    std::chrono::milliseconds stop_grace = 5s;
    // A service that does not answer its health check is ended at once after this.
    std::chrono::milliseconds hung_grace = 1s;
    // While no preparation runs, the service is checked this often (0: never); two checks
    // in a row without an answer end it, and the next turn starts it again.
    std::chrono::milliseconds idle_check = 20s;
    // A service that died or hung is started again at most this often in the window;
    // then the learner is told, with its log's last line.
    std::size_t most_restarts = 3;
    std::chrono::milliseconds restart_window = 60s;
};

// Where the model is fetched from: QUELVIO_LLM_MODEL_URL from the environment if set,
// else the address built in.
std::string partner_model_url();

// The SHA-256 (hexadecimal) the model must have: QUELVIO_LLM_MODEL_SHA256 from the
// environment if set (also when empty), else the value built in (empty unless configured).
std::string partner_model_sha256();

// The platform's children, health over HTTP and the system's random source.
PartnerMachine system_partner_machine();

// The practice service program beside the application's own executable; empty when
// the executable cannot be found.
std::filesystem::path service_program_beside_application();

// The application's settings: the model URL of partner_model_url(), the program beside
// the application, the built-in time limits.
PartnerSettings application_partner_settings();

// The model file's size on disk in bytes; 0 when it is absent (a partial download does
// not count).
std::uint64_t partner_model_size(const AppHandle& app);

// The managed state: at most one running service.
class Partner {
public:
    Partner(PartnerMachine machine, PartnerSettings settings);
    ~Partner();
    Partner(const Partner&) = delete;
    Partner& operator=(const Partner&) = delete;

    // Makes sure the model is on disk (downloading it with progress events, then
    // `model-download-finished`, when it is missing) and the service runs, has loaded
    // it and answers its health check within `health_limit`; returns where it listens.
    // A service that died or does not answer is ended and started again (announced with
    // `partner_restarting_event`), at most `most_restarts` times in `restart_window`.
    // One preparation runs at a time; a second caller waits for the first and then gets
    // the same service.
    Result<PartnerEndpoint> prepare(AppHandle& app);

    // Makes sure the model is on disk and whole, downloading it with progress events
    // (label "conversation model", through the process-wide download guard) when it is
    // missing or damaged (model_fetch.hpp), also after a refused download. Starts no
    // service and emits no `model-download-finished`: the caller announces the end of
    // its downloads.
    ErrorText ensure_model(AppHandle& app);

    // Ends the service if one runs; a preparation in progress gives up.
    void stop();

    // For the end of the application: stop(), and every later prepare() is refused.
    void shut_down();

    // Stops the service, then deletes the model file, any partial download and the
    // service's saved conversation states (made by that model). Fails only when the
    // application data directory cannot be resolved or created.
    ErrorText delete_model(const AppHandle& app);

    // The process id of the running service, or 0.
    int service_id();

private:
    Result<PartnerEndpoint> start_service(const std::filesystem::path& model,
                                          const std::filesystem::path& log, std::uint64_t generation);
    Result<PartnerEndpoint> give_up(const std::shared_ptr<platform::ChildProcess>& child, std::string error,
                                    const std::filesystem::path& log);
    // Waits `interval`; false when stop() or shut_down() came first.
    bool pause(std::uint64_t generation, std::chrono::milliseconds interval);
    bool still_wanted(std::uint64_t generation);
    // Why a running service has to be replaced (it died, or does not answer), ended;
    // empty when it answers or none ran.
    std::string check_running(std::optional<PartnerEndpoint>& answering);
    // The idle check's thread.
    void watch();

    PartnerMachine m_machine;
    PartnerSettings m_settings;
    ModelFetcher m_fetcher;

    // Held for a whole preparation (a download may take minutes); never by stop().
    std::mutex m_preparing;

    // Guards the fields below; held only for moments, never while waiting.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::shared_ptr<platform::ChildProcess> m_child;
    std::optional<PartnerEndpoint> m_endpoint;  // set once m_child has loaded the model
    std::uint64_t m_generation = 0;             // counts stop() calls
    bool m_closing = false;
    std::filesystem::path m_log;  // the service's log, once a preparation knew it
    RestartBudget m_restarts;     // held with m_preparing

    std::thread m_watchdog;  // last: it uses everything above
};

// `prepare_partner` as a bridge command over `partner`, which must outlive it.
std::vector<Command> partner_commands(Partner& partner);

}  // namespace quelvio
