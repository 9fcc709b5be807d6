/*
 * Runs the local practice service for the conversation partner. prepare() holds m_preparing
 * throughout, reuses a service that still answers or ends one that does not (within the restart
 * budget), and has the ModelFetcher make the model whole. start_service then launches the child,
 * reads its listening line and polls its health until the model is loaded. The state shared with
 * stop(), check_running and the watchdog thread lives under m_mutex, and m_generation, raised by
 * each stop(), lets a preparation spanning a long download notice that it is no longer wanted. The
 * watchdog ends a service that misses two idle health checks in a row and leaves the restart to
 * the next prepare().
 */
#include "partner/partner.hpp"

#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>

#include "bridge/data_folder.hpp"
#include "bridge/json_text.hpp"
#include "common/exception_text.hpp"
#include "download/download.hpp"
#include "partner/listening_line.hpp"
#include "partner/partner_commands.hpp"
#include "partner/service_log.hpp"

namespace quelvio {

namespace {

namespace fs = std::filesystem;

// The log is kept across runs; past this size it starts afresh (one older file kept).
constexpr std::uintmax_t kLogRotateBytes = 5'000'000;
// The reason returned when stop() or shut_down() overtook a preparation; prepare() compares
// against it so such an ending is not logged as a failure.
constexpr std::string_view kStopped = "the conversation partner was stopped";

// A path whose status cannot be read counts as missing, as does one that does not exist.
bool is_missing(const fs::path& path) {
    std::error_code error;
    const auto status = fs::status(path, error);
    return error || status.type() == fs::file_type::not_found;
}

// Milliseconds as decimal seconds for messages: 1500 ms gives "1.5 s" and 60000 ms gives "60 s".
std::string seconds(std::chrono::milliseconds limit) {
    std::ostringstream text;
    text << static_cast<double>(limit.count()) / 1000.0 << " s";
    return text.str();
}

// A private log folder; a full log moves aside. A line marks each start, so that a
// reader can tell the runs apart (never with the secret).
std::string prepare_log(const fs::path& log) {
    std::error_code error;
    fs::create_directories(log.parent_path(), error);
    if (error) return error.message();
    // The folder is narrowed to owner-only access even when it already existed.
    fs::permissions(log.parent_path(), fs::perms::owner_all, error);
    // Rotation happens only when the size could be read; a 6 MB log becomes service.log.1,
    // replacing the earlier one, and the start line below opens a fresh file.
    if (fs::file_size(log, error) > kLogRotateBytes && !error) {
        fs::path older = log;
        older += ".1";
        fs::rename(log, older, error);
    }
    std::ofstream out(log, std::ios::app);
    out << "--- " << log_stamp() << " starting the practice service\n";
    return {};
}

}  // namespace

// Both values go through json::quote, so quotes or backslashes in them cannot break the object.
std::string to_json(const PartnerEndpoint& endpoint) {
    return "{\"baseUrl\":" + json::quote(endpoint.base_url) + ",\"token\":" + json::quote(endpoint.token) +
           "}";
}

std::string partner_model_url() {
    // An empty variable counts as unset, so the built-in address is used.
    if (const char* url = std::getenv("QUELVIO_LLM_MODEL_URL"); url != nullptr && *url != '\0') return url;
    return QUELVIO_LLM_MODEL_URL_DEFAULT;
}

std::string partner_model_sha256() {
    // Unlike the URL, a variable that is set but empty is honoured, which leaves only the
    // structural check.
    if (const char* sha256 = std::getenv("QUELVIO_LLM_MODEL_SHA256"); sha256 != nullptr) return sha256;
    return QUELVIO_LLM_MODEL_SHA256_DEFAULT;
}

PartnerMachine system_partner_machine() {
    return {&platform::start_child, &probe_health, [] { return platform::random_hex(32); }};
}

fs::path service_program_beside_application() {
    auto self = platform::executable_path();
    // Without the executable's own path the program stays empty, which start_service reports as a
    // missing program.
    if (!self) return {};
    return self->parent_path() / "quelvio-service";
}

PartnerSettings application_partner_settings() {
    PartnerSettings settings;
    settings.model_url = partner_model_url();
    settings.model_sha256 = partner_model_sha256();
    settings.service_program = service_program_beside_application();
    return settings;
}

std::uint64_t partner_model_size(const AppHandle& app) {
    auto folder = data_folder(app);
    // Any error, including a data folder that cannot be resolved or an absent file, reads as size
    // 0.
    if (!folder.ok()) return 0;
    std::error_code error;
    const auto size = fs::file_size(folder.get() / partner_model_file_name, error);
    return error ? 0 : size;
}

// m_restarts is built from m_settings, which is declared before it and so is already initialised;
// the watchdog starts in the body, once every field it reads exists, and only when idle_check is
// above zero.
Partner::Partner(PartnerMachine machine, PartnerSettings settings)
    : m_machine(std::move(machine)),
      m_settings(std::move(settings)),
      m_restarts(m_settings.most_restarts, m_settings.restart_window) {
    if (m_settings.idle_check.count() > 0) m_watchdog = std::thread([this] { watch(); });
}

// shut_down() sets m_closing and notifies m_wake, so watch() returns at once and the join does not
// wait out an idle interval.
Partner::~Partner() {
    shut_down();
    if (m_watchdog.joinable()) m_watchdog.join();
}

Result<PartnerEndpoint> Partner::prepare(AppHandle& app) {
    try {
        // Held for the whole preparation, so a second caller waits here and then finds the first
        // caller's service through check_running.
        std::lock_guard turn(m_preparing);
        std::uint64_t generation;
        {
            std::lock_guard lock(m_mutex);
            if (m_closing) return Failure{"the application is closing"};
            // Captured before the possibly long download; a stop() in the meantime changes
            // m_generation, and start_service then refuses to start.
            generation = m_generation;
        }
        auto folder = data_folder(app);
        if (!folder.ok()) return Failure{folder.error()};
        const fs::path log = folder.get() / service_log_relative_path;
        {
            std::lock_guard lock(m_mutex);
            // Made available to the watchdog, which writes its own lines to the same log.
            m_log = log;
        }

        std::optional<PartnerEndpoint> answering;
        const std::string lost = check_running(answering);
        if (answering) return *answering;
        // A non-empty reason means a service existed and was lost; only such restarts spend the
        // budget, never a first start. With the defaults, a fourth loss within 60 s is refused,
        // and the message carries the service's last log line.
        if (!lost.empty()) {
            if (!m_restarts.take(std::chrono::steady_clock::now())) {
                std::string text = "it stopped working " + std::to_string(m_settings.most_restarts) +
                                   " times within " + seconds(m_settings.restart_window) +
                                   ", so it is not started again for now";
                if (const std::string last = last_log_line(log); !last.empty())
                    text += " (the last line of its log: \"" + last + "\")";
                append_log_line(log,
                                "the practice service " + lost + ", and it is not started again for now");
                return Failure{text + "; see " + log.string()};
            }
            append_log_line(log, "the practice service " + lost + "; it is started again");
            app.emit(partner_restarting_event, "null");
        }

        const fs::path model = folder.get() / partner_model_file_name;
        // asked is false: a download that was refused earlier is not repeated from an ordinary
        // turn.
        auto fetched =
            m_fetcher.ensure(app, model, {m_settings.model_url, m_settings.model_sha256}, log, false);
        if (!fetched.ok()) {
            // The log is where the learner is sent; it says why from the first start on.
            if (fetched.error() != download_in_progress_error)
                append_log_line(log, "the conversation model could not be fetched from " +
                                         m_settings.model_url + ": " + fetched.error());
            return Failure{fetched.error()};
        }
        // The finished event is emitted only when this call downloaded, not when the model was
        // already whole.
        if (fetched.get() == ModelFetcher::Fetched::downloaded) emit_download_finished(app);
        auto started = start_service(model, log, generation);
        // A start abandoned because of a stop is expected and is not logged.
        if (!started.ok() && started.error() != kStopped)
            append_log_line(log, "the practice service could not be started: " + started.error());
        return started;
    } catch (...) {
        // Any exception becomes a failure reply for the page instead of escaping the command.
        return Failure{exception_text(std::current_exception(),
                                      "the conversation partner failed with an unknown error")};
    }
}

// The same fetch as prepare() but with asked set, so a refused download is tried again; it takes
// no m_preparing and starts nothing.
ErrorText Partner::ensure_model(AppHandle& app) {
    try {
        auto folder = data_folder(app);
        if (!folder.ok()) return folder.error();
        auto fetched = m_fetcher.ensure(app, folder.get() / partner_model_file_name,
                                        {m_settings.model_url, m_settings.model_sha256},
                                        folder.get() / service_log_relative_path, true);
        if (!fetched.ok()) return fetched.error();
        return std::nullopt;
    } catch (...) {
        return exception_text(std::current_exception(),
                              "the conversation partner failed with an unknown error");
    }
}

Result<PartnerEndpoint> Partner::start_service(const fs::path& model, const fs::path& log,
                                               std::uint64_t generation) {
    // A stop() during the download means the service is not wanted any more.
    if (!still_wanted(generation)) return Failure{std::string(kStopped)};
    const fs::path& program = m_settings.service_program;
    if (program.empty() || is_missing(program))
        return Failure{"the practice service program is missing: " + program.string()};
    auto secret = m_machine.new_secret();
    if (!secret) return Failure{"the system's random source failed"};

    // The log is rotated and marked before the child starts, because the child's error output is
    // appended to the same file.
    if (auto failure = prepare_log(log); !failure.empty()) return Failure{failure};

    platform::ChildSpec spec;
    spec.program = program;
    // Port 0 lets the service choose a free port, which it reports in its listening line; nothing
    // on this command line is secret.
    spec.args = {"--backend",
                 "llama",
                 "--model",
                 model.string(),
                 "--host",
                 "127.0.0.1",
                 "--port",
                 "0",
                 "--auth",
                 "none",
                 "--exit-with-parent",
                 "--state-dir",
                 (model.parent_path() / service_state_folder_name).string()};
    // The secret travels in the environment only: a command line is visible to every user.
    spec.environment = {{std::string(service_token_variable), *secret}};
    spec.drop_environment_prefix = "QUELVIO_";
    spec.error_log = log;

    auto started = m_machine.start_child(spec);
    if (!started.child) return Failure{"the practice service could not be started: " + started.error};
    std::shared_ptr<platform::ChildProcess> child = std::move(started.child);
    {
        std::lock_guard lock(m_mutex);
        // The child is registered under the lock so a later stop() finds and ends it; a stop()
        // that came before registration is caught by this generation check instead.
        if (m_closing || m_generation != generation) {
            // Stopped while it was being started; it must not outlive that.
            child->stop(m_settings.stop_grace);
            return Failure{std::string(kStopped)};
        }
        m_child = child;
    }

    // The first output line must name the listening address within listen_limit; a timeout and an
    // exit are told apart in the message.
    auto line = child->read_line(m_settings.listen_limit);
    if (!line) {
        if (!still_wanted(generation)) return Failure{std::string(kStopped)};
        const std::string how =
            child->running() ? "within " + seconds(m_settings.listen_limit) : "(" + child->exit_text() + ")";
        return give_up(child, "the practice service did not start listening " + how, log);
    }
    auto base_url = parse_listening_line(*line);
    if (!base_url)
        return give_up(child, "the practice service did not say where it listens: " + line->substr(0, 200),
                       log);

    // The deadline covers only model loading, counted from the moment the listening line arrived.
    const auto deadline = std::chrono::steady_clock::now() + m_settings.ready_limit;
    for (;;) {
        if (!still_wanted(generation)) return Failure{std::string(kStopped)};
        if (!child->running())
            return give_up(child,
                           "the practice service ended while loading the model (" + child->exit_text() + ")",
                           log);
        // Each probe waits at most health_limit; a probe that is neither ready nor failed means
        // the service is still loading, so the loop polls again.
        const HealthAnswer health = m_machine.probe_health(*base_url, m_settings.health_limit);
        if (health.state == HealthAnswer::State::ready) break;
        if (health.state == HealthAnswer::State::failed)
            return give_up(child, "the practice service could not load the model: " + health.error, log);
        if (std::chrono::steady_clock::now() >= deadline)
            return give_up(child, "the model was not loaded within " + seconds(m_settings.ready_limit), log);
        // pause() wakes early on stop() or shut_down() and returns false, so a stop does not wait
        // out the poll interval.
        if (!pause(generation, m_settings.poll_interval)) return Failure{std::string(kStopped)};
    }

    std::lock_guard lock(m_mutex);
    // The endpoint is published only if this child is still the registered one and no stop() came;
    // otherwise the caller gets kStopped.
    if (m_closing || m_generation != generation || m_child != child) return Failure{std::string(kStopped)};
    m_endpoint = PartnerEndpoint{*base_url, *secret};
    return *m_endpoint;
}

Result<PartnerEndpoint> Partner::give_up(const std::shared_ptr<platform::ChildProcess>& child,
                                         std::string error, const fs::path& log) {
    {
        std::lock_guard lock(m_mutex);
        // Only this child is unregistered, so a newer service registered meanwhile stays; it is
        // stopped after the lock is released because that can take up to stop_grace.
        if (m_child == child) m_child.reset();
    }
    child->stop(m_settings.stop_grace);
    return Failure{std::move(error) + "; see " + log.string()};
}

bool Partner::still_wanted(std::uint64_t generation) {
    std::lock_guard lock(m_mutex);
    return !m_closing && m_generation == generation;
}

bool Partner::pause(std::uint64_t generation, std::chrono::milliseconds interval) {
    std::unique_lock lock(m_mutex);
    // The predicate form absorbs spurious wakeups; the result is true only when the full interval
    // passed without a stop.
    return !m_wake.wait_for(lock, interval, [&] { return m_closing || m_generation != generation; });
}

std::string Partner::check_running(std::optional<PartnerEndpoint>& answering) {
    std::shared_ptr<platform::ChildProcess> child;
    std::optional<PartnerEndpoint> endpoint;
    {
        std::lock_guard lock(m_mutex);
        // Copies are taken so the probe below runs without m_mutex.
        child = m_child;
        endpoint = m_endpoint;
        if (!child || !endpoint) {
            // Never started, stopped on purpose, or given up while it started: a first start.
            m_child.reset();
            m_endpoint.reset();
            return {};
        }
    }
    std::string lost;
    // An ended child is a loss as it stands; a running one that fails its probe is ended with the
    // shorter hung_grace.
    if (!child->running()) {
        lost = "had ended (" + child->exit_text() + ")";
    } else {
        const HealthAnswer health = m_machine.probe_health(endpoint->base_url, m_settings.health_limit);
        if (health.state == HealthAnswer::State::ready) {
            answering = endpoint;
            return {};
        }
        lost = "did not answer its health check within " + seconds(m_settings.health_limit);
        if (!health.error.empty()) lost += " (" + health.error + ")";
        child->stop(m_settings.hung_grace);
    }
    std::lock_guard lock(m_mutex);
    // The state is cleared only if nobody replaced the child while it was being probed without the
    // lock.
    if (m_child == child) {
        m_child.reset();
        m_endpoint.reset();
    }
    return lost;
}

void Partner::watch() {
    int unanswered = 0;
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Sleeps up to idle_check and wakes at once on shut_down().
        m_wake.wait_for(lock, m_settings.idle_check, [this] { return m_closing; });
        if (m_closing) return;
        const auto child = m_child;
        const auto endpoint = m_endpoint;
        const fs::path log = m_log;
        // There is nothing to check without a loaded, running service, so the miss count starts
        // over.
        if (!child || !endpoint || !child->running()) {
            unanswered = 0;
            continue;
        }
        // m_mutex is released for the probe, which may take up to health_limit, so stop() and
        // prepare() are not held up.
        lock.unlock();
        {
            // A preparation checks the service itself; a turn's is never raced.
            std::unique_lock preparing(m_preparing, std::try_to_lock);
            if (preparing.owns_lock()) {
                const HealthAnswer health =
                    m_machine.probe_health(endpoint->base_url, m_settings.health_limit);
                // With idle_check at 20 s, a service that stops answering is ended at the second
                // missed check, about 40 s later; a check skipped during a preparation leaves the
                // count as it was.
                unanswered = health.state == HealthAnswer::State::ready ? 0 : unanswered + 1;
                if (unanswered >= 2) {
                    // Ended, not forgotten: the next turn sees it gone and starts it again.
                    append_log_line(
                        log, "the practice service did not answer two health checks while idle; it is ended");
                    child->stop(m_settings.hung_grace);
                    unanswered = 0;
                }
            }
        }
        lock.lock();
    }
}

void Partner::stop() {
    std::shared_ptr<platform::ChildProcess> child;
    {
        std::lock_guard lock(m_mutex);
        // Raising the generation tells a running preparation it is no longer wanted; it notices at
        // its next still_wanted() or pause().
        ++m_generation;
        child = std::move(m_child);
        m_endpoint.reset();
    }
    // Wakes a preparation sleeping in pause() and the watchdog.
    m_wake.notify_all();
    // Stopped outside the lock, since this can take up to stop_grace.
    if (child) child->stop(m_settings.stop_grace);
}

void Partner::shut_down() {
    {
        std::lock_guard lock(m_mutex);
        // Set before stop() so that the watchdog returns and every later prepare() is refused.
        m_closing = true;
    }
    stop();
}

ErrorText Partner::delete_model(const AppHandle& app) {
    // The service is stopped first, so the files deleted below are not in use by a running
    // service.
    stop();
    auto folder = data_folder(app);
    if (!folder.ok()) return folder.error();
    m_fetcher.delete_files(folder.get() / partner_model_file_name);
    std::error_code ignored;  // a missing folder is the normal case
    fs::remove_all(folder.get() / service_state_folder_name, ignored);
    return std::nullopt;
}

int Partner::service_id() {
    std::lock_guard lock(m_mutex);
    // Also 0 when the registered child has already ended.
    return m_child && m_child->running() ? m_child->id() : 0;
}

std::vector<Command> partner_commands(Partner& partner) {
    std::vector<Command> commands;
    // The lambda captures partner by reference, hence the requirement that it outlive the
    // commands; a failure becomes an error reply carrying its text.
    commands.push_back(with_work(partner_command::prepare(), [&partner](const Args&, AppHandle& app) {
        auto prepared = partner.prepare(app);
        return prepared.ok() ? Reply::ok(to_json(prepared.get())) : Reply::error(prepared.error());
    }));
    return commands;
}

}  // namespace quelvio
