#include "run.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "bridge/json_text.hpp"
#include "commands.hpp"
#include "deep_links.hpp"
#include "managed_state.hpp"
#include "options.hpp"
#include "platform/platform.hpp"
#include "settings.hpp"
#include "shell/app_identity.hpp"
#include "shell/assets/asset_table.hpp"

#ifndef QUELVIO_SERVICE_URL_DEFAULT
#error "QUELVIO_SERVICE_URL_DEFAULT must be defined by the build"
#endif
#if !defined(QUELVIO_WEBSITE) || !defined(QUELVIO_SUPPORT_URL) || !defined(QUELVIO_DEVELOPER)
#error "QUELVIO_WEBSITE, QUELVIO_SUPPORT_URL and QUELVIO_DEVELOPER must be defined by the build"
#endif

namespace quelvio {

namespace {

// What commands may use of the application. Events emitted before the window
// exists, or after it is gone, are dropped.
class ShellHandle final : public AppHandle {
public:
    explicit ShellHandle(std::filesystem::path data_dir) : m_data_dir(std::move(data_dir)) {}

    std::filesystem::path data_dir() const override { return m_data_dir; }

    void emit(std::string_view event, std::string json_payload) override {
        std::lock_guard lock(m_mutex);
        if (m_app) m_app->emit(event, std::move(json_payload));
    }

    void attach(platform::Application* app) {
        std::lock_guard lock(m_mutex);
        m_app = app;
    }

private:
    std::filesystem::path m_data_dir;
    std::mutex m_mutex;
    platform::Application* m_app = nullptr;
};

platform::SchemeResponse serve_asset(const assets::AssetTable& table, std::string_view path) {
    try {
        assets::Asset asset = table.lookup(path);
        return {200, std::move(asset.content_type), std::move(asset.body)};
    } catch (const std::exception& e) {
        return {500, "text/plain", e.what()};
    }
}

platform::AboutSpec about_quelvio() {
    platform::AboutSpec about;
    about.developer = QUELVIO_DEVELOPER;
    about.copyright = "© 2026 " QUELVIO_DEVELOPER;
    about.website = QUELVIO_WEBSITE;
    about.support_url = QUELVIO_SUPPORT_URL;
    about.licence =
        "Quelvio's own code is not published under an open licence: all rights reserved. "
        "The components it is built on keep their own licences, listed under Legal.";
    about.components = {
        {"whisper.cpp, llama.cpp and ggml", "© The ggml authors", "MIT"},
        {"sherpa-onnx", "© Xiaomi Corporation", "Apache-2.0"},
        {"ONNX Runtime", "© Microsoft Corporation", "MIT"},
        {"React", "© Meta Platforms, Inc. and affiliates", "MIT"},
        {"JSON for Modern C++", "© Niels Lohmann", "MIT"},
    };
    return about;
}

// The page's own buttons that the window's shortcuts also reach; the page hears of
// them through the event "app-action" with the action's name.
std::vector<platform::PageAction> page_actions() {
    return {{"new-conversation", "New conversation", "Ctrl+N"}, {"settings", "Settings", "Ctrl+,"}};
}

int run_shell(int argc, char** argv) {
    // Options that need no application: --help, --version, unknown ones.
    if (auto answer = answer_before_start(std::vector<std::string>(argv + std::min(argc, 1), argv + argc))) {
        std::fputs(answer->out.c_str(), stdout);
        std::fputs(answer->err.c_str(), stderr);
        return answer->status;
    }

    // 1. The shell's settings.
    CommandLine command_line = parse_command_line(argc, argv);
    const std::string service_url = setting(std::getenv("QUELVIO_SERVICE_URL"), QUELVIO_SERVICE_URL_DEFAULT);
    const std::filesystem::path data_dir = platform::application_data_dir(kIdentifier);
    ShellHandle handle(data_dir);

    // 2. Managed state, empty.
    ManagedState state;

    // 3. The default browser, then the deep links of the application's scheme.
    DeepLinks deep_links{std::string(kDeepLinkScheme)};
    std::unique_ptr<platform::CredentialStore> credentials = platform::make_credential_store(
        std::string(kIdentifier) + ".Credential", std::string(kProductName) + " ");
    ShellFacilities facilities{service_url, &platform::open_with_default_handler, deep_links, *credentials};
    facilities.turn_time_limit_ms = milliseconds_setting(std::getenv("QUELVIO_TURN_TIME_LIMIT_MS"));

    // 4. The command handler with every command. The pool is declared after everything
    // its jobs use, so that it is dropped, waiting for them, before those are.
    std::unique_ptr<WorkerPool> pool = platform::make_worker_pool();
    Dispatcher dispatcher(handle, *pool, AccessRule{std::string(kWindowLabel), std::string(kAppOrigin)});
    for (auto& command : all_commands(state, facilities)) dispatcher.add(std::move(command));
    dispatcher.after_large_call(&platform::give_back_free_memory);

    // 5. The embedded page.
    std::unique_ptr<assets::AssetTable> table;
    try {
        table = std::make_unique<assets::AssetTable>(assets::embedded_assets());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the embedded page cannot be loaded: %s\n", e.what());
        return EXIT_FAILURE;
    }

    // 6. The application, 7. its window `main` with the start page.
    platform::AppSpec spec;
    spec.identifier = std::string(kIdentifier);
    spec.product_name = std::string(kProductName);
    spec.version = std::string(kVersion);
    spec.app_scheme = std::string(kAppScheme);
    spec.app_host = std::string(kAppHost);
    spec.start_url = std::string(kAppOrigin) + "/";
    spec.data_dir = data_dir;
    spec.window = {std::string(kWindowLabel), std::string(kProductName), 1100, 720, 820, 560, true};
    spec.serve = [&table](std::string_view path) { return serve_asset(*table, path); };
    spec.on_message = [&dispatcher](const Caller& caller, std::string message, platform::Respond respond) {
        dispatcher.dispatch_message(caller, std::move(message), [respond = std::move(respond)](Reply reply) {
            respond(json::envelope(reply));
        });
    };
    spec.automation = command_line.automation;
    const char* mock = std::getenv("QUELVIO_MOCK_CAPTURE");
    spec.mock_capture = mock && std::string_view(mock) == "1";

    std::unique_ptr<platform::Application> app;
    spec.on_open = [&deep_links, &handle](std::vector<std::string> uris) {
        if (auto json = deep_links.receive(uris)) handle.emit("deep-link", std::move(*json));
    };
    spec.about = about_quelvio();
    spec.page_actions = page_actions();
    spec.on_page_action = [&handle](const std::string& name) {
        handle.emit("app-action", json::quote(name));
    };
    app = platform::make_application(std::move(spec));
    handle.attach(app.get());

    // 8. The event loop, until the window is closed.
    int status = app->run(argc > 0 ? argv[0] : "quelvio", command_line.rest);
    handle.attach(nullptr);
    // The practice service ends with the application; a preparation still waiting on it
    // gives up now instead of holding the worker pool's shut-down.
    state.partner.shut_down();
    return status;
}

}  // namespace

int run(int argc, char** argv) {
    try {
        return run_shell(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "running the application failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "running the application failed: unknown error\n");
    }
    return EXIT_FAILURE;
}

}  // namespace quelvio
