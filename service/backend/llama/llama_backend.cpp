/*
 * Runs a llama.cpp model behind the Backend interface. A thread started by the constructor loads
 * the model, builds one context whose cache is shared by the parallel sequences, and sets up the
 * prompt builder, an optional state store and the Engine, publishing them under `m_mutex`. It then
 * queues the standing prompts, marks the state "ready" and runs the engine until the destructor
 * stops it. Each request is checked against that state, fitted into the context, turned into a Job
 * with its sampler and submitted. The caller's thread then waits on the job, hands text pieces to
 * the sink, and completes an evaluation whose text ends early.
 */
#include "backend/llama/llama_backend.hpp"

#include <llama-cpp.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>

#include "backend/fit_turns.hpp"
#include "backend/llama/cpu_cores.hpp"
#include "backend/llama/engine.hpp"
#include "backend/llama/evaluation_closer.hpp"
#include "backend/llama/evaluation_grammar.hpp"
#include "backend/llama/llama_log.hpp"
#include "backend/llama/model_file.hpp"
#include "backend/llama/prompt.hpp"
#include "backend/llama/sampler.hpp"
#include "backend/llama/state_store.hpp"
#include "core/prompts.hpp"

namespace quelvio::service {

namespace {

// Log routing and llama_backend_init run once per process, whichever backend instance is made
// first.
void init_llama_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        route_llama_log();
        llama_backend_init();
    });
}

// `m_state` moves from "loading" to "ready" or "error"; every reader and writer of it and of
// `m_error` holds `m_mutex`.
class LlamaBackend final : public Backend {
public:
    explicit LlamaBackend(const LlamaOptions& options);
    ~LlamaBackend() override;

    BackendHealth health() const override;
    std::optional<GenerationError> generate(const Generation& request, const PieceSink& on_piece,
                                            const std::atomic<bool>& cancelled) override;
    Preparation prepare(const std::string& system_prompt, const std::atomic<bool>& cancelled) override;
    LlamaFigures figures() const;

private:
    void load_and_serve();
    void read_standing_prompts();
    std::optional<GenerationError> unavailable() const;
    void fail(std::string error);
    std::optional<GenerationError> make_job(const Generation& request, const std::atomic<bool>& cancelled,
                                            std::shared_ptr<Job>& job) const;

    const LlamaOptions m_options;
    const std::string m_model_name;
    // Also read by the load progress callback, so setting it aborts a model load that is under
    // way.
    std::atomic<bool> m_stopping{false};

    mutable std::mutex m_mutex;  // guards the state and the error
    std::string m_state = "loading";
    std::string m_error;
    // Set once before the state becomes "ready", read-only afterwards.
    llama_model_ptr m_model;
    std::unique_ptr<PromptBuilder> m_prompts;
    std::unique_ptr<StateStore> m_saved;  // outlives the engine, which hands it states
    std::unique_ptr<Engine> m_engine;
    bool m_reply_first = false;

    std::thread m_thread;  // loads the model, then runs the engine
};

LlamaBackend::LlamaBackend(const LlamaOptions& options)
    : m_options(options), m_model_name(std::filesystem::path(options.model_path).filename().string()) {
    m_thread = std::thread([this] { load_and_serve(); });
}

LlamaBackend::~LlamaBackend() {
    // Set before the lock is taken. The loader checks this flag under the same lock right after
    // publishing the engine. Either this destructor finds the engine and stops it, or the loader
    // sees the flag and returns before `run()`.
    m_stopping = true;
    {
        std::lock_guard lock(m_mutex);
        if (m_engine) m_engine->stop();
    }
    // Waits for `run()` to return after `stop()`, or for the loader to give up.
    m_thread.join();
}

void LlamaBackend::fail(std::string error) {
    std::lock_guard lock(m_mutex);
    m_state = "error";
    m_error = std::move(error);
}

void LlamaBackend::load_and_serve() {
    try {
        init_llama_once();
        if (auto problem = check_model_file(m_options.model_path)) return fail(*problem);

        llama_model_params model_params = llama_model_default_params();
        // Returning false cancels the load, so a destructor called during loading makes the load
        // return null and end in `fail`.
        model_params.progress_callback = [](float, void* stopping) {
            return !static_cast<std::atomic<bool>*>(stopping)->load();
        };
        model_params.progress_callback_user_data = &m_stopping;
        // Clears any earlier error so that the text taken after a failed load belongs to that
        // load.
        take_llama_error();
        llama_model_ptr model(llama_model_load_from_file(m_options.model_path.c_str(), model_params));
        if (!model) {
            const std::string why = take_llama_error();
            return fail("could not load the model " + m_options.model_path + (why.empty() ? "" : ": " + why));
        }

        // For example, parallel 0 becomes 1. Context 4096 with parallel 4 gives a shared cache of
        // 16384 tokens.
        const int parallel =
            std::clamp(m_options.parallel, 1, static_cast<int>(llama_max_parallel_sequences()));
        const int context = std::max(m_options.context, 64);
        const int threads = m_options.threads > 0 ? m_options.threads : physical_cores();
        llama_context_params params = llama_context_default_params();
        params.n_ctx = static_cast<uint32_t>(context) * static_cast<uint32_t>(parallel);
        // A small context never asks for a batch larger than itself: context 64 with parallel 1
        // caps `n_batch` at 64, and `n_ubatch` at no more than that.
        params.n_batch = std::min<uint32_t>(params.n_batch, params.n_ctx);
        params.n_ubatch = std::min(params.n_ubatch, params.n_batch);
        params.n_seq_max = static_cast<uint32_t>(parallel);
        params.n_threads = threads;
        params.n_threads_batch = threads;
        params.no_perf = true;
        // One cache for all sequences: a step whose sequences are not numbered one after
        // another then still decodes as one pass. Each sequence is held to `context` by the
        // engine, so together they never need more than the whole.
        params.kv_unified = true;
        llama_context_ptr context_handle(llama_init_from_model(model.get(), params));
        if (!context_handle) {
            const std::string why = take_llama_error();
            return fail("could not make a context for the model" + (why.empty() ? "" : ": " + why));
        }

        auto prompts = std::make_unique<PromptBuilder>(model.get());
        EngineOptions engine;
        engine.context_per_sequence = context;
        engine.keep_cache = m_options.prompt_cache;
        // The after-reply tokens are only of use when a sequence's cache is kept between requests.
        if (m_options.prompt_cache) engine.after_reply = prompts->after_reply();
        using ReplyFirst = LlamaOptions::ReplyFirst;
        // On few cores two sequences share the compute: a reply decoded beside an
        // evaluation runs at half speed.
        engine.reply_first = m_options.reply_first == ReplyFirst::on ||
                             (m_options.reply_first == ReplyFirst::automatic && threads < 4);
        std::unique_ptr<StateStore> saved;
        if (m_options.prompt_cache && !m_options.state_dir.empty()) {
            const StateOwner owner{model_fingerprint(m_options.model_path),
                                   static_cast<std::uint32_t>(context)};
            saved = std::make_unique<StateStore>(m_options.state_dir, m_options.state_max_bytes, owner);
            engine.saved = saved.get();
        }
        {
            // `health()` and `figures()` read these members under the same mutex, so they are
            // published together.
            std::lock_guard lock(m_mutex);
            m_prompts = std::move(prompts);
            m_model = std::move(model);
            m_saved = std::move(saved);
            m_engine = std::make_unique<Engine>(std::move(context_handle), engine);
            m_reply_first = engine.reply_first;
            // A destructor that ran before the engine existed could not stop it, so the engine is
            // never run.
            if (m_stopping) return;
        }
        // The standing jobs only wait in the engine's queue until `run()` starts.
        if (m_options.prompt_cache && m_options.read_standing_prompts) {
            try {
                read_standing_prompts();
            } catch (const std::exception&) {
                // Only a head start is lost: each request reads what it needs.
            }
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) return;
            // Requests made before this point are refused as "loading", including those during the
            // standing-prompt submission.
            m_state = "ready";
        }
        // Blocks this thread until `stop()`.
        m_engine->run();
    } catch (const std::exception& e) {
        fail(std::string("the model failed: ") + e.what());
    } catch (...) {
        fail("the model failed");
    }
}

// The partner's default prompt and the evaluator's are part of nearly every request: read
// them ahead, so that the first reply and the first evaluation only read what follows.
void LlamaBackend::read_standing_prompts() {
    // A Job keeps a reference to its cancel flag. These jobs have no waiting caller, so the flag
    // is static and never set.
    static const std::atomic<bool> never{false};
    const std::pair<Generation::Kind, std::string_view> standing[] = {
        {Generation::Kind::chat, default_partner_prompt()},
        {Generation::Kind::evaluation, evaluator_prompt()},
    };
    for (const auto& [kind, text] : standing) {
        auto tokens = m_prompts->learner_opening(std::string(text));
        // A prompt fits only with fewer tokens than the per-sequence context, at least 64.
        if (tokens.empty() || tokens.size() >= static_cast<std::size_t>(std::max(m_options.context, 64)))
            continue;
        // Without a sampler the job only reads its tokens into the cache. Setting `counted` to
        // false keeps it out of the service's prompt counts.
        auto job = std::make_shared<Job>(kind, std::move(tokens), std::nullopt, 0, never);
        job->counted = false;
        m_engine->submit(std::move(job));
    }
}

BackendHealth LlamaBackend::health() const {
    BackendHealth health;
    health.backend = "llama";
    health.model = m_model_name;
    std::lock_guard lock(m_mutex);
    health.state = m_state;
    health.error = m_error;
    // Until the engine exists the counters keep their defaults.
    if (m_engine) {
        health.active = m_engine->active();
        health.tokens_generated = m_engine->tokens_generated();
        health.prompt_tokens = m_engine->prompt_tokens();
        health.prompt_tokens_reused = m_engine->prompt_tokens_reused();
    }
    return health;
}

LlamaFigures LlamaBackend::figures() const {
    std::lock_guard lock(m_mutex);
    if (!m_engine) return {};
    const EngineFigures figures = m_engine->figures();
    // Fields in `LlamaFigures` order, with reply-first taken from the backend rather than the
    // engine.
    return {figures.most_sequences_in_one_decode,
            figures.decodes,
            figures.decodes_with_chat_and_evaluation,
            figures.states_restored,
            figures.standing_prompts_pending,
            m_reply_first,
            figures.most_background_tokens_in_one_decode,
            figures.after_reply_reads};
}

std::optional<GenerationError> LlamaBackend::unavailable() const {
    std::lock_guard lock(m_mutex);
    if (m_state == "loading")
        return GenerationError{GenerationError::Code::unavailable, "the model is loading"};
    if (m_state != "ready")
        return GenerationError{GenerationError::Code::unavailable, "the model is not available: " + m_error};
    return std::nullopt;
}

Preparation LlamaBackend::prepare(const std::string& system_prompt, const std::atomic<bool>& cancelled) {
    Preparation preparation;
    // Without a kept cache the prompt would be cleared at once, so `warmed` stays false and
    // nothing is submitted.
    if (!m_options.prompt_cache) return preparation;  // nothing is kept: nothing to warm
    preparation.warmed = true;
    if (auto error = unavailable()) {
        preparation.error = error;
        return preparation;
    }
    std::shared_ptr<Job> job;
    try {
        auto tokens = m_prompts->learner_opening(system_prompt);
        // For example, with context 4096 a prompt of 4096 tokens is refused. A context option of
        // 10 gives a limit of 64.
        if (tokens.size() >= static_cast<std::size_t>(std::max(m_options.context, 64))) {
            preparation.error = GenerationError{GenerationError::Code::context_overflow,
                                                "the prompt is too long for the model's context"};
            return preparation;
        }
        preparation.prompt_tokens = static_cast<long long>(tokens.size());
        // A chat job with no sampler reads the prompt into a sequence and ends. The caller's
        // cancel flag can end it early.
        job = std::make_shared<Job>(Generation::Kind::chat, std::move(tokens), std::nullopt, 0, cancelled);
    } catch (const std::exception& e) {
        preparation.error = GenerationError{GenerationError::Code::internal, e.what()};
        return preparation;
    }
    // Blocks until the engine finishes the job, then reports how much of the prompt was already
    // cached.
    m_engine->submit(job);
    std::unique_lock lock(job->mutex);
    job->changed.wait(lock, [&] { return job->done; });
    preparation.prompt_tokens_reused = static_cast<long long>(job->prompt_reused);
    preparation.error = job->error;
    return preparation;
}

std::optional<GenerationError> LlamaBackend::make_job(const Generation& request,
                                                      const std::atomic<bool>& cancelled,
                                                      std::shared_ptr<Job>& job) const {
    if (auto error = unavailable()) return error;
    // Read without the lock: the model is set once before "ready", and `unavailable()` above has
    // just seen that state.
    const llama_vocab* vocab = llama_model_get_vocab(m_model.get());
    const int max_tokens = std::max(request.max_tokens, 1);
    const auto overflow = GenerationError{GenerationError::Code::context_overflow,
                                          "the turn is too long for the model's context"};
    // The prompt must leave room for the output: context 4096 with `max_tokens` 512 leaves 3584
    // prompt tokens, and `max_tokens` 4096 or more is an overflow.
    const int budget = std::max(m_options.context, 64) - max_tokens;
    if (budget <= 0) return overflow;
    // Old turns go eight at a time: the kept conversation then begins at the same turn for
    // about four exchanges, and its cache stays of use.
    const std::size_t drop_step = m_options.prompt_cache ? 8 : 1;
    const auto fitted = fit_turns(
        request.messages, static_cast<std::size_t>(budget),
        [&](const Turns& turns) { return m_prompts->tokens(turns).size(); }, drop_step);
    // Empty when the turns cannot be made to fit within the budget.
    if (!fitted) return overflow;

    std::optional<Sampler> sampler;
    if (request.kind == Generation::Kind::evaluation) {
        // The grammar limits output to the Evaluation shape. An empty sampler means the grammar
        // did not parse.
        sampler = Sampler::constrained(vocab, std::string(evaluation_grammar()), m_options.greedy_sampling);
        if (!sampler)
            return GenerationError{GenerationError::Code::internal, "the evaluation grammar did not parse"};
    } else {
        sampler = Sampler::chat(vocab, m_options.greedy_sampling);
    }
    // The prompt is tokenized again from the fitted turns.
    job = std::make_shared<Job>(request.kind, m_prompts->tokens(*fitted), std::move(sampler), max_tokens,
                                cancelled);
    return std::nullopt;
}

std::optional<GenerationError> LlamaBackend::generate(const Generation& request, const PieceSink& on_piece,
                                                      const std::atomic<bool>& cancelled) {
    std::shared_ptr<Job> job;
    try {
        if (auto error = make_job(request, cancelled, job)) return error;
    } catch (const std::exception& e) {
        return GenerationError{GenerationError::Code::internal, e.what()};
    }
    // Errors found before this point return without the engine ever seeing the request.
    m_engine->submit(job);

    // Pieces are handed on here, on the caller's thread: a slow reader never holds up the
    // engine, it only gets larger pieces.
    const bool evaluation = request.kind == Generation::Kind::evaluation;
    std::string delivered;  // an evaluation's text so far, to close it if it is cut short
    bool wanted = true;
    // Evaluation text is recorded before the sink sees it. A sink that throws counts as a stop,
    // and `unwanted` tells the engine to drop the job.
    const auto hand_on = [&](const std::string& text) {
        if (!wanted) return;
        if (evaluation) delivered += text;
        try {
            wanted = on_piece(text);
        } catch (...) {
            wanted = false;
        }
        if (!wanted) job->unwanted = true;
    };
    std::unique_lock lock(job->mutex);
    for (;;) {
        // Text is taken before `done` is looked at, so pieces written just before the job finished
        // are still delivered.
        job->changed.wait(lock, [&] { return job->done || !job->text.empty(); });
        if (!job->text.empty()) {
            std::string text;
            // The swap empties the job's text under the lock. The sink is then called unlocked, so
            // the engine keeps writing while a slow sink works.
            text.swap(job->text);
            lock.unlock();
            hand_on(text);
            lock.lock();
            continue;
        }
        if (job->done) break;
    }
    lock.unlock();
    // An error from the engine takes precedence over the sink's stop.
    if (!wanted && !job->error)
        return GenerationError{GenerationError::Code::cancelled, "the generation was cancelled"};
    if (!job->error && evaluation) {
        // Only an evaluation that ended without error is completed. An empty rest means the text
        // was already whole, and no value means it did not follow the shape, so nothing is added.
        if (const auto rest = close_evaluation(delivered); rest && !rest->empty()) hand_on(*rest);
    }
    return job->error;
}

}  // namespace

std::unique_ptr<Backend> make_llama_backend(const LlamaOptions& options) {
    return std::make_unique<LlamaBackend>(options);
}

LlamaFigures llama_figures(const Backend& backend) {
    // Any other backend gives zeroed figures.
    const auto* llama = dynamic_cast<const LlamaBackend*>(&backend);
    return llama != nullptr ? llama->figures() : LlamaFigures{};
}

}  // namespace quelvio::service
