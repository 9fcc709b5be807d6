#pragma once
// A window of its own over the real platform layer that shows one page and hands every
// message to a Dispatcher: what the reply stress and the bridge benchmark run.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "bridge/json_text.hpp"
#include "platform/platform.hpp"

namespace quelvio::testing {

struct OnePageWindow {
    std::string identifier;  // application id, e.g. "com.quelvio.replystress"
    std::string title;       // also the product name after "Quelvio "
    std::string host;        // the page is quelvio-app://<host>/
    std::filesystem::path data_dir;
    std::string page;                       // the HTML answered for every path
    std::function<void()> message_arrived;  // optional: called as each message reaches native code
};

// Runs until the window closes.
inline void run_one_page_window(OnePageWindow window, Dispatcher& dispatcher, const std::string& program) {
    platform::AppSpec spec;
    spec.identifier = std::move(window.identifier);
    spec.product_name = "Quelvio " + window.title;
    spec.version = "0.1.0";
    spec.app_scheme = "quelvio-app";
    spec.app_host = window.host;
    spec.start_url = "quelvio-app://" + window.host + "/";
    spec.data_dir = std::move(window.data_dir);
    spec.window = {"main", window.title, 800, 600, 400, 300, true};
    spec.serve = [page = std::move(window.page)](std::string_view) {
        return platform::SchemeResponse{200, "text/html", page};
    };
    spec.on_message = [&dispatcher, arrived = std::move(window.message_arrived)](
                          const Caller& caller, std::string message, platform::Respond respond) {
        if (arrived) arrived();
        dispatcher.dispatch_message(caller, std::move(message), [respond = std::move(respond)](Reply reply) {
            respond(envelope(reply));
        });
    };
    spec.on_open = [](std::vector<std::string>) {};
    platform::make_application(std::move(spec))->run(program, {});
}

}  // namespace quelvio::testing
