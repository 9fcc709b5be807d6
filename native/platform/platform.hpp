#pragma once
// Everything the shell needs from the operating system, behind one small interface.
// Only the backend folders (linux/, later macos/) include toolkit headers; the shell
// and the command modules see nothing but this file.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command.hpp"
#include "bridge/dispatcher.hpp"
#include "common/result.hpp"

namespace quelvio::platform {

// What the web view gets back for one request of the application's own scheme.
struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::string bytes;
};

// Called on the main thread with the path of a request (for example "/assets/x.js").
using SchemeHandler = std::function<SchemeResponse(std::string_view path)>;

// Sends the JSON reply text of one bridge call back to the page. Callable once, from
// any thread.
using Respond = std::function<void(std::string reply_json)>;

// One bridge message from the page: the caller and the raw message text
// ("<command>\n<args JSON>").
using MessageHandler = std::function<void(const Caller& caller, std::string message, Respond respond)>;

// URLs handed to the application by the system (a second start, the desktop's
// scheme handler), in the order given, unfiltered. Called on the main thread.
using OpenHandler = std::function<void(std::vector<std::string> uris)>;

struct WindowSpec {
    std::string label;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
};

// What the About window shows besides the name, version and icon.
struct AboutSpec {
    std::string developer;
    std::string copyright;
    std::string website;
    std::string support_url;
    std::string licence;  // the application's own terms, as plain text
    struct Component {
        std::string name;
        std::string copyright;
        std::string licence;  // SPDX identifier, e.g. "MIT", "Apache-2.0"
    };
    std::vector<Component> components;  // what the application is built on
};

// A command of the window that the page carries out itself (its own buttons). The
// platform gives it a shortcut, lists it among the shortcuts and reports its use
// through AppSpec::on_page_action.
struct PageAction {
    std::string name;         // lower case with hyphens, e.g. "new-conversation"
    std::string label;        // e.g. "New conversation"
    std::string accelerator;  // e.g. "Ctrl+N", "Ctrl+,", "F2"
};

struct AppSpec {
    std::string identifier;  // application id; also the single-instance name and icon name
    std::string product_name;
    std::string version;  // "major.minor.patch"
    std::string app_scheme;
    std::string app_host;
    std::string start_url;
    std::filesystem::path data_dir;  // web storage lives below it
    WindowSpec window;
    SchemeHandler serve;
    MessageHandler on_message;
    OpenHandler on_open;
    AboutSpec about;
    std::vector<PageAction> page_actions;
    std::function<void(const std::string& name)> on_page_action;  // main thread
    bool automation = false;                                      // started by a WebDriver session
    bool mock_capture = false;                                    // fake microphones, for tests only
};

// The application, its event loop, its one window and web view.
class Application {
public:
    virtual ~Application() = default;

    // Runs the event loop until the window is closed; returns the exit status.
    // `args` are the command-line arguments after the program name, without the
    // options the shell consumed itself; URIs among them are deep links.
    virtual int run(const std::string& program, const std::vector<std::string>& args) = 0;

    // Delivers an event to the page. Safe from any thread; a delivery that cannot
    // happen (no page yet, window gone) is dropped.
    virtual void emit(std::string_view event, std::string json_payload) = 0;
};

std::unique_ptr<Application> make_application(AppSpec spec);

// The per-user application data directory for `identifier`, created if missing
// (a failure to create it shows later, when something is written there).
std::filesystem::path application_data_dir(std::string_view identifier);

// Opens `url` with the system's default handler. Returns the system's error text,
// or nullopt when the request was accepted. The caller checks which URLs are allowed.
std::optional<std::string> open_with_default_handler(const std::string& url);

// The value stored under a key, if any.
using StoredCredential = std::optional<std::string>;

// The operating system's credential store. Every call may block for up to its time
// limit, so call it from a worker, never from the main thread. A failure is a clear text.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual Result<StoredCredential> lookup(const std::string& key) = 0;
    virtual ErrorText store(const std::string& key, const std::string& value) = 0;
    virtual ErrorText clear(const std::string& key) = 0;
};

std::unique_ptr<CredentialStore> make_credential_store(std::string schema_name, std::string label_prefix);

std::unique_ptr<WorkerPool> make_worker_pool();

// Hands memory the process has freed back to the system instead of keeping it for later
// (after a large message: a recording is megabytes of text, parsed into megabytes more).
void give_back_free_memory();

}  // namespace quelvio::platform
