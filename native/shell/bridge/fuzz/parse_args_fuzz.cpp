// Feeds arbitrary page messages through the path a real call takes: split into name and
// arguments, parse against the real argument lists, and dispatch through a Dispatcher
// that has the six commands. Checks that every call gets exactly one answer, that
// every answer is valid JSON, and that accepted arguments have their declared kinds.

#include <simdjson.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher.hpp"
#include "json_text.hpp"

namespace {

using namespace quelvio;

const std::vector<Command>& commands() {
    static const std::vector<Command> list = [] {
        const auto null = [](const Args&, AppHandle&) { return Reply::null(); };
        return std::vector<Command>{
            {"prepare_stt", RunOn::worker_pool, {}, null},
            {"transcribe",
             RunOn::command_thread,
             {{"samples", ArgType::float_array}},
             [](const Args& args, AppHandle&) {
                 return Reply::ok(json::float_array(args.floats("samples")));
             }},
            {"prepare_tts", RunOn::worker_pool, {}, null},
            {"synthesize",
             RunOn::command_thread,
             {{"text", ArgType::string}, {"sid", ArgType::int32}},
             [](const Args& args, AppHandle&) {
                 return Reply::ok(json::quote(args.text("text") + std::to_string(args.int32("sid"))));
             }},
            {"download_models", RunOn::worker_pool, {}, null},
            {"clear_models", RunOn::command_thread, {}, null},
        };
    }();
    return list;
}

class NoApp : public AppHandle {
public:
    std::filesystem::path data_dir() const override { return {}; }
    void emit(std::string_view, std::string) override {}
};

class InlinePool : public WorkerPool {
public:
    void run(std::function<void()> work) override { work(); }
};

Dispatcher& dispatcher() {
    static NoApp app;
    static InlinePool pool;
    static Dispatcher* instance = [] {
        auto* d =
            new Dispatcher(app, pool, AccessRule{"main", "quelvio-app://app"});  // lives for the whole run
        for (const Command& c : commands()) d->add(c);
        return d;
    }();
    return *instance;
}

void check_valid_json(const std::string& text) {
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element element;
    if (parser.parse(text).get(element) != simdjson::SUCCESS) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);

    // The whole call, as the platform layer makes it.
    std::promise<std::string> answered;
    auto answer = answered.get_future();
    auto count = std::make_shared<std::atomic<int>>(0);
    dispatcher().dispatch_message(Caller{"main", "quelvio-app://app"}, std::string(message),
                                  [&answered, count](Reply reply) {
                                      if (++*count != 1) std::abort();  // a second answer
                                      answered.set_value(envelope(reply));
                                  });
    check_valid_json(answer.get());

    // Every argument list against the same arguments text, whatever name the input
    // carries, so the corpus explores all of them.
    const auto call = split_call(message);
    if (!call) return 0;
    for (const Command& command : commands()) {
        const ParsedArgs parsed = parse_args(call->name, command.args, call->args);
        if (!parsed.ok) {
            if (parsed.error.empty()) std::abort();
            check_valid_json(envelope(Reply::error(parsed.error)));
            continue;
        }
        for (const ArgSpec& arg : command.args) {
            switch (arg.type) {
                case ArgType::float_array:
                    check_valid_json(json::float_array(parsed.args.floats(arg.name)));
                    break;
                case ArgType::string:
                    check_valid_json(json::quote(parsed.args.text(arg.name)));
                    break;
                case ArgType::int32:
                    (void)parsed.args.int32(arg.name);
                    break;
            }
        }
    }
    return 0;
}
