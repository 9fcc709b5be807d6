/*
 * Implements a Backend that sends each generation as one chat-completions POST through `post` and
 * turns what comes back into pieces for the caller's sink. `generate` checks the options found at
 * construction and cuts the turns to the context left after the reply. It then either streams a
 * chat reply, decoding event-stream events into pieces, or asks once for a whole evaluation
 * answer, stepping the response format down in auto mode. Every way a transfer ends is mapped to a
 * GenerationError by `failure_of`, and every message passes through `error`, which masks the API
 * key. The counts of active generations and generated tokens are atomics shared by concurrent
 * calls and read by `health`.
 */
#include "backend/openai/openai_backend.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <utility>
#include <variant>

#include "backend/fit_turns.hpp"
#include "backend/openai/event_stream.hpp"
#include "backend/openai/http_post.hpp"
#include "backend/openai/upstream_json.hpp"

namespace quelvio::service {

namespace {

using namespace openai;
using Code = GenerationError::Code;

// 8 << 20 is 8,388,608 bytes, the 8 MiB that evaluate's error text names; it bounds a non-streamed
// evaluation answer.
constexpr std::size_t max_answer_bytes = 8 << 20;
// A 200 that is not an event stream (a server that ignored "stream") is read whole, up to this.
constexpr std::size_t max_unstreamed_bytes = 1 << 20;

// Returns the first problem found, in the order checked, or an empty string when the options are
// usable; the constructor stores the result, so every later generate answers unavailable with this
// same text.
std::string check_options(const OpenAiOptions& options) {
    const std::string_view url = options.base_url;
    if (url.empty()) return "no model server URL is set";
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        return "the model server URL must start with http:// or https://";
    }
    // The URL check counts space as unprintable (<= 0x20); the key check below stops at < 0x20, so
    // a key containing a space passes.
    const auto unprintable = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; };
    if (std::ranges::any_of(url, unprintable))
        return "the model server URL contains spaces or control characters";
    // The key goes into a header line: a line break in it would add headers of its own.
    const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    if (std::ranges::any_of(options.api_key, control))
        return "the model server key contains control characters";
    // Zero or negative seconds fail here, so post always gets a positive idle timeout and a
    // deadline later than the moment it is computed.
    if (options.timeout_seconds < 1) return "the upstream timeout must be at least 1 second";
    if (options.total_timeout_seconds < 1) return "the upstream total timeout must be at least 1 second";
    if (options.context_tokens < 1) return "the context must be at least 1 token";
    return {};
}

std::string endpoint(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/chat/completions";
}

// Statuses that say nothing about the response format: retrying without it cannot help.
bool refuses_format(long status) {
    // True for 4xx answers other than 401, 403, 404, 408 and 429, e.g. 400 or 422; evaluate in
    // auto mode takes these as a refusal of the requested format and retries with a weaker one.
    return status >= 400 && status < 500 && status != 401 && status != 403 && status != 404 &&
           status != 408 && status != 429;
}

// Steps json_schema to json_object and anything else to none, so the auto chain is schema, object,
// none; none maps to itself, which is why evaluate stops stepping at none.
ResponseFormat weaker(ResponseFormat format) {
    return format == ResponseFormat::json_schema ? ResponseFormat::json_object : ResponseFormat::none;
}

class OpenAiBackend final : public Backend {
public:
    // The URL and any options problem are computed once here; all three are const members, so
    // m_problem never changes for the backend's life.
    explicit OpenAiBackend(OpenAiOptions options)
        : m_options(std::move(options)),
          m_url(endpoint(m_options.base_url)),
          m_problem(check_options(m_options)) {}

    // The counters are loaded one at a time, so under concurrent generations active and
    // tokens_generated may come from slightly different moments.
    BackendHealth health() const override {
        BackendHealth health;
        health.backend = "openai";
        health.model = m_options.model;
        health.state = m_problem.empty() ? "ready" : "error";
        health.error = m_problem;
        health.active = m_active.load();
        health.tokens_generated = m_tokens.load();
        return health;
    }

    std::optional<GenerationError> generate(const Generation& request, const PieceSink& on_piece,
                                            const std::atomic<bool>& cancelled) override {
        // Returned before m_active is raised, so a backend with unusable options never shows an
        // active generation.
        if (!m_problem.empty()) return error(Code::unavailable, m_problem);
        m_active.fetch_add(1);
        // The guard is built before the try, so its destructor lowers m_active on every way out,
        // including returned errors and caught exceptions.
        const struct Leave {
            std::atomic<int>& active;
            ~Leave() { active.fetch_sub(1); }
        } leave{m_active};
        try {
            // Signed arithmetic, so a max_tokens at or above the context gives zero or less
            // instead of wrapping; e.g. context 100 and max_tokens 100 leave 0, fit_turns is never
            // called and the request is a context overflow.
            const long long budget = static_cast<long long>(m_options.context_tokens) - request.max_tokens;
            std::optional<Turns> turns;
            if (budget > 0)
                turns = fit_turns(request.messages, static_cast<std::size_t>(budget), estimate_tokens);
            // turns stays empty both when no budget is left and when fit_turns finds no way to
            // fit.
            if (!turns)
                return error(Code::context_overflow, "the conversation does not fit in the model's context");
            if (request.kind == Generation::Kind::evaluation)
                return evaluate(request, *turns, on_piece, cancelled);
            return stream_chat(request, *turns, on_piece, cancelled);
        } catch (const std::exception& thrown) {
            return error(Code::internal, thrown.what());
        } catch (...) {
            return error(Code::internal, "unexpected failure");
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    // Each call gives one absolute limit; evaluate takes it once for all its retries, stream_chat
    // once per reply.
    Clock::time_point deadline_from_now() const {
        return Clock::now() + std::chrono::seconds(m_options.total_timeout_seconds);
    }

    PostRequest post_request(const Generation& request, Turns turns, bool stream, ResponseFormat format,
                             Clock::time_point deadline) const {
        PostRequest post;
        post.url = m_url;
        // The turns are moved into the body; evaluate passes its const turns, so each of its
        // attempts builds the body from a fresh copy.
        post.body = completion_body({m_options.model, std::move(turns), request.max_tokens, stream, format});
        post.bearer = m_options.api_key;
        post.event_stream = stream;
        post.idle_timeout = std::chrono::seconds(m_options.timeout_seconds);
        post.deadline = deadline;
        return post;
    }

    std::optional<GenerationError> stream_chat(const Generation& request, Turns turns,
                                               const PieceSink& on_piece,
                                               const std::atomic<bool>& cancelled) {
        // State shared by the two handlers below and read after post returns: pieces counts text
        // chunks for progress and tokens, usage keeps the server's last completion_tokens, and
        // unstreamed keeps the raw body until the first event shows that it is a stream.
        EventStreamDecoder decoder;
        bool done = false;
        bool sink_stopped = false;
        bool any_event = false;
        std::optional<std::string> stream_error;
        long long pieces = 0;
        std::optional<long long> usage;
        std::string unstreamed;

        const auto on_event = [&](std::string_view event, std::string_view data) {
            // The first event shows the body is an event stream, so the saved raw bytes are
            // released; swapping with an empty string frees the buffer, which clear would not have
            // to.
            if (!any_event) std::string().swap(unstreamed);
            any_event = true;
            auto chunk = read_completion_chunk(event, data);
            if (chunk.completion_tokens) usage = chunk.completion_tokens;
            switch (chunk.kind) {
                case CompletionChunk::Kind::nothing:
                    return true;
                case CompletionChunk::Kind::piece:
                    ++pieces;
                    // Each piece counts as one token for health; the usage figure tops this up
                    // after the transfer.
                    m_tokens.fetch_add(1);
                    // Cancellation is checked per piece, so a set flag keeps the next piece from
                    // reaching the sink; sink_stopped then outranks every other outcome below.
                    if (cancelled.load() || !on_piece(chunk.text)) {
                        sink_stopped = true;
                        return false;
                    }
                    return true;
                case CompletionChunk::Kind::done:
                    // Returning false stops the decoder, so bytes after [DONE] are never read; the
                    // transfer then ends as stopped, which the checks below must not take for a
                    // cancellation.
                    done = true;
                    return false;
                case CompletionChunk::Kind::error:
                    stream_error = std::move(chunk.text);
                    return false;
            }
            return true;
        };
        const auto on_body = [&](std::string_view bytes) {
            // Raw bytes are saved only until the first event, and a chunk that would push the
            // total past 1 MiB is not appended.
            if (!any_event && unstreamed.size() + bytes.size() <= max_unstreamed_bytes)
                unstreamed.append(bytes);
            const long long pieces_before = pieces;
            // feed returns false either when on_event stopped it or when a line overflowed the
            // decoder; in both cases the transfer is stopped.
            if (!decoder.feed(bytes, on_event)) return BodyStep::stop;
            // Only text is progress: comments and role-only chunks keep no reply alive.
            return pieces > pieces_before ? BodyStep::progressed : BodyStep::more;
        };

        const auto outcome =
            post(post_request(request, std::move(turns), true, ResponseFormat::none, deadline_from_now()),
                 on_body, cancelled);
        if (outcome.end == PostOutcome::End::finished && outcome.status >= 200 && outcome.status < 300) {
            // Only a whole 2xx answer lets the decoder hand over a last event that lacked its
            // blank line; a cut or refused answer is not flushed.
            decoder.finish(on_event);
        }
        // When the server reports more completion tokens than pieces were counted, the difference
        // is added, e.g. usage 9 after 5 pieces adds 4; a smaller figure adds nothing.
        if (usage && *usage > pieces) m_tokens.fetch_add(*usage - pieces);

        // The order matters: the sink, an error event, an overflow and [DONE] all stop the
        // transfer themselves, so they are checked before failure_of, which would read that stop
        // as a cancellation.
        if (sink_stopped) return error(Code::cancelled, "cancelled");
        if (stream_error) return upstream_reported(*stream_error);
        if (decoder.overflowed())
            return error(Code::upstream, "the model server sent a line longer than 1 MiB");
        if (done) return std::nullopt;
        if (auto failed = failure_of(outcome)) return failed;
        // A 2xx answer with no event at all is taken as one unstreamed JSON completion; an answer
        // that had events but no [DONE] still counts as complete.
        if (!any_event) return deliver_unstreamed(unstreamed, on_piece);
        return std::nullopt;
    }

    // Some servers ignore "stream" and answer with one JSON completion.
    std::optional<GenerationError> deliver_unstreamed(std::string_view body, const PieceSink& on_piece) {
        // A 2xx body that is empty or only whitespace ends the reply with no text and no error.
        if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
        auto answer = read_completion(body);
        if (auto* reason = std::get_if<std::string>(&answer)) {
            // When the body is not a completion, an error message the server put in it is
            // preferred over the parser's reason.
            const std::string message = upstream_message(body);
            if (!message.empty()) return upstream_reported(message);
            return error(Code::upstream, *reason);
        }
        return hand_over(std::get<CompletionText>(answer), on_piece);
    }

    std::optional<GenerationError> hand_over(const CompletionText& answer, const PieceSink& on_piece) {
        const auto& content = answer.content;
        // Without a usage figure, the tokens are estimated at one per four bytes rounded up, e.g.
        // 10 bytes count as 3.
        m_tokens.fetch_add(
            answer.completion_tokens.value_or(static_cast<long long>((content.size() + 3) / 4)));
        // The whole answer goes to the sink as one piece; empty content is not delivered and still
        // succeeds.
        if (!content.empty() && !on_piece(content)) return error(Code::cancelled, "cancelled");
        return std::nullopt;
    }

    std::optional<GenerationError> evaluate(const Generation& request, const Turns& turns,
                                            const PieceSink& on_piece, const std::atomic<bool>& cancelled) {
        // In auto mode, evaluation starts from the format that last worked, which m_auto_format
        // keeps across calls; the on and off modes never retry.
        const auto mode = m_options.json_schema;
        ResponseFormat format = mode == OpenAiOptions::JsonSchema::on    ? ResponseFormat::json_schema
                                : mode == OpenAiOptions::JsonSchema::off ? ResponseFormat::none
                                                                         : m_auto_format.load();
        // One limit for every attempt: stepping down the format takes no extra time.
        const auto deadline = deadline_from_now();
        for (;;) {
            // Each attempt starts with an empty body; the handler never reports progress, so the
            // idle timeout covers the whole answer.
            std::string body;
            bool too_large = false;
            // The answer is one piece: it has to be whole within the idle timeout.
            const auto on_body = [&](std::string_view bytes) {
                // An answer of exactly 8 MiB is kept; one byte more stops the transfer.
                if (body.size() + bytes.size() > max_answer_bytes) {
                    too_large = true;
                    return BodyStep::stop;
                }
                body.append(bytes);
                return BodyStep::more;
            };
            const auto outcome =
                post(post_request(request, turns, false, format, deadline), on_body, cancelled);
            // Checked before failure_of, because the stop it caused ends the transfer as stopped,
            // which would otherwise read as a cancellation.
            if (too_large) return error(Code::upstream, "the model server's answer is larger than 8 MiB");
            // E.g. auto from json_schema: a 400 steps to json_object, another 400 steps to none,
            // and a 400 at none falls through to failure_of as "the model server answered 400".
            if (mode == OpenAiOptions::JsonSchema::auto_ && outcome.end == PostOutcome::End::finished &&
                refuses_format(outcome.status) && format != ResponseFormat::none) {
                format = weaker(format);
                continue;
            }
            if (auto failed = failure_of(outcome)) return failed;
            // Stored once the transfer has succeeded and before the answer is parsed, so later
            // evaluations start from this format.
            if (mode == OpenAiOptions::JsonSchema::auto_) m_auto_format.store(format);
            auto answer = read_completion(body);
            if (auto* reason = std::get_if<std::string>(&answer)) return error(Code::upstream, *reason);
            return hand_over(std::get<CompletionText>(answer), on_piece);
        }
    }

    // The error an ended transfer stands for, if any.
    std::optional<GenerationError> failure_of(const PostOutcome& outcome) const {
        // Every End value has a case; only finished falls through to the status check.
        switch (outcome.end) {
            case PostOutcome::End::cancelled:
            case PostOutcome::End::stopped:
                return error(Code::cancelled, "cancelled");
            case PostOutcome::End::timed_out:
                return error(Code::timeout, "the model server did not answer within " +
                                                std::to_string(m_options.timeout_seconds) + " s");
            case PostOutcome::End::past_deadline:
                return error(Code::timeout, "the model server did not finish within " +
                                                std::to_string(m_options.total_timeout_seconds) + " s");
            case PostOutcome::End::failed:
                return error(Code::upstream, outcome.failure);
            case PostOutcome::End::finished:
                break;
        }
        // A finished transfer with a non-2xx status becomes an upstream error naming the status,
        // plus the server's message when one is found in the first bytes kept in error_body.
        if (outcome.status >= 200 && outcome.status < 300) return std::nullopt;
        std::string message = "the model server answered " + std::to_string(outcome.status);
        if (const auto reason = upstream_message(outcome.error_body); !reason.empty())
            message += ": " + reason;
        return error(Code::upstream, std::move(message));
    }

    GenerationError upstream_reported(const std::string& reason) const {
        // An empty reason gives the bare sentence, with no trailing colon.
        return error(Code::upstream, reason.empty() ? "the model server reported an error"
                                                    : "the model server reported an error: " + reason);
    }

    // Servers have been known to quote a rejected key back in their error text.
    GenerationError error(Code code, std::string message) const {
        // Keys shorter than 4 characters are left unmasked.
        const std::string& key = m_options.api_key;
        if (key.size() >= 4) {
            // Each match is replaced by "***" and the search resumes at at + 3, just past the
            // stars, so the replacement is never rescanned; e.g. key "abcd" in "x abcd abcd" gives
            // "x *** ***".
            for (auto at = message.find(key); at != std::string::npos; at = message.find(key, at + 3)) {
                message.replace(at, key.size(), "***");
            }
        }
        return {code, std::move(message)};
    }

    const OpenAiOptions m_options;
    const std::string m_url;
    const std::string m_problem;  // empty when the options are usable
    // Raised and lowered by each generate that passes the options check; read by health.
    std::atomic<int> m_active{0};
    // Adds up pieces, usage top-ups and estimated tokens across all generations.
    std::atomic<long long> m_tokens{0};
    // auto: where evaluations start; steps down once a weaker format has worked.
    std::atomic<ResponseFormat> m_auto_format{ResponseFormat::json_schema};
};

}  // namespace

// The options are copied into the backend; unusable ones still build a backend, which reports the
// problem through health.
std::unique_ptr<Backend> make_openai_backend(const OpenAiOptions& options) {
    return std::make_unique<OpenAiBackend>(options);
}

}  // namespace quelvio::service
