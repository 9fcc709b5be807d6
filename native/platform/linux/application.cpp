// The GTK 4 + WebKitGTK 6.0 application: one window, one web view, the private
// scheme, the bridge transport, events to the page and single-instance deep links.
// libadwaita's application makes the window follow the desktop's light or dark style
// (and with it the page's prefers-color-scheme).

#include <adwaita.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit/webkit.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "accelerators.hpp"
#include "desktop_windows.hpp"
#include "glib_ptr.hpp"
#include "platform/download_names.hpp"
#include "platform/navigation.hpp"
#include "platform/platform.hpp"

namespace quelvio::platform {

namespace {

using namespace linux_impl;

// Runs `work` on the main thread, after the current callback returns. Safe from any
// thread; the default main context belongs to the GTK main loop.
void post_to_main(std::function<void()> work) {
    auto* heap = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The web view as seen from other threads: they only post work that looks at it on
// the main thread, where it may already be gone.
struct ViewSlot {
    WebKitWebView* view = nullptr;  // main thread only
};

constexpr const char* kMessageHandlerName = "quelvio";
constexpr const char* kDeliverEventScript = "window.__quelvioBridge?.deliver(event, payload);";
constexpr const char* kResolveScript = "window.__quelvioAnswers?.resolve(id, answer);";

// Calls a script function of the page with the given arguments. They travel as a
// GVariant, never spliced into script text; the callers make sure every text is UTF-8,
// as GVariant strings must be. Main thread only.
void call_page(WebKitWebView* view, const char* body,
               std::initializer_list<std::pair<const char*, GVariant*>> arguments) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (const auto& [name, value] : arguments) g_variant_builder_add(&builder, "{sv}", name, value);
    // The web view does not take over a floating reference: one of our own, dropped after
    // the call, frees the arguments (an answer's whole text) once it has them.
    GVariant* args = g_variant_ref_sink(g_variant_builder_end(&builder));
    webkit_web_view_call_async_javascript_function(view, body, -1, args, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
    g_variant_unref(args);
}

// An answer this long leaves large blocks behind in this process (its copy for the
// script call, the web view's own message buffers) once the page has it.
constexpr std::size_t kLargeAnswer = 1 << 20;

// Gives freed memory back to the system a moment after large answers went to the page,
// once for a burst of them. Main thread only.
void give_back_memory_soon() {
    static guint pending = 0;
    if (pending != 0) return;
    pending = g_timeout_add_seconds(
        2,
        [](gpointer) -> gboolean {
            pending = 0;
            give_back_free_memory();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

bool is_utf8(const std::string& text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// One bridge call from the page. Its answer reaches the page in one of two ways:
// within the message handler, as the message's own reply, when it is already known
// there (a refusal); otherwise the reply says "pending" with the call's number, and the
// answer follows through window.__quelvioAnswers.resolve(number, answer). Nothing of
// the message (its reply, its script context) is kept past the handler: a context kept
// alive and used later can take the script engine down with it when it finally goes.
class Call {
public:
    Call(std::uint64_t id, std::shared_ptr<ViewSlot> slot) : m_id(id), m_slot(std::move(slot)) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // A call the shell never answered is rejected rather than left hanging.
    ~Call() { answer(R"({"error":"the native side gave no answer"})"); }

    // Any thread, once; later answers are ignored.
    void answer(std::string answer_json) {
        std::lock_guard lock(m_mutex);
        if (m_answered) return;
        m_answered = true;
        if (m_in_handler) {
            m_early = std::move(answer_json);
            return;
        }
        resolve_later(std::move(answer_json));
    }

    // At the end of the message handler: the reply the message gets now.
    std::string reply_in_handler() {
        std::lock_guard lock(m_mutex);
        m_in_handler = false;
        if (m_early) return std::exchange(m_early, std::nullopt).value();
        return "{\"pending\":" + std::to_string(m_id) + "}";
    }

private:
    void resolve_later(std::string answer_json) {
        post_to_main([id = m_id, slot = m_slot, text = std::move(answer_json)] {
            if (!slot->view) return;
            const std::string& sent = is_utf8(text) ? text : R"({"error":"the answer was not valid text"})";
            call_page(slot->view, kResolveScript,
                      {{"id", g_variant_new_double(static_cast<double>(id))},
                       {"answer", g_variant_new_string(sent.c_str())}});
            if (sent.size() >= kLargeAnswer) give_back_memory_soon();
        });
    }

    const std::uint64_t m_id;
    const std::shared_ptr<ViewSlot> m_slot;
    std::mutex m_mutex;
    bool m_in_handler = true;
    bool m_answered = false;
    std::optional<std::string> m_early;
};

constexpr const char* kSessionWatched = "quelvio-downloads-watched";
constexpr const char* kDownloadPath = "quelvio-download-path";

class LinuxApplication final : public Application {
public:
    explicit LinuxApplication(AppSpec spec) : m_spec(std::move(spec)), m_slot(std::make_shared<ViewSlot>()) {}

    ~LinuxApplication() override = default;

    int run(const std::string& program, const std::vector<std::string>& args) override {
        m_app.reset(
            GTK_APPLICATION(adw_application_new(m_spec.identifier.c_str(), G_APPLICATION_HANDLES_OPEN)));
        g_signal_connect(m_app.get(), "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                             static_cast<LinuxApplication*>(self)->on_startup();
                         }),
                         this);
        g_signal_connect(m_app.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                             static_cast<LinuxApplication*>(self)->ensure_window();
                         }),
                         this);
        g_signal_connect(
            m_app.get(), "open",
            G_CALLBACK(+[](GApplication*, GFile** files, gint count, const gchar*, gpointer self) {
                std::vector<std::string> uris;
                for (gint i = 0; i < count; ++i) uris.push_back(take_string(g_file_get_uri(files[i])));
                static_cast<LinuxApplication*>(self)->on_open(std::move(uris));
            }),
            this);

        std::vector<std::string> storage;
        storage.push_back(program);
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : storage) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int status =
            g_application_run(G_APPLICATION(m_app.get()), static_cast<int>(storage.size()), argv.data());
        m_slot->view = nullptr;
        return status;
    }

    void emit(std::string_view event, std::string json_payload) override {
        post_to_main([slot = m_slot, event = std::string(event), payload = std::move(json_payload)] {
            if (!slot->view || !is_utf8(event) || !is_utf8(payload)) return;
            call_page(slot->view, kDeliverEventScript,
                      {{"event", g_variant_new_string(event.c_str())},
                       {"payload", g_variant_new_string(payload.c_str())}});
        });
    }

private:
    void on_startup() {
        // The primary instance only: a second start forwards its links and exits
        // before this runs.
        m_context.reset(webkit_web_context_new());
        webkit_web_context_register_uri_scheme(
            m_context.get(), m_spec.app_scheme.c_str(),
            +[](WebKitURISchemeRequest* request, gpointer self) {
                static_cast<LinuxApplication*>(self)->serve(request);
            },
            this, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(
            webkit_web_context_get_security_manager(m_context.get()), m_spec.app_scheme.c_str());

        auto web_dir = m_spec.data_dir / "webview";
        m_session.reset(webkit_network_session_new((web_dir / "data").c_str(), (web_dir / "cache").c_str()));

        if (m_spec.automation) {
            webkit_web_context_set_automation_allowed(m_context.get(), TRUE);
            g_signal_connect(
                m_context.get(), "automation-started",
                G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                    static_cast<LinuxApplication*>(self)->on_automation_started(session);
                }),
                this);
        }

        add_application_icon_folders();
        gtk_window_set_default_icon_name(m_spec.identifier.c_str());
        add_actions();
    }

    // The application's actions (also reachable over the session bus as org.gtk.Actions)
    // and their shortcuts. The page's own actions are handed to the page.
    void add_actions() {
        add_action("quit", [this] { g_application_quit(G_APPLICATION(m_app.get())); });
        add_action("about", [this] { present_about_window(m_window, m_spec); });
        add_action("shortcuts", [this] { present_shortcuts_window(m_window, shortcut_groups()); });
        add_action("fullscreen", [this] {
            if (!m_window) return;
            if (gtk_window_is_fullscreen(m_window))
                gtk_window_unfullscreen(m_window);
            else
                gtk_window_fullscreen(m_window);
        });
        set_accelerator("app.quit", "<Control>q");
        set_accelerator("window.close", "<Control>w");
        set_accelerator("app.fullscreen", "F11");
        set_accelerator("app.shortcuts", "<Control>question");
        for (const PageAction& page : m_spec.page_actions) {
            add_action(page_action_name(page), [this, name = page.name] {
                if (m_spec.on_page_action) m_spec.on_page_action(name);
            });
            if (auto accelerator = gtk_accelerator(page.accelerator))
                set_accelerator("app." + page_action_name(page), *accelerator);
            else
                g_warning("no shortcut for %s: cannot read \"%s\"", page.name.c_str(),
                          page.accelerator.c_str());
        }
    }

    static std::string page_action_name(const PageAction& page) { return "page." + page.name; }

    void add_action(const std::string& name, std::function<void()> run) {
        GObjectPtr<GSimpleAction> action(g_simple_action_new(name.c_str(), nullptr));
        auto* heap = new std::function<void()>(std::move(run));
        g_signal_connect_data(
            action.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer run) {
                (*static_cast<std::function<void()>*>(run))();
            }),
            heap, +[](gpointer run, GClosure*) { delete static_cast<std::function<void()>*>(run); },
            GConnectFlags{});
        g_action_map_add_action(G_ACTION_MAP(m_app.get()), G_ACTION(action.get()));
    }

    void set_accelerator(const std::string& detailed_action, const std::string& accelerator) {
        const char* accelerators[] = {accelerator.c_str(), nullptr};
        gtk_application_set_accels_for_action(m_app.get(), detailed_action.c_str(), accelerators);
    }

    std::vector<ShortcutGroup> shortcut_groups() const {
        ShortcutGroup page{m_spec.product_name, {}};
        for (const PageAction& action : m_spec.page_actions)
            if (auto accelerator = gtk_accelerator(action.accelerator))
                page.rows.push_back({action.label, *accelerator});
        ShortcutGroup window{"Window",
                             {{"Full screen", "F11"},
                              {"Keyboard shortcuts", "<Control>question"},
                              {"Close the window", "<Control>w"},
                              {"Quit", "<Control>q"}}};
        ShortcutGroup editing{"Text",
                              {{"Undo", "<Control>z"},
                               {"Redo", "<Control><Shift>z"},
                               {"Cut", "<Control>x"},
                               {"Copy", "<Control>c"},
                               {"Paste", "<Control>v"},
                               {"Select all", "<Control>a"}}};
        return {page, window, editing};
    }

    // The page's context menu ends with the application's own entries.
    void extend_context_menu(WebKitContextMenu* menu) {
        GActionMap* actions = G_ACTION_MAP(m_app.get());
        webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
        webkit_context_menu_append(
            menu, webkit_context_menu_item_new_from_gaction(g_action_map_lookup_action(actions, "shortcuts"),
                                                            "Keyboard Shortcuts", nullptr));
        std::string about = "About " + m_spec.product_name;
        webkit_context_menu_append(
            menu, webkit_context_menu_item_new_from_gaction(g_action_map_lookup_action(actions, "about"),
                                                            about.c_str(), nullptr));
    }

    void on_open(std::vector<std::string> uris) {
        ensure_window();
        if (m_spec.on_open) m_spec.on_open(std::move(uris));
    }

    void on_automation_started(WebKitAutomationSession* session) {
        unsigned major = 0, minor = 0, micro = 0;
        std::sscanf(m_spec.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, m_spec.product_name.c_str());
        webkit_application_info_set_version(info, major, minor, micro);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                             auto* app = static_cast<LinuxApplication*>(self);
                             app->ensure_window();
                             if (app->m_slot->view) app->watch_downloads(app->m_slot->view);
                             return app->m_slot->view;
                         }),
                         this);
    }

    // Creates the one window on first activation; later activations bring it forward.
    void ensure_window() {
        if (m_window) {
            gtk_window_present(m_window);
            return;
        }
        if (m_window_created) return;  // closed already: the application is ending
        m_window_created = true;

        GObjectPtr<WebKitSettings> settings(webkit_settings_new());
        webkit_settings_set_enable_media_stream(settings.get(), TRUE);
        webkit_settings_set_enable_webaudio(settings.get(), TRUE);
        webkit_settings_set_media_playback_requires_user_gesture(settings.get(), FALSE);
        webkit_settings_set_enable_mock_capture_devices(settings.get(), m_spec.mock_capture);

        GObjectPtr<WebKitWebsitePolicies> policies(
            webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));

        GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
        webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                               kMessageHandlerName, nullptr);
        std::string signal = std::string("script-message-with-reply-received::") + kMessageHandlerName;
        g_signal_connect(content.get(), signal.c_str(),
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                             static_cast<LinuxApplication*>(self)->on_message(value, reply);
                             return TRUE;
                         }),
                         this);

        auto* view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(), "network-session",
                         m_session.get(), "user-content-manager", content.get(), "settings", settings.get(),
                         "website-policies", policies.get(), "is-controlled-by-automation",
                         static_cast<gboolean>(m_spec.automation), nullptr));

        watch_downloads(view);
        // The view may be handed a different session after it is made (WebDriver gives
        // it one of its own): look again once a page is under way.
        g_signal_connect(view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                             if (event == WEBKIT_LOAD_COMMITTED)
                                 static_cast<LinuxApplication*>(self)->watch_downloads(view);
                         }),
                         this);
        g_signal_connect(view, "decide-policy",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                             return static_cast<LinuxApplication*>(self)->decide_policy(decision, type);
                         }),
                         this);
        g_signal_connect(
            view, "permission-request",
            G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                if (is_microphone_request(request))
                    webkit_permission_request_allow(request);
                else
                    webkit_permission_request_deny(request);
                return TRUE;
            }),
            nullptr);
        g_signal_connect(view, "context-menu",
                         G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*,
                                        gpointer self) -> gboolean {
                             static_cast<LinuxApplication*>(self)->extend_context_menu(menu);
                             return FALSE;
                         }),
                         this);
        // A WebDriver "close window" (or the page's own window.close()) ends the run.
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                             auto* app = static_cast<LinuxApplication*>(self);
                             if (app->m_window) gtk_window_destroy(app->m_window);
                         }),
                         this);

        const WindowSpec& spec = m_spec.window;
        GtkWidget* window = gtk_application_window_new(m_app.get());
        gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
        gtk_window_set_icon_name(GTK_WINDOW(window), m_spec.identifier.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
        gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
        // GTK 4 windows have no minimum size of their own; the content's size request
        // is the minimum inner size.
        gtk_widget_set_size_request(GTK_WIDGET(view), spec.min_width, spec.min_height);
        gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             auto* app = static_cast<LinuxApplication*>(self);
                             app->m_window = nullptr;
                             app->m_slot->view = nullptr;
                         }),
                         this);

        m_window = GTK_WINDOW(window);
        m_slot->view = view;
        webkit_web_view_load_uri(view, m_spec.start_url.c_str());
        gtk_window_present(m_window);
    }

    static bool is_microphone_request(WebKitPermissionRequest* request) {
        if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return true;
        if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return false;
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        return webkit_user_media_permission_is_for_audio_device(media) &&
               !webkit_user_media_permission_is_for_video_device(media) &&
               !webkit_user_media_permission_is_for_display_device(media);
    }

    gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string_view text = uri ? uri : "";
        std::string app_origin = m_spec.app_scheme + "://" + m_spec.app_host;
        switch (judge_navigation(text, app_origin, webkit_navigation_action_is_user_gesture(action),
                                 m_spec.automation)) {
            case Navigation::load:
                // There is one window only: a request for a new one is not followed.
                if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                    webkit_policy_decision_ignore(decision);
                else
                    webkit_policy_decision_use(decision);
                break;
            case Navigation::open_externally:
                webkit_policy_decision_ignore(decision);
                g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
                break;
            case Navigation::refuse:
                webkit_policy_decision_ignore(decision);
                break;
        }
        return TRUE;
    }

    // Downloads are started on the view's own network session, which is not always
    // the one made at startup; each session is watched once.
    void watch_downloads(WebKitWebView* view) {
        WebKitNetworkSession* session = webkit_web_view_get_network_session(view);
        if (!session || g_object_get_data(G_OBJECT(session), kSessionWatched)) return;
        g_object_set_data(G_OBJECT(session), kSessionWatched, GINT_TO_POINTER(1));
        g_signal_connect(session, "download-started",
                         G_CALLBACK(+[](WebKitNetworkSession*, WebKitDownload* download, gpointer self) {
                             static_cast<LinuxApplication*>(self)->on_download_started(download);
                         }),
                         this);
    }

    void on_download_started(WebKitDownload* download) {
        webkit_download_set_allow_overwrite(download, FALSE);
        WebKitURIRequest* request = webkit_download_get_request(download);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        WebKitWebView* view = webkit_download_get_web_view(download);
        const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
        if (!download_allowed(uri ? uri : "", page ? page : "",
                              m_spec.app_scheme + "://" + m_spec.app_host)) {
            std::fprintf(stderr, "quelvio: refused a download of %s from %s\n", uri ? uri : "?",
                         page ? page : "?");
            webkit_download_cancel(download);
            return;
        }
        g_signal_connect(
            download, "decide-destination",
            G_CALLBACK(+[](WebKitDownload* download, gchar* suggested, gpointer self) -> gboolean {
                static_cast<LinuxApplication*>(self)->decide_destination(download, suggested);
                return TRUE;
            }),
            this);
        g_signal_connect(
            download, "failed", G_CALLBACK(+[](WebKitDownload* download, GError* error, gpointer) {
                auto* path = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kDownloadPath));
                std::fprintf(stderr, "quelvio: saving %s failed: %s\n", path ? path : "a download",
                             error ? error->message : "unknown error");
            }),
            nullptr);
        g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* download, gpointer self) {
                             if (auto* path = static_cast<const char*>(
                                     g_object_get_data(G_OBJECT(download), kDownloadPath)))
                                 static_cast<LinuxApplication*>(self)->m_downloads_in_flight.erase(path);
                         }),
                         this);
    }

    // Saves into the user's download folder under the first free name: an earlier
    // file of the same name, or one still being written, is never replaced.
    void decide_destination(WebKitDownload* download, const char* suggested) {
        namespace fs = std::filesystem;
        const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        fs::path folder = special && *special ? fs::path(special) : fs::path(g_get_home_dir()) / "Downloads";
        std::error_code ignored;
        fs::create_directories(folder, ignored);

        auto name = first_free_name(
            safe_download_name(suggested ? suggested : ""), [&](const std::string& candidate) {
                fs::path path = folder / candidate;
                if (m_downloads_in_flight.count(path.string())) return true;
                std::error_code error;
                // A dangling link is a taken name too; a name that cannot be checked is not used.
                return fs::symlink_status(path, error).type() != fs::file_type::not_found;
            });
        if (!name) {
            std::fprintf(stderr, "quelvio: no free file name for a download in %s\n", folder.c_str());
            webkit_download_cancel(download);
            return;
        }
        std::string path = (folder / *name).string();
        m_downloads_in_flight.insert(path);
        g_object_set_data_full(G_OBJECT(download), kDownloadPath, g_strdup(path.c_str()), g_free);
        webkit_download_set_destination(download, path.c_str());
    }

    void serve(WebKitURISchemeRequest* request) {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        if (uri_origin(uri ? uri : "") != m_spec.app_scheme + "://" + m_spec.app_host) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        SchemeResponse answer = m_spec.serve(path ? path : "/");

        auto* body = new std::string(std::move(answer.bytes));
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
        GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
        gssize length = static_cast<gssize>(g_bytes_get_size(bytes));
        g_bytes_unref(bytes);
        GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
        webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
        webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
        auto call = std::make_shared<Call>(++m_last_call, m_slot);
        Caller caller;
        caller.window_label = m_spec.window.label;
        if (const char* uri = m_slot->view ? webkit_web_view_get_uri(m_slot->view) : nullptr)
            caller.origin = uri_origin(uri);
        std::string message =
            jsc_value_is_string(value) ? take_string(jsc_value_to_string(value)) : std::string();
        m_spec.on_message(caller, std::move(message),
                          [call](std::string answer_json) { call->answer(std::move(answer_json)); });
        // Made in the message's own context while the message is being handled: the
        // one moment that context is sure to be alive.
        GObjectPtr<JSCValue> now(
            jsc_value_new_string(jsc_value_get_context(value), call->reply_in_handler().c_str()));
        webkit_script_message_reply_return_value(reply, now.get());
    }

    AppSpec m_spec;
    std::shared_ptr<ViewSlot> m_slot;
    GObjectPtr<GtkApplication> m_app;
    GObjectPtr<WebKitWebContext> m_context;
    GObjectPtr<WebKitNetworkSession> m_session;
    GtkWindow* m_window = nullptr;                // owned by GTK
    std::set<std::string> m_downloads_in_flight;  // destinations chosen and not yet finished
    bool m_window_created = false;
    std::uint64_t m_last_call = 0;  // main thread only
};

}  // namespace

std::unique_ptr<Application> make_application(AppSpec spec) {
    // Blocks of 1 MiB and more (a recording's message text, its samples, a synthesised
    // answer) come straight from the system and go straight back to it when freed. Left
    // to itself the allocator raises this limit to the largest block freed so far and
    // then keeps every later one of that size.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    return std::make_unique<LinuxApplication>(std::move(spec));
}

}  // namespace quelvio::platform
