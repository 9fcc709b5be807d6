/*
 * Builds the HTTP service on the Listener. A pre-routing hook checks Host and Origin and answers
 * CORS preflights. A pre-request hook refuses requests without a token to /chat, /evaluate and
 * /prepare, and oversized bodies, before the body is read. The route handlers then parse, check
 * readiness and call the backend, and every error leaves as a JSON body through send_error. Two
 * thread-local values carry a request's start time and whether a stream logs itself from
 * pre-routing to the logger, which relies on one pool thread handling a connection's requests in
 * turn.
 */
#include "http/server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/evaluation.hpp"
#include "core/prompts.hpp"
#include "core/requests.hpp"
#include "core/sse.hpp"
#include "http/chat_stream.hpp"
#include "http/guards.hpp"
#include "http/listener.hpp"
#include "http/neutral_message.hpp"
#include "http/peer_watch.hpp"

namespace quelvio::service::http {

namespace {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;
using Clock = std::chrono::steady_clock;

// An evaluation is a few hundred tokens; anything far longer is a model repeating itself.
constexpr std::size_t max_evaluation_output = 64 * 1024;
// Idle kept-alive connections hold up stop() this long at most.
constexpr time_t keep_alive_seconds = 2;

// Requests on one connection are handled one after another on one pool thread.
thread_local std::optional<Clock::time_point> t_request_start;
// The library logs a request before it writes the answer; a stream logs itself at its end.
thread_local bool t_stream_logs_itself = false;

void send_error(Response& res, const ServiceError& error) {
    res.status = error.status;
    res.set_content(error_body(error.code, error.reason), "application/json");
}

// The request line is the client's text: keep control characters out of the log.
std::string printable(std::string_view text) {
    // Keeps at most the first 200 bytes, turns each control byte (below 0x20, or 0x7F) into '?',
    // and appends an ellipsis when text was cut; for example, a 250-byte path logs as 200 bytes
    // plus the ellipsis.
    constexpr std::size_t limit = 200;
    std::string out;
    for (const char c : text.substr(0, limit)) {
        const auto byte = static_cast<unsigned char>(c);
        out += (byte < 0x20 || byte == 0x7F) ? '?' : c;
    }
    if (text.size() > limit) out += "…";
    return out;
}

// Reason texts for statuses the library sets without a handler, used by the error and pre-request
// hooks; an unlisted status gets the generic text.
std::string default_reason(int status) {
    switch (status) {
        case 400:
            return "the request is not valid HTTP (or has more than 100 header lines, or one over 8 KiB)";
        case 404:
            return "there is no such endpoint";
        case 405:
            return "this endpoint does not take that method";
        case 408:
            return "the request did not arrive in time";
        case 413:
            return "the request body is larger than 1 MiB";
        case 414:
            return "the request target is longer than 8 KiB";
        default:
            return "the request failed";
    }
}

// Codes paired with default_reason; an unlisted status gives internal from 500 up and error
// otherwise, so a 405 answers with code error and its own reason text.
std::string default_code(int status) {
    switch (status) {
        case 400:
            return "bad_request";
        case 404:
            return "not_found";
        case 408:
            return "request_timeout";
        case 413:
            return "payload_too_large";
        case 414:
            return "uri_too_long";
        default:
            return status >= 500 ? "internal" : "error";
    }
}

// Catches whatever a handler throws: the client gets a JSON 500, the thread lives on.
httplib::Server::Handler guarded(std::function<void(const Request&, Response&)> handler) {
    // catch (...) also takes exceptions not derived from std::exception; send_error overwrites
    // whatever status and body the handler had set before it threw.
    return [handler = std::move(handler)](const Request& req, Response& res) {
        try {
            handler(req, res);
        } catch (...) {
            send_error(res, {500, "internal", "the service failed to answer"});
        }
    };
}

}  // namespace

ServiceServer::ServiceServer(Backend& backend, auth::Authenticator& authenticator, ServerOptions options)
    : m_backend(backend),
      m_authenticator(authenticator),
      m_options(std::move(options)),
      m_check_host(is_loopback_address(m_options.host)),
      m_server(std::make_unique<Listener>(ConnectionLimits{
          m_options.request_timeout, std::max<std::size_t>(1, m_options.connections_per_client),
          auth::TrustedProxies(m_options.trusted_proxies)})) {
    // A threads option of 0 or less still yields one pool thread.
    const auto threads = static_cast<std::size_t>(std::max(1, m_options.threads));
    m_server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    m_server->set_payload_max_length(m_options.max_body_bytes);
    m_server->set_keep_alive_timeout(keep_alive_seconds);
    // Stream pieces are small writes; without this each waits for the peer's delayed ack.
    m_server->set_tcp_nodelay(true);
    add_routes();
}

ServiceServer::~ServiceServer() = default;

bool ServiceServer::host_allowed(std::string_view host) const {
    // host_header_name gives nullopt for an unparsable value, including the empty one that an
    // absent header yields; otherwise the lower-case name without its port must be loopback or one
    // of extra_host_names.
    const auto name = host_header_name(host);
    if (!name) return false;
    const auto& extra = m_options.extra_host_names;
    return is_loopback_name(*name) || std::find(extra.begin(), extra.end(), *name) != extra.end();
}

void ServiceServer::add_routes() {
    auto& server = *m_server;

    server.set_pre_routing_handler([this](const Request& req, Response& res) {
        // Runs first for every request, so the start time and stream flag left on this thread by
        // an earlier request are reset before anything else.
        t_request_start = Clock::now();
        t_stream_logs_itself = false;
        // Set on every answer because whether Access-Control-Allow-Origin is sent depends on the
        // request's Origin.
        res.set_header("Vary", "Origin");
        // Rejected before the body is read: the connection cannot be reused.
        auto refuse = [&](std::string reason) {
            send_error(res, {403, "forbidden", std::move(reason)});
            res.set_header("Connection", "close");
            return HandlerResponse::Handled;
        };
        if (m_check_host && !host_allowed(req.get_header_value("Host"))) {
            return refuse("the Host header must name this computer");
        }
        if (req.has_header("Origin")) {
            const std::string origin = req.get_header_value("Origin");
            if (origin == m_options.app_origin) {
                res.set_header("Access-Control-Allow-Origin", origin);
            } else if (!is_auth_callback(req.path)) {
                return refuse("requests from this origin are not allowed");
            }
        }
        // Preflights are answered here, after the Host and Origin checks, so they never reach
        // routing or the token check.
        if (req.method == "OPTIONS") {
            res.status = 204;
            res.set_header("Access-Control-Allow-Methods", "GET, POST");
            res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
            res.set_header("Access-Control-Max-Age", "600");
            return HandlerResponse::Handled;
        }
        return HandlerResponse::Unhandled;
    });

    server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
        // Handlers answer their own errors; this fills in the library's bare ones.
        if (!res.body.empty()) return HandlerResponse::Unhandled;
        // The read that failed was cut by the deadline of the whole request.
        const auto* connection = Listener::current_connection();
        // Example: a body read cut short by the whole-request deadline arrives with the library's
        // own status and leaves as 408 with code request_timeout.
        if (connection && connection->deadline_passed()) res.status = 408;
        send_error(res, {res.status, default_code(res.status), default_reason(res.status)});
        return HandlerResponse::Handled;
    }));

    server.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
        send_error(res, {500, "internal", "the service failed to answer"});
    });

    server.set_logger([this](const Request& req, const Response& res) {
        // The start time is taken even when the line is skipped, so it never carries over to a
        // later request; a chunked /chat is skipped here and logged by its stream's done callback.
        const auto started = std::exchange(t_request_start, std::nullopt);
        if (std::exchange(t_stream_logs_itself, false)) return;
        log_request(req.method, req.path, res.status, started);
    });

    // After routing, before the body is read: a request without a valid token is refused
    // without reading (or holding) whatever it sends.
    server.set_pre_request_handler([this](const Request& req, Response& res) {
        const auto& route = req.matched_route;
        const bool signed_in_only = route == "/chat" || route == "/evaluate" || route == "/prepare";
        if (signed_in_only && !m_authenticator.allows(req.get_header_value("Authorization"))) {
            res.set_header("WWW-Authenticate", "Bearer");
            send_error(res, {401, "unauthorized", "a valid access token is needed"});
            return HandlerResponse::Handled;
        }
        // A length over the limit is refused from the head, before a byte of the body.
        if (req.get_header_value_u64("Content-Length") > m_options.max_body_bytes) {
            send_error(res, {413, "payload_too_large", default_reason(413)});
            return HandlerResponse::Handled;
        }
        return HandlerResponse::Unhandled;
    });

    // Checked after parsing, so a malformed body gets its parse error even while the service is
    // stopping or loading; stopping is reported before any backend state.
    auto not_ready = [this]() -> std::optional<ServiceError> {
        if (m_stopping) return ServiceError{503, "unavailable", "the service is stopping"};
        const auto health = m_backend.health();
        if (health.state == "ready") return std::nullopt;
        if (health.state == "loading") return ServiceError{503, "unavailable", "the model is still loading"};
        // Any state other than ready or loading is unavailable, with the backend's error text
        // appended when there is one.
        return ServiceError{503, "unavailable",
                            health.error.empty() ? "the model is not available"
                                                 : "the model is not available: " + health.error};
    };

    server.Get("/health", guarded([this](const Request&, Response& res) {
                   // Needs no token and no readiness, so it also reports the loading and failed
                   // states; no-store keeps a cached copy from hiding a change of state.
                   const auto providers = m_authenticator.providers();
                   const auto health = m_backend.health();
                   nlohmann::ordered_json body;
                   body["appleAuth"] = providers.apple;
                   body["googleAuth"] = providers.google;
                   body["yandexAuth"] = providers.yandex;
                   body["backend"] = health.backend;
                   body["model"] = health.model;
                   body["state"] = health.state;
                   body["ready"] = health.state == "ready";
                   if (!health.error.empty()) body["error"] = health.error;
                   body["active"] = health.active;
                   body["tokensGenerated"] = health.tokens_generated;
                   body["promptTokens"] = health.prompt_tokens;
                   body["promptTokensReused"] = health.prompt_tokens_reused;
                   res.set_header("Cache-Control", "no-store");
                   res.set_content(to_json_text(body), "application/json");
               }));

    server.Post("/chat", guarded([this, not_ready](const Request& req, Response& res) {
                    auto request = parse_chat_request(req.body);
                    if (!request) return send_error(res, request.error());
                    if (auto failure = not_ready()) return send_error(res, *failure);
                    // Shared so that the content provider below keeps the stream alive after this
                    // handler returns, while the library writes its chunks.
                    auto stream = std::make_shared<ChatStream>(m_backend, chat_generation(request.value()),
                                                               m_cancellations, m_options.heartbeat);
                    // start waits up to first_piece_wait; a refusal within that time becomes an
                    // ordinary error answer, since no header has gone out yet.
                    if (auto refusal = stream->start(m_options.first_piece_wait))
                        return send_error(res, *refusal);
                    res.set_header("Cache-Control", "no-cache");
                    res.set_header("X-Accel-Buffering", "no");
                    // A generation that ended within the wait is sent as one body and is logged by
                    // the library's logger as usual.
                    if (auto whole = stream->whole_reply())
                        return res.set_content(std::move(*whole), "text/event-stream");
                    // Set before the provider is installed, because the logger runs before the
                    // chunks are written and must skip this request.
                    t_stream_logs_itself = true;
                    res.set_chunked_content_provider(
                        "text/event-stream",
                        [stream](std::size_t, httplib::DataSink& sink) {
                            // When complete, sink.done() ends the chunked body and true is
                            // returned; false makes the library abandon the answer.
                            const bool complete = stream->write_to([&sink](std::string_view bytes) {
                                return sink.write(bytes.data(), bytes.size());
                            });
                            if (complete) sink.done();
                            return complete;
                        },
                        // Once the stream has ended (or never began), with its whole time.
                        [this, method = req.method, path = req.path, started = t_request_start](bool) {
                            log_request(method, path, 200, started);
                        });
                }));

    // Reads a standing partner prompt into the model's cache ahead of the first reply.
    server.Post("/prepare", guarded([this, not_ready](const Request& req, Response& res) {
                    auto request = parse_prepare_request(req.body);
                    if (!request) return send_error(res, request.error());
                    if (auto failure = not_ready()) return send_error(res, *failure);
                    // The registration lets stop() set this flag, and because it is declared after
                    // the flag it ends before the flag does.
                    std::atomic<bool> cancelled{false};
                    Cancellations::Registration registration(m_cancellations, cancelled);
                    const auto& own = request.value().system_prompt;
                    const auto prepared =
                        m_backend.prepare(own ? *own : std::string(default_partner_prompt()), cancelled);
                    if (prepared.error) return send_error(res, generation_failure(*prepared.error));
                    // When nothing was warmed, the answer is 204 with no body.
                    if (!prepared.warmed) {
                        res.status = 204;
                        return;
                    }
                    nlohmann::ordered_json body;
                    body["promptTokens"] = prepared.prompt_tokens;
                    body["promptTokensReused"] = prepared.prompt_tokens_reused;
                    res.set_content(to_json_text(body), "application/json");
                }));

    server.Post("/evaluate", guarded([this, not_ready](const Request& req, Response& res) {
                    auto request = parse_evaluate_request(req.body);
                    if (!request) return send_error(res, request.error());
                    if (auto failure = not_ready()) return send_error(res, *failure);

                    std::atomic<bool> cancelled{false};
                    Cancellations::Registration registration(m_cancellations, cancelled);
                    // A client that gave up (its own time limit, the learner moved on) frees
                    // the sequence at once instead of after a whole evaluation.
                    const auto* connection = Listener::current_connection();
                    // A socket of -1 leaves the watch idle, and the 102 answer is allowed only on
                    // HTTP/1.1. The watcher sets the same flag the backend checks, and it is
                    // destroyed, stopping its thread, before the library writes this answer.
                    const PeerWatch client(connection ? connection->socket() : -1, req.version == "HTTP/1.1",
                                           m_options.heartbeat, cancelled);
                    std::string output;
                    bool too_long = false;
                    const auto failure = m_backend.generate(
                        evaluation_generation(request.value()),
                        [&](std::string_view piece) {
                            // Example: with 65,530 bytes held, a 10-byte piece would pass 65,536,
                            // so it is dropped and false stops the generation, which the check
                            // below expects back as a cancelled error.
                            if (output.size() + piece.size() > max_evaluation_output) {
                                too_long = true;
                                return false;
                            }
                            output.append(piece);
                            return true;
                        },
                        cancelled);
                    // Stopped for length: what came so far may still hold the evaluation.
                    if (failure && !(too_long && failure->code == GenerationError::Code::cancelled)) {
                        return send_error(res, generation_failure(*failure));
                    }
                    // The kept output may be cut at a piece boundary; normalise_evaluation reads
                    // it against the request's text, and its error is sent as it is.
                    auto evaluation = normalise_evaluation(output, request.value().text);
                    if (!evaluation) return send_error(res, evaluation.error());
                    res.set_content(to_json_text(evaluation.value()), "application/json");
                }));

    // Everything under /auth/ is the sign-in's to answer (a 404 of its own for what it lacks).
    const auto sign_in = [this](const Request& req, Response& res) {
        HttpResponse answer;
        // The sign-in sees a neutral copy of the request and fills its own response type, which
        // write_response copies into the library's.
        m_authenticator.handle(neutral_request(req), answer);
        write_response(answer, res);
    };
    // Patterns must match the whole path, so /auth without a trailing part is not routed here.
    server.Get(R"(/auth/.*)", sign_in);
    server.Post(R"(/auth/.*)", sign_in);
}

void ServiceServer::log_request(const std::string& method, const std::string& path, int status,
                                std::optional<std::chrono::steady_clock::time_point> started) const {
    if (!m_options.log) return;
    try {
        std::string line = printable(method) + " " + printable(path) + " " + std::to_string(status);
        if (started) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *started);
            line += " " + std::to_string(elapsed.count()) + " ms";
        }
        m_options.log(line);
    } catch (...) {
        // A lost log line is no reason to drop the connection.
    }
}

std::optional<std::string> ServiceServer::bind() {
    // errno is cleared first, so a failure that sets none gives the bare message and not a stale
    // cause.
    errno = 0;
    if (m_options.port == 0) {
        // bind_to_any_port returns the chosen port, or a value not above zero on failure, which
        // the check below catches.
        m_port = m_server->bind_to_any_port(m_options.host);
    } else if (m_server->bind_to_port(m_options.host, m_options.port)) {
        m_port = m_options.port;
    }
    if (m_port > 0) return std::nullopt;
    std::string error = "cannot listen on " + m_options.host + " port " + std::to_string(m_options.port);
    if (errno != 0) error += ": " + std::string(std::strerror(errno));
    return error;
}

void ServiceServer::run() {
    m_running = true;
    // m_running is set before m_stopping is read, and stop() writes m_stopping before reading
    // m_running, so either this skips listening or stop() waits for the loop and stops it.
    if (!m_stopping) m_server->listen_after_bind();
    m_running = false;
}

void ServiceServer::stop() {
    m_stopping = true;
    // Running generations are cancelled first, so their pool threads end instead of holding
    // connections through stop().
    m_cancellations.cancel_all();
    // run() may be between its check and the start of the listening loop: wait for the loop.
    while (m_running && !m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m_server->stop();
}

}  // namespace quelvio::service::http
