// Feeds arbitrary page messages through the path a real call takes, against the real
// command table of the shell (app_config, open_url, current_deep_links and the three
// credential commands, over fakes of the system's browser and keyring) and the engine
// modules' commands as they declare them (engine_commands.hpp), answered by a stand-in
// that echoes their arguments. The same bytes are also handed, as a system would hand
// them, to the deep links (one link per line), the embedded page's asset lookup, the
// navigation rule and the download-name rule.
//
// Checks: every call gets exactly one answer, and every answer is valid JSON; nothing
// that reaches the fakes breaks the rules the commands promise (credential keys of the
// application only, no NUL in a key or value, only allowed URLs opened); accepted
// arguments have their declared kinds; deep links, asset paths, navigations and
// download names keep their rules whatever the text.

#include <brotli/encode.h>
#include <simdjson.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "bridge/json_text.hpp"
#include "common/testing/recording_app.hpp"
#include "platform/download_names.hpp"
#include "platform/navigation.hpp"
#include "shell/app_identity.hpp"
#include "shell/assets/asset_table.hpp"
#include "shell/deep_links.hpp"
#include "shell/engine_commands.hpp"
#include "shell/shell_commands.hpp"
#include "shell/url_policy.hpp"

namespace {

using namespace quelvio;

void check(bool ok) {
    if (!ok) std::abort();
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

void check_valid_json(const std::string& text) {
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element element;
    check(parser.parse(text).get(element) == simdjson::SUCCESS);
}

// The keyring: an in-memory map that checks what the commands hand it.
class FakeKeyring final : public platform::CredentialStore {
public:
    Result<platform::StoredCredential> lookup(const std::string& key) override {
        admit(key);
        std::lock_guard lock(m_mutex);
        auto it = m_data.find(key);
        if (it == m_data.end()) return platform::StoredCredential{};
        return platform::StoredCredential(it->second);
    }
    ErrorText store(const std::string& key, const std::string& value) override {
        admit(key);
        check(!has_nul(value));
        std::lock_guard lock(m_mutex);
        if (m_data.size() < 64) m_data[key] = value;
        return std::nullopt;
    }
    ErrorText clear(const std::string& key) override {
        admit(key);
        std::lock_guard lock(m_mutex);
        m_data.erase(key);
        return std::nullopt;
    }

private:
    static void admit(const std::string& key) { check(is_credential_key(key) && !has_nul(key)); }

    std::mutex m_mutex;
    std::map<std::string, std::string> m_data;
};

// The default browser: only allowed URLs may reach it.
std::optional<std::string> open_in_browser(const std::string& url) {
    check(is_allowed_external_url(url) && !has_nul(url));
    return std::nullopt;
}

// A declared argument's value as JSON text.
std::string argument_json(const Args& args, const ArgSpec& arg) {
    switch (arg.type) {
        case ArgType::float_array:
            return json::float_array(args.floats(arg.name));
        case ArgType::string:
            return json::quote(args.text(arg.name));
        case ArgType::int32:
            return std::to_string(args.int32(arg.name));
        case ArgType::json:
            return args.json(arg.name);
    }
    return "null";
}

// The engines' stand-in: answers with the arguments it was given, so every declared kind
// of argument goes through an answer's JSON.
Command echoing(CommandDeclaration declared) {
    const std::vector<ArgSpec> specs = declared.args;
    return with_work(std::move(declared), [specs](const Args& args, AppHandle&) {
        std::string object = "{";
        for (const ArgSpec& arg : specs) {
            if (arg.optional && !args.has(arg.name)) continue;
            if (object.size() > 1) object += ',';
            object += json::quote(arg.name) + ":" + argument_json(args, arg);
        }
        return Reply::ok(object + "}");
    });
}

class InlinePool : public WorkerPool {
public:
    void run(std::function<void()> work) override { work(); }
};

struct Shell {
    quelvio::testing::RecordingApp app;
    InlinePool pool;
    FakeKeyring keyring;
    DeepLinks links{std::string(kDeepLinkScheme)};
    ShellFacilities facilities{"https://service.example", &open_in_browser, links, keyring};
    std::vector<Command> table;
    Dispatcher dispatcher{app, pool, AccessRule{std::string(kWindowLabel), std::string(kAppOrigin)}};

    Shell() {
        for (auto& command : shell_commands(facilities)) table.push_back(std::move(command));
        for (auto& declared : engine_command_declarations()) table.push_back(echoing(std::move(declared)));
        for (const auto& command : table) dispatcher.add(command);
    }
};

Shell& shell() {
    static Shell* instance = new Shell;  // lives for the whole run
    return *instance;
}

// One call as the platform layer makes it; returns the answer's JSON text.
std::string call(std::string message) {
    std::promise<std::string> answered;
    auto answer = answered.get_future();
    auto count = std::make_shared<std::atomic<int>>(0);
    shell().dispatcher.dispatch_message(Caller{std::string(kWindowLabel), std::string(kAppOrigin)},
                                        std::move(message), [&answered, count](Reply reply) {
                                            check(++*count == 1);  // exactly one answer
                                            answered.set_value(envelope(reply));
                                        });
    std::string text = answer.get();
    check_valid_json(text);
    return text;
}

void check_arguments(std::string_view message) {
    const auto parts = split_call(message);
    if (!parts) return;
    for (const Command& command : shell().table) {
        const ParsedArgs parsed = parse_args(parts->name, command.args, parts->args);
        if (!parsed.ok) {
            check(!parsed.error.empty());
            check_valid_json(envelope(Reply::error(parsed.error)));
            continue;
        }
        for (const ArgSpec& arg : command.args) {
            if (arg.optional && !parsed.args.has(arg.name)) continue;
            check_valid_json(argument_json(parsed.args, arg));
        }
    }
}

bool starts_with_scheme(std::string_view uri, std::string_view scheme) {
    if (uri.size() <= scheme.size() || uri[scheme.size()] != ':') return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = uri[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

// The system hands the same bytes over as links, one per line.
void check_deep_links(std::string_view message) {
    std::vector<std::string> uris;
    for (std::size_t start = 0; start <= message.size();) {
        const auto end = std::min(message.find('\n', start), message.size());
        uris.emplace_back(message.substr(start, end - start));
        start = end + 1;
    }
    const auto json = shell().links.receive(uris);
    if (!json) return;
    check_valid_json(*json);
    const auto current = shell().links.current();
    check(current.has_value());
    for (const auto& kept : *current) check(starts_with_scheme(kept, kDeepLinkScheme));
    check(call("current_deep_links\n{}") == "{\"ok\":" + *json + "}");
}

// A small page, compressed as the build embeds it.
struct PageTable {
    struct File {
        std::string path;
        std::string body;
        std::vector<unsigned char> compressed;
    };
    std::vector<File> files;
    std::vector<assets::EmbeddedAsset> entries;
    std::optional<assets::AssetTable> table;

    PageTable() {
        files = {{"/a b.txt", "spaced", {}},
                 {"/assets/index-1a2b.js", "console.log(1)", {}},
                 {"/index.html", "<!doctype html>", {}}};
        for (auto& file : files) {
            std::size_t size = BrotliEncoderMaxCompressedSize(file.body.size());
            file.compressed.resize(size);
            check(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                        file.body.size(), reinterpret_cast<const uint8_t*>(file.body.data()),
                                        &size, file.compressed.data()) == BROTLI_TRUE);
            file.compressed.resize(size);
            entries.push_back({file.path, file.compressed, file.body.size()});
        }
        table.emplace(entries);
    }
};

void check_asset_path(std::string_view request) {
    static const PageTable page;
    const std::string path = assets::table_path(request);
    check(!path.empty() && path[0] == '/');
    const assets::Asset asset = page.table->lookup(request);
    const PageTable::File* served = nullptr;
    for (const auto& file : page.files)
        if (file.path == asset.path) served = &file;
    check(served != nullptr && asset.body == served->body && !asset.content_type.empty());
    // The entry that answers is the one the path names, or else the start page.
    check(asset.path == path || (asset.path == assets::kStartPage && !page.table->find(path)));
}

void check_navigation_and_downloads(std::string_view uri) {
    const std::string origin(kAppOrigin);
    for (const bool gesture : {false, true}) {
        for (const bool automation : {false, true}) {
            switch (platform::judge_navigation(uri, origin, gesture, automation)) {
                case platform::Navigation::load:
                    check(platform::uri_origin(uri) == origin || (automation && uri == "about:blank"));
                    break;
                case platform::Navigation::open_externally: {
                    const std::string scheme = platform::uri_scheme(uri);
                    check(gesture && (scheme == "http" || scheme == "https"));
                    break;
                }
                case platform::Navigation::refuse:
                    break;
            }
        }
    }
    const std::string name = platform::safe_download_name(uri);
    check(!name.empty() && name.front() != '.' && name.find_first_of("/\\") == std::string::npos);
    for (const char c : name) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    call(std::string(message));
    check_arguments(message);
    check_deep_links(message);
    check_asset_path(message);
    check_navigation_and_downloads(message);
    return 0;
}
