/*
 * Drives ServiceServer end to end through raw loopback requests. It covers health, chat streams,
 * prepare, evaluate, CORS and Host checks, body limits, sign-in routes, hang-up cancellation,
 * shutdown and logging. Each test scripts the FakeBackend with pieces, failures, delays or holds,
 * and sends requests through the fixture's post or testing::fetch. It then checks both the reply
 * and what the backend saw through requests, prepared and cancellations. Chat answers are
 * server-sent events, which parse_events splits into named events and reply_text joins back into
 * the generated text.
 */
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/prompts.hpp"
#include "server_fixture.hpp"

namespace quelvio::service::http {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Connection;

// One data line of an event stream, paired with the name of the event it belongs to.
struct SseEvent {
    std::string event;
    std::string data;
};

// Reads an event stream the way the application's page does.
std::vector<SseEvent> parse_events(const std::string& body) {
    std::vector<SseEvent> events;
    // A blank line ends an event and resets the name to message, so an event: line applies only to
    // the data lines before the next blank line. For "event: error\ndata: {}\n\n" the result is
    // one event named error with data {}.
    std::string event = "message";
    std::size_t at = 0;
    while (at < body.size()) {
        const auto end = body.find('\n', at);
        // A last line without a newline is dropped, so only complete lines count.
        if (end == std::string::npos) break;
        const auto line = body.substr(at, end - at);
        at = end + 1;
        if (line.empty()) {
            event = "message";
        } else if (line.starts_with("event:")) {
            event = line.substr(6);
            event.erase(0, event.find_first_not_of(' '));
        } else if (line.starts_with("data:")) {
            auto data = line.substr(5);
            data.erase(0, data.find_first_not_of(' '));
            // Each data line becomes its own entry; consecutive data lines are not joined.
            events.push_back({event, data});
        }
    }
    return events;
}

// Concatenates the delta field of every message event except the [DONE] terminator; json::at
// throws on a message without delta, which fails the test.
std::string reply_text(const std::vector<SseEvent>& events) {
    std::string text;
    for (const auto& e : events) {
        if (e.event == "message" && e.data != "[DONE]")
            text += json::parse(e.data).at("delta").get<std::string>();
    }
    return text;
}

TEST_F(ServiceServerTest, HealthReportsProvidersAndTheBackend) {
    auto reply = testing::fetch(port, "GET", "/health");
    ASSERT_EQ(reply.status, 200);
    // The whole /health object is compared, so any field added, removed or renamed fails here.
    EXPECT_EQ(json::parse(reply.body),
              json::parse(R"({"appleAuth":false,"googleAuth":true,"yandexAuth":false,)"
                          R"("backend":"fake","model":"tiny.gguf","state":"ready",)"
                          R"("ready":true,"active":0,"tokensGenerated":42,"promptTokens":0,)"
                          R"("promptTokensReused":0})"));

    // After a failed load, state is error, ready is false and the backend's message is passed
    // through in an error field.
    backend.set_state("error", "no such file: x.gguf");
    const auto failed = json::parse(testing::fetch(port, "GET", "/health").body);
    EXPECT_EQ(failed["state"], "error");
    EXPECT_EQ(failed["ready"], false);
    EXPECT_EQ(failed["error"], "no such file: x.gguf");
}

TEST_F(ServiceServerTest, ChatStreamsDeltasAndEndsWithDone) {
    // The pieces hold a quote, a newline and non-ASCII letters, which must survive JSON encoding
    // inside each data line and come back intact.
    backend.pieces = {"Hel", "lo \"", "wörld\n", "!"};
    auto reply = post("/chat", chat_body);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/event-stream");
    EXPECT_EQ(reply.header("cache-control"), "no-cache");
    EXPECT_EQ(reply.header("access-control-allow-origin"), app_origin);
    const auto events = parse_events(reply.body);
    EXPECT_EQ(reply_text(events), "Hello \"wörld\n!");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().data, "[DONE]");
    // The stream must end with exactly a [DONE] data line and the blank line after it.
    EXPECT_TRUE(reply.body.ends_with("data: [DONE]\n\n"));
}

// A conversation without a system turn gets default_partner_prompt prepended; one with a system
// turn keeps it as sent and gets no second one.
TEST_F(ServiceServerTest, ChatPutsTheDefaultPartnerFirstOnlyWithoutASystemTurn) {
    backend.pieces = {"ok"};
    ASSERT_EQ(post("/chat", chat_body).status, 200);
    ASSERT_EQ(post("/chat", R"({"messages":[{"role":"system","content":"You are Ann."},)"
                            R"({"role":"user","content":"Hi"}]})")
                  .status,
              200);
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].kind, Generation::Kind::chat);
    ASSERT_EQ(requests[0].messages.size(), 2u);
    EXPECT_EQ(requests[0].messages[0].role, "system");
    EXPECT_EQ(requests[0].messages[0].content, default_partner_prompt());
    EXPECT_EQ(requests[0].messages[1].content, "Hello there");
    ASSERT_EQ(requests[1].messages.size(), 2u);
    EXPECT_EQ(requests[1].messages[0].content, "You are Ann.");
}

// The page warms its own partner prompt; without one the default partner's is read. A
// backend that keeps no cache has nothing to do and says so with 204.
TEST_F(ServiceServerTest, PrepareReadsTheStandingPromptOrAnswersNoContent) {
    const auto none = post("/prepare", "");
    EXPECT_EQ(none.status, 204) << none.body;
    // The 204 still carries the allow-origin header, so the page can read it.
    EXPECT_EQ(none.header("access-control-allow-origin"), app_origin);

    // With a preparation that reports 57 prompt tokens and 40 reused, the reply carries just those
    // two counts.
    backend.preparation = Preparation{true, 57, 40, std::nullopt};
    const auto own = post("/prepare", R"({"messages":[{"role":"system","content":"You are Ann."}]})");
    ASSERT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(own.header("content-type"), "application/json");
    EXPECT_EQ(json::parse(own.body), json::parse(R"({"promptTokens":57,"promptTokensReused":40})"));
    // An empty messages array falls back to the default partner prompt, like an empty body, as the
    // third prepared entry shows.
    ASSERT_EQ(post("/prepare", R"({"messages":[]})").status, 200);

    EXPECT_EQ(backend.prepared(),
              (std::vector<std::string>{std::string(default_partner_prompt()), "You are Ann.",
                                        std::string(default_partner_prompt())}));
    // Preparing never counts as a generation request.
    EXPECT_TRUE(backend.requests().empty());

    // An error carried in the preparation is answered like one from chat: context_overflow gives
    // 413.
    backend.preparation =
        Preparation{true, 0, 0, GenerationError{GenerationError::Code::context_overflow, "long"}};
    expect_error(post("/prepare", ""), 413, "context_overflow");
}

TEST_F(ServiceServerTest, PrepareHasTheRulesOfChat) {
    expect_error(post("/prepare", "", /*signed_in=*/false), 401, "unauthorized");
    // A user turn is refused with 400.
    expect_error(post("/prepare", R"({"messages":[{"role":"user","content":"hi"}]})"), 400, "bad_request");
    expect_error(post("/prepare", "{not json"), 400, "invalid_json");
    backend.set_state("loading");
    expect_error(post("/prepare", ""), 503, "unavailable");
    EXPECT_TRUE(backend.prepared().empty());
    // A foreign Origin is refused with 403 even with a valid token.
    const auto foreign = testing::fetch(
        port, "POST", "/prepare", "",
        {{"Origin", "https://evil.example"}, {"Authorization", testing::FakeAuthenticator::good_header}});
    expect_error(foreign, 403, "forbidden");
}

// After one piece has gone out, a failure gives that delta followed by a single error event with
// the failure's code and reason, and no [DONE].
TEST_F(ServiceServerTest, AFailureAfterTheStreamBeganIsAnErrorEvent) {
    backend.pieces = {"Partial "};
    backend.failure = GenerationError{GenerationError::Code::upstream, "the model server answered 500"};
    auto reply = post("/chat", chat_body);
    ASSERT_EQ(reply.status, 200);
    const auto events = parse_events(reply.body);
    ASSERT_EQ(events.size(), 2u) << reply.body;
    EXPECT_EQ(json::parse(events[0].data)["delta"], "Partial ");
    EXPECT_EQ(events[1].event, "error");
    EXPECT_EQ(json::parse(events[1].data),
              json::parse(R"({"error":"upstream","reason":"the model server answered 500"})"));
    EXPECT_EQ(reply.body.find("[DONE]"), std::string::npos);
}

// The backend refuses a conversation too long for the context before reading it: the
// client gets the status, as for /evaluate, and no stream.
TEST_F(ServiceServerTest, AChatThatDoesNotFitTheContextAnswers413BeforeAnyStream) {
    // The failure comes before any piece, so it is an ordinary JSON error answer instead of a
    // stream.
    backend.failure = GenerationError{GenerationError::Code::context_overflow, "the turn is too long"};
    const auto reply = post("/chat", chat_body);
    expect_error(reply, 413, "context_overflow");
    EXPECT_EQ(json::parse(reply.body)["reason"], "the turn is too long");
    EXPECT_EQ(reply.header("access-control-allow-origin"), app_origin);

    // Once a piece has gone out, a failure can only be an event.
    backend.pieces = {"Partial "};
    const auto late = post("/chat", chat_body);
    ASSERT_EQ(late.status, 200);
    const auto events = parse_events(late.body);
    ASSERT_EQ(events.size(), 2u) << late.body;
    EXPECT_EQ(events[1].event, "error");
    EXPECT_EQ(json::parse(events[1].data)["error"], "context_overflow");
}

TEST_F(ServiceServerTest, ABackendThatThrowsEndsTheStreamWithAnErrorEvent) {
    // A backend exception is reported as internal: as the only event of the chat stream, and as a
    // 500 answer for evaluate.
    backend.throw_instead = true;
    auto events = parse_events(post("/chat", chat_body).body);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "error");
    EXPECT_EQ(json::parse(events[0].data)["error"], "internal");

    expect_error(post("/evaluate", evaluate_body), 500, "internal");
}

TEST_F(ServiceServerTest, ChatAndEvaluateNeedTheBearerToken) {
    // Three refusals: no Authorization header, a wrong bearer token, and a value without the
    // Bearer scheme.
    const HeaderList wrong_tokens[] = {
        {},
        {{"Authorization", "Bearer wrong"}},
        {{"Authorization", "good-token"}},
    };
    for (const auto& path : {"/chat", "/evaluate"}) {
        for (const auto& extra : wrong_tokens) {
            HeaderList headers = app_headers(false);
            headers.insert(headers.end(), extra.begin(), extra.end());
            auto reply = testing::fetch(port, "POST", path,
                                        path == std::string("/chat") ? chat_body : evaluate_body, headers);
            expect_error(reply, 401, "unauthorized");
            // The page reads the answer only when CORS lets it.
            EXPECT_EQ(reply.header("access-control-allow-origin"), app_origin);
        }
    }
    // No refused request reaches the backend.
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(ServiceServerTest, NothingIsGeneratedWhileTheModelIsNotReady) {
    // Both the loading and the error state give 503; in the error state the load failure's message
    // appears in the answer.
    backend.set_state("loading");
    expect_error(post("/chat", chat_body), 503, "unavailable");
    expect_error(post("/evaluate", evaluate_body), 503, "unavailable");
    backend.set_state("error", "the file is not a GGUF model");
    auto reply = post("/chat", chat_body);
    expect_error(reply, 503, "unavailable");
    EXPECT_NE(reply.body.find("the file is not a GGUF model"), std::string::npos);
    EXPECT_TRUE(backend.requests().empty());
}

// Each preflight must list POST and GET and both requested headers, and must vary on Origin, so
// caches keep the answers of different origins apart.
TEST_F(ServiceServerTest, PreflightFromTheAppOriginIsAllowed) {
    for (const auto& path : {"/chat", "/evaluate", "/auth/exchange"}) {
        auto reply = testing::fetch(port, "OPTIONS", path, "",
                                    {{"Origin", app_origin},
                                     {"Access-Control-Request-Method", "POST"},
                                     {"Access-Control-Request-Headers", "authorization,content-type"}});
        EXPECT_EQ(reply.status, 204) << path;
        EXPECT_EQ(reply.header("access-control-allow-origin"), app_origin);
        EXPECT_NE(reply.header("access-control-allow-methods").find("POST"), std::string::npos);
        EXPECT_NE(reply.header("access-control-allow-methods").find("GET"), std::string::npos);
        EXPECT_NE(reply.header("access-control-allow-headers").find("Authorization"), std::string::npos);
        EXPECT_NE(reply.header("access-control-allow-headers").find("Content-Type"), std::string::npos);
        EXPECT_EQ(reply.header("vary"), "Origin");
    }
    auto health = testing::fetch(port, "GET", "/health", "", {{"Origin", app_origin}});
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.header("access-control-allow-origin"), app_origin);
}

TEST_F(ServiceServerTest, OtherOriginsAreRefused) {
    backend.pieces = {"secret"};
    // The refused origins include an extension of the app origin, the literal null origin and an
    // upper-case spelling, so the origin must match exactly, case included.
    const char* origins[] = {"https://evil.example", "null", "quelvio-app://app.evil",
                             "http://127.0.0.1:5173", "QUELVIO-APP://APP"};
    for (const auto* origin : origins) {
        HeaderList headers{{"Origin", origin}, {"Authorization", testing::FakeAuthenticator::good_header}};
        const std::pair<const char*, const char*> requests[] = {
            {"GET", "/health"}, {"POST", "/chat"}, {"OPTIONS", "/chat"}, {"POST", "/auth/exchange"}};
        for (const auto& [method, path] : requests) {
            auto reply =
                testing::fetch(port, method, path, method == std::string("POST") ? chat_body : "", headers);
            expect_error(reply, 403, "forbidden");
            // A refused origin gets no allow-origin header at all.
            EXPECT_EQ(reply.header("access-control-allow-origin"), "") << origin;
        }
    }
    EXPECT_TRUE(backend.requests().empty());
    // A provider posts its sign-in answer from its own origin.
    auto callback = testing::fetch(port, "POST", "/auth/google/callback", "code=1&state=2",
                                   {{"Origin", "https://appleid.apple.com"}});
    // The sign-in callback is not subject to the origin check and answers 200.
    EXPECT_EQ(callback.status, 200);
}

TEST_F(ServiceServerTest, OnLoopbackTheHostMustNameThisComputer) {
    const std::string port_text = std::to_string(port);
    // Refused hosts include names that only begin with an allowed one, an empty Host, a
    // non-numeric port and a subdomain of the extra host name. The accepted list shows that names
    // ignore case and that a port is optional and may be any number.
    const char* refused[] = {"evil.example",
                             "evil.example:",
                             "127.0.0.1.evil.example",
                             "localhost.evil.example",
                             "192.168.1.10",
                             "[::2]:80",
                             "localhost:80x",
                             "",
                             "example.org",
                             "evil.practice.example.org"};
    for (const auto* host : refused) {
        auto reply = testing::fetch(port, "GET", "/health", "", {{"Host", host}});
        expect_error(reply, 403, "forbidden");
    }
    const std::string accepted[] = {
        "localhost", "LocalHost:" + port_text,  "127.0.0.1:" + port_text, "[::1]:80",
        "127.0.0.1", "Practice.Example.org:443"};
    for (const auto& host : accepted)
        EXPECT_EQ(testing::fetch(port, "GET", "/health", "", {{"Host", host}}).status, 200) << host;
}

TEST_F(ServiceServerTest, BodiesOverOneMegabyteAreRefused) {
    // One byte over 1 MiB is refused with 413 before any JSON parsing.
    const std::size_t limit = 1024 * 1024;
    expect_error(post("/chat", std::string(limit + 1, ' ')), 413, "payload_too_large");
    // Exactly the limit gets as far as the JSON parser.
    expect_error(post("/chat", std::string(limit, ' ')), 400, "invalid_json");
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(ServiceServerTest, MalformedBodiesAreBadRequests) {
    struct Case {
        const char* path;
        std::string body;
        const char* code;
        const char* names;
    };
    // Each case also names the part the reason must mention: the JSON as a whole, messages, the
    // index of a misplaced system turn, or the context entry at fault.
    const Case cases[] = {
        {"/chat", "{not json", "invalid_json", "JSON"},
        {"/chat", R"({"messages":[]})", "bad_request", "messages"},
        {"/chat", R"({"messages":[{"role":"user","content":"a"},{"role":"system","content":"b"}]})",
         "bad_request", "messages[1]"},
        {"/evaluate", "[]", "bad_request", "object"},
        {"/evaluate", R"({"text":"   "})", "bad_request", "text"},
        {"/evaluate", R"({"text":"hi","context":[{"role":"system","content":"x"}]})", "bad_request",
         "context[0]"},
    };
    for (const auto& c : cases) {
        auto reply = post(c.path, c.body);
        expect_error(reply, 400, c.code);
        EXPECT_NE(json::parse(reply.body)["reason"].get<std::string>().find(c.names), std::string::npos)
            << reply.body;
    }
    EXPECT_TRUE(backend.requests().empty());
}

// Unknown paths answer with the JSON error shape for GET and POST alike.
TEST_F(ServiceServerTest, UnknownPathsAnswerJson) {
    expect_error(testing::fetch(port, "GET", "/nothing/here"), 404, "not_found");
    expect_error(testing::fetch(port, "POST", "/nothing", "{}"), 404, "not_found");
}

TEST_F(ServiceServerTest, TheAuthenticatorsRoutesAreServed) {
    // The fake authenticator answers /auth/ping, which shows that /auth routes are passed to it.
    auto reply = testing::fetch(port, "GET", "/auth/ping");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"pong":true})");
}

// The sign-in gets the request as neutral fields, decoded, and its answer goes out whole.
TEST_F(ServiceServerTest, TheSignInSeesTheRequestAndItsAnswerIsSent) {
    // Two X-Forwarded-For headers that differ only in case: the sign-in sees only the second, so
    // the last duplicate wins whatever its case.
    const HeaderList headers = {{"X-Forwarded-For", "10.0.0.1"},
                                {"x-forwarded-for", "10.0.0.2, 10.0.0.3"},
                                {"Content-Type", "application/x-www-form-urlencoded"}};
    // The path's %65 decodes to /auth/echo and the query's %20 to a space, while the raw body
    // keeps its %2B; params holds the decoded pairs.
    const auto post = testing::fetch(port, "POST", "/auth/%65cho?a=1&b=x%20y", "c=%2B&a=2", headers);
    EXPECT_EQ(post.status, 201);
    EXPECT_EQ(post.header("content-type"), "application/json");
    // The status, content type and extra headers of the sign-in's answer go out as it set them.
    EXPECT_EQ(post.header("x-echo"), "first");
    EXPECT_EQ(post.header("cache-control"), "no-store");
    const auto seen = json::parse(post.body);
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["path"], "/auth/echo");
    EXPECT_EQ(seen["forwardedFor"], "10.0.0.2, 10.0.0.3");
    EXPECT_EQ(seen["body"], "c=%2B&a=2");
    // client is the socket peer's address, not a forwarded one.
    EXPECT_EQ(seen["client"], "127.0.0.1");
    // The query's, then the form body's.
    EXPECT_EQ(seen["params"], json::parse(R"([["a","1"],["b","x y"],["c","+"],["a","2"]])"));

    const auto head = testing::fetch(port, "HEAD", "/auth/echo");
    // HEAD reaches the sign-in too and keeps its status.
    EXPECT_EQ(head.status, 201);
    // Neither a method the sign-in takes nor a path of its own reaches it.
    expect_error(testing::fetch(port, "PUT", "/auth/echo", "{}"), 404, "not_found");
    expect_error(testing::fetch(port, "GET", "/auth/unknown"), 404, "not_found");
}

TEST_F(ServiceServerTest, AClientThatHangsUpMidStreamCancelsItsGeneration) {
    // Pieces keep coming, so the failed write of a piece is what notices the hang-up.
    backend.pieces = {"first piece"};
    // 400 pieces at 10 ms each make the stream last about four seconds, so the client closes while
    // pieces are still being written.
    backend.pieces.resize(400, "and more ");
    backend.piece_delay = 10ms;
    {
        Connection connection(port);
        connection.send(testing::request_text(port, "POST", "/chat", chat_body, app_headers()));
        // Leaving the block destroys the connection and closes its socket once the first piece has
        // arrived.
        ASSERT_TRUE(connection.read_until("first piece"));
    }
    EXPECT_TRUE(backend.wait_cancelled(1));
}

TEST_F(ServiceServerTest, AClientThatHangsUpBeforeTheFirstPieceCancelsItsGeneration) {
    backend.hold_until_cancelled = true;  // a long prompt: nothing comes for a while
    {
        Connection connection(port);
        connection.send(testing::request_text(port, "POST", "/chat", chat_body, app_headers()));
        // Reading to the end of the response head shows the stream began with no piece sent, so
        // only the hang-up can end the held generation.
        ASSERT_TRUE(connection.read_until("\r\n\r\n"));
        ASSERT_TRUE(backend.wait_started());
    }
    EXPECT_TRUE(backend.wait_cancelled(1));
}

TEST_F(ServiceServerTest, AClientThatHangsUpDuringAnEvaluationCancelsIt) {
    backend.hold_until_cancelled = true;
    {
        Connection connection(port);
        connection.send(testing::request_text(port, "POST", "/evaluate", evaluate_body, app_headers()));
        // Evaluate sends nothing before its answer, so the test waits only for the backend to
        // start before closing.
        ASSERT_TRUE(backend.wait_started());
    }
    EXPECT_TRUE(backend.wait_cancelled(1));
}

// A client may shut its sending side once the request is out (some command-line clients
// do): it still reads, so it gets its answer. An interim 102 asks whether it is there.
TEST_F(ServiceServerTest, AClientThatHalfClosesAfterACompleteEvaluationRequestIsAnswered) {
    backend.pieces = {R"({"english":true,"native_alternative":"","corrected":"",)", R"("issues":[]})"};
    backend.piece_delay = 200ms;  // several of the watch's checks pass while it runs
    Connection connection(port);
    connection.send(testing::request_text(port, "POST", "/evaluate", evaluate_body, app_headers()));
    // The half-close right after a complete request must not count as a hang-up, which the zero
    // cancellations below confirm.
    connection.shut_sending();
    const auto raw = connection.read_all();
    const auto reply = testing::parse_reply(raw);
    ASSERT_EQ(reply.status, 200) << raw;
    EXPECT_EQ(json::parse(reply.body)["original"], "Yesterday I goed home");
    // The raw bytes begin with the interim 102 that parse_reply skipped to reach the 200.
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 102 ")) << raw;
    EXPECT_EQ(backend.cancellations(), 0);
}

TEST_F(ServiceServerTest, AnEvaluationWhoseClientStaysIsNotCancelled) {
    backend.pieces = {R"({"english":true,"native_alternative":"","corrected":"","issues":[]})"};
    backend.piece_delay = 300ms;  // several of the watch's checks pass while it runs
    auto reply = post("/evaluate", evaluate_body);
    EXPECT_EQ(reply.status, 200) << reply.body;
}

TEST_F(ServiceServerTest, ManyStreamsRunAtOnce) {
    constexpr int streams = 24;  // far more than the library's default of 8 threads
    backend.pieces = {"a", "b"};
    // The backend is set to expect all 24 generations at once, and peak_active then confirms that
    // all 24 were active together.
    backend.wait_for_concurrent = streams;
    std::vector<HttpReply> replies(streams);
    {
        // The jthreads join when the vector leaves this block, so every reply is filled in before
        // the loop below reads it.
        std::vector<std::jthread> clients;
        for (int i = 0; i < streams; ++i)
            clients.emplace_back([&, i] { replies[i] = post("/chat", chat_body); });
    }
    for (const auto& reply : replies) {
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply_text(parse_events(reply.body)), "ab");
    }
    EXPECT_EQ(backend.peak_active(), streams);
}

TEST_F(ServiceServerTest, EvaluateAnswersTheCheckedEvaluation) {
    const std::string answer =
        R"({"original":"yesterday i goed home","english":true,"native_alternative":"I went home yesterday.",)"
        R"("corrected":"Yesterday I went home","issues":[)"
        R"({"type":"Grammar","severity":"HIGH","span":"i GOED","suggestion":"I went","explanation":"Past tense."},)"
        R"({"type":"spelling","severity":"low","span":"home","suggestion":"","explanation":""},)"
        R"({"type":"vocabulary","severity":"low","span":"house","suggestion":"","explanation":""}]})";
    // Prose around the object, and pieces that cut it anywhere.
    const std::string output = "Sure! ```json\n" + answer + "\n```";
    // Seven-byte pieces split keys, strings and the code fence at arbitrary points, so the object
    // is found only in the joined text.
    for (std::size_t at = 0; at < output.size(); at += 7) backend.pieces.push_back(output.substr(at, 7));

    auto reply = post("/evaluate", evaluate_body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.header("access-control-allow-origin"), app_origin);
    EXPECT_EQ(
        json::parse(reply.body),
        json::parse(R"({"original":"Yesterday I goed home","english":true,)"
                    R"("native_alternative":"I went home yesterday.","corrected":"Yesterday I went home",)"
                    R"("issues":[{"type":"grammar","severity":"high","span":"I goed","suggestion":"I went",)"
                    R"("explanation":"Past tense."}]})"));

    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, Generation::Kind::evaluation);
    // The system turn is the evaluation prompt; the user turn lists the context as Partner lines
    // and ends with the trimmed text.
    EXPECT_EQ(requests[0].messages[0].content, evaluator_prompt());
    EXPECT_NE(requests[0].messages[1].content.find("Partner: What did you do?"), std::string::npos);
    EXPECT_TRUE(requests[0].messages[1].content.ends_with("Yesterday I goed home"));
}

TEST_F(ServiceServerTest, EvaluateFailuresAnswerWithStatusAndReason) {
    using Code = GenerationError::Code;
    struct Case {
        std::optional<GenerationError> failure;
        std::vector<std::string> pieces;
        int status;
        const char* code;
    };
    // Each backend code has its own status: upstream 502, timeout 504, context_overflow 413,
    // unavailable 503 and internal 500. Output without a JSON object gives 502 bad_model_output.
    const Case cases[] = {
        {GenerationError{Code::upstream, "the model server answered 500"}, {}, 502, "upstream"},
        {GenerationError{Code::timeout, "the model server did not answer within 60 s"}, {}, 504, "timeout"},
        {GenerationError{Code::context_overflow, "too long"}, {}, 413, "context_overflow"},
        {GenerationError{Code::unavailable, "loading"}, {}, 503, "unavailable"},
        {GenerationError{Code::internal, "decode failed"}, {}, 500, "internal"},
        {std::nullopt, {"I think the sentence is fine."}, 502, "bad_model_output"},
    };
    for (const auto& c : cases) {
        backend.failure = c.failure;
        backend.pieces = c.pieces;
        auto reply = post("/evaluate", evaluate_body);
        expect_error(reply, c.status, c.code);
        // For backend failures the reason must be the backend's own message.
        if (c.failure) {
            EXPECT_EQ(json::parse(reply.body)["reason"], c.failure->message);
        }
    }
}

TEST_F(ServiceServerTest, ALongRamblingEvaluationIsCutAndStillUsed) {
    backend.pieces = {R"({"english":true,"issues":[],"corrected":"Yesterday I went home"})"};
    backend.pieces.push_back(std::string(70 * 1024, 'x'));
    // The fake never finishes on its own, so the server must end the generation after the 70 KiB
    // of filler and answer from the object it already has.
    backend.hold_until_cancelled = true;
    auto reply = post("/evaluate", evaluate_body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["corrected"], "Yesterday I went home");
}

TEST_F(ServiceServerTest, StopEndsRunningStreams) {
    backend.hold_until_cancelled = true;
    Connection connection(port);
    connection.send(testing::request_text(port, "POST", "/chat", chat_body, app_headers()));
    ASSERT_TRUE(backend.wait_started());
    // The timer starts once the generation runs; stop must cancel it and let run return within
    // five seconds.
    const auto began = std::chrono::steady_clock::now();
    server().stop();
    server_thread().join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(backend.cancellations(), 1);
    // The client still finds an error event with code unavailable at the end of its stream.
    const auto events = parse_events(testing::parse_reply(connection.read_all()).body);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, "error");
    EXPECT_EQ(json::parse(events.back().data)["error"], "unavailable");
}

TEST_F(ServiceServerTest, LogsOneLinePerRequestWithoutSecrets) {
    backend.pieces = {"reply"};
    post("/chat", chat_body);
    // The query holds a value that must not be logged; the line shows the path only.
    testing::fetch(port, "GET", "/health?token=abc");
    const auto lines = log();
    // Exactly one line per request, in the order the requests were made.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("POST /chat 200 ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" ms")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("GET /health 200 ")) << lines[1];
    // No line holds the token, the message text or the query value.
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("good-token"), std::string::npos);
        EXPECT_EQ(line.find("Hello"), std::string::npos);
        EXPECT_EQ(line.find("abc"), std::string::npos);
    }
}

}  // namespace
}  // namespace quelvio::service::http
