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

namespace quelvio::service {

namespace {

void init_llama_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        route_llama_log();
        llama_backend_init();
    });
}

class LlamaBackend final : public Backend {
public:
    explicit LlamaBackend(const LlamaOptions& options);
    ~LlamaBackend() override;

    BackendHealth health() const override;
    std::optional<GenerationError> generate(const Generation& request, const PieceSink& on_piece,
                                            const std::atomic<bool>& cancelled) override;
    LlamaFigures figures() const;

private:
    void load_and_serve();
    void fail(std::string error);
    std::optional<GenerationError> prepare(const Generation& request, const std::atomic<bool>& cancelled,
                                           std::shared_ptr<Job>& job) const;

    const LlamaOptions m_options;
    const std::string m_model_name;
    std::atomic<bool> m_stopping{false};

    mutable std::mutex m_mutex;  // guards the state and the error
    std::string m_state = "loading";
    std::string m_error;
    // Set once before the state becomes "ready", read-only afterwards.
    llama_model_ptr m_model;
    std::unique_ptr<PromptBuilder> m_prompts;
    std::unique_ptr<Engine> m_engine;

    std::thread m_thread;  // loads the model, then runs the engine
};

LlamaBackend::LlamaBackend(const LlamaOptions& options)
    : m_options(options), m_model_name(std::filesystem::path(options.model_path).filename().string()) {
    m_thread = std::thread([this] { load_and_serve(); });
}

LlamaBackend::~LlamaBackend() {
    m_stopping = true;
    {
        std::lock_guard lock(m_mutex);
        if (m_engine) m_engine->stop();
    }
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
        model_params.progress_callback = [](float, void* stopping) {
            return !static_cast<std::atomic<bool>*>(stopping)->load();
        };
        model_params.progress_callback_user_data = &m_stopping;
        take_llama_error();
        llama_model_ptr model(llama_model_load_from_file(m_options.model_path.c_str(), model_params));
        if (!model) {
            const std::string why = take_llama_error();
            return fail("could not load the model " + m_options.model_path + (why.empty() ? "" : ": " + why));
        }

        const int parallel =
            std::clamp(m_options.parallel, 1, static_cast<int>(llama_max_parallel_sequences()));
        const int context = std::max(m_options.context, 64);
        const int threads = m_options.threads > 0 ? m_options.threads : physical_cores();
        llama_context_params params = llama_context_default_params();
        params.n_ctx = static_cast<uint32_t>(context) * static_cast<uint32_t>(parallel);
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

        {
            std::lock_guard lock(m_mutex);
            m_prompts = std::make_unique<PromptBuilder>(model.get());
            m_model = std::move(model);
            m_engine = std::make_unique<Engine>(std::move(context_handle), context);
            if (m_stopping) return;
            m_state = "ready";
        }
        m_engine->run();
    } catch (const std::exception& e) {
        fail(std::string("the model failed: ") + e.what());
    } catch (...) {
        fail("the model failed");
    }
}

BackendHealth LlamaBackend::health() const {
    BackendHealth health;
    health.backend = "llama";
    health.model = m_model_name;
    std::lock_guard lock(m_mutex);
    health.state = m_state;
    health.error = m_error;
    if (m_engine) {
        health.active = m_engine->active();
        health.tokens_generated = m_engine->tokens_generated();
    }
    return health;
}

LlamaFigures LlamaBackend::figures() const {
    std::lock_guard lock(m_mutex);
    if (!m_engine) return {};
    const EngineFigures figures = m_engine->figures();
    return {figures.most_sequences_in_one_decode, figures.decodes};
}

std::optional<GenerationError> LlamaBackend::prepare(const Generation& request,
                                                     const std::atomic<bool>& cancelled,
                                                     std::shared_ptr<Job>& job) const {
    {
        std::lock_guard lock(m_mutex);
        if (m_state == "loading")
            return GenerationError{GenerationError::Code::unavailable, "the model is loading"};
        if (m_state != "ready") {
            return GenerationError{GenerationError::Code::unavailable,
                                   "the model is not available: " + m_error};
        }
    }
    const llama_vocab* vocab = llama_model_get_vocab(m_model.get());
    const int max_tokens = std::max(request.max_tokens, 1);
    const auto overflow = GenerationError{GenerationError::Code::context_overflow,
                                          "the turn is too long for the model's context"};
    const int budget = std::max(m_options.context, 64) - max_tokens;
    if (budget <= 0) return overflow;
    const auto fitted = fit_turns(request.messages, static_cast<std::size_t>(budget),
                                  [&](const Turns& turns) { return m_prompts->tokens(turns).size(); });
    if (!fitted) return overflow;

    std::optional<Sampler> sampler;
    if (request.kind == Generation::Kind::evaluation) {
        sampler = Sampler::constrained(vocab, std::string(evaluation_grammar()));
        if (!sampler)
            return GenerationError{GenerationError::Code::internal, "the evaluation grammar did not parse"};
    } else {
        sampler = Sampler::chat(vocab);
    }
    job = std::make_shared<Job>(m_prompts->tokens(*fitted), std::move(*sampler), max_tokens, cancelled);
    return std::nullopt;
}

std::optional<GenerationError> LlamaBackend::generate(const Generation& request, const PieceSink& on_piece,
                                                      const std::atomic<bool>& cancelled) {
    std::shared_ptr<Job> job;
    try {
        if (auto error = prepare(request, cancelled, job)) return error;
    } catch (const std::exception& e) {
        return GenerationError{GenerationError::Code::internal, e.what()};
    }
    m_engine->submit(job);

    // Pieces are handed on here, on the caller's thread: a slow reader never holds up the
    // engine, it only gets larger pieces.
    const bool evaluation = request.kind == Generation::Kind::evaluation;
    std::string delivered;  // an evaluation's text so far, to close it if it is cut short
    bool wanted = true;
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
        job->changed.wait(lock, [&] { return job->done || !job->text.empty(); });
        if (!job->text.empty()) {
            std::string text;
            text.swap(job->text);
            lock.unlock();
            hand_on(text);
            lock.lock();
            continue;
        }
        if (job->done) break;
    }
    lock.unlock();
    if (!wanted && !job->error)
        return GenerationError{GenerationError::Code::cancelled, "the generation was cancelled"};
    if (!job->error && evaluation) {
        if (const auto rest = close_evaluation(delivered); rest && !rest->empty()) hand_on(*rest);
    }
    return job->error;
}

}  // namespace

std::unique_ptr<Backend> make_llama_backend(const LlamaOptions& options) {
    return std::make_unique<LlamaBackend>(options);
}

LlamaFigures llama_figures(const Backend& backend) {
    const auto* llama = dynamic_cast<const LlamaBackend*>(&backend);
    return llama != nullptr ? llama->figures() : LlamaFigures{};
}

}  // namespace quelvio::service
