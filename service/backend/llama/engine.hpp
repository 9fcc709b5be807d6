#pragma once
#include <llama-cpp.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "backend/llama/sampler.hpp"
#include "common/utf8.hpp"

namespace quelvio::service {

class StateStore;

// One generation between the thread that asked for it and the engine thread. A job
// without a sampler only reads its prompt into the cache (a standing prompt).
struct Job {
    Job(Generation::Kind kind, std::vector<llama_token> prompt, std::optional<Sampler> sampler,
        int max_tokens, const std::atomic<bool>& cancelled)
        : kind(kind),
          prompt(std::move(prompt)),
          sampler(std::move(sampler)),
          max_tokens(max_tokens),
          cancelled(cancelled) {}

    // Set by the caller, read by the engine.
    const Generation::Kind kind;
    const std::vector<llama_token> prompt;
    std::optional<Sampler> sampler;
    const int max_tokens;
    const std::atomic<bool>& cancelled;  // outlives the job: the caller waits for `done`
    std::atomic<bool> unwanted{false};   // the caller's sink said stop

    // Written by the engine under `mutex`; the caller takes `text` as it grows.
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    bool done = false;
    std::optional<GenerationError> error;
    std::size_t prompt_reused = 0;  // prompt tokens found in the cache, set on admission
    // In the service's prompt counts: every prompt received; not the standing prompts the
    // backend reads by itself at load.
    bool counted = true;
};

struct EngineOptions {
    int context_per_sequence = 4096;  // tokens one sequence may hold, prompt and output together
    // Keep a sequence's cache when its request ends and start the next request from the
    // longest shared beginning; off clears it at the end of every request.
    bool keep_cache = true;
    // While a chat reply is read or generated, evaluations take no batch entry.
    bool reply_first = true;
    StateStore* saved = nullptr;  // where finished conversations are saved; may be null
    // Read into a sequence after a chat reply that ended by itself, while no request waits
    // for the engine: the next turn's prompt holds it right after the reply.
    std::vector<llama_token> after_reply;
};

struct EngineFigures {
    int most_sequences_in_one_decode = 0;
    long long decodes = 0;
    long long decodes_with_chat_and_evaluation = 0;
    long long states_restored = 0;
    int standing_prompts_pending = 0;              // prompts only being read into the cache
    int most_background_tokens_in_one_decode = 0;  // prompt tokens of an evaluation or standing prompt
    long long after_reply_reads = 0;
};

// Owns the context and its sequences. One thread runs `run()`; each step decodes one batch
// made of the next token of every generating sequence and as much waiting prompt as fits,
// then samples each sequence whose output the batch produced.
class Engine {
public:
    Engine(llama_context_ptr context, EngineOptions options);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void submit(std::shared_ptr<Job> job);
    void run();   // returns after stop(); every job has been finished by then
    void stop();  // any thread

    int active() const { return m_active.load(); }  // generations queued or running
    long long tokens_generated() const { return m_tokens_generated.load(); }
    long long prompt_tokens() const { return m_prompt_tokens.load(); }
    long long prompt_tokens_reused() const { return m_prompt_tokens_reused.load(); }
    EngineFigures figures() const;

private:
    struct Slot {
        llama_seq_id seq = 0;
        // What this sequence's cache holds, position by position; kept between requests.
        std::vector<llama_token> cached;
        long long last_used = 0;
        bool unsaved = false;          // holds a finished conversation not yet handed to the store
        bool as_saved = false;         // `cached` is exactly a state the store holds
        bool standing = false;         // what it holds is a standing prompt
        bool after_reply_due = false;  // a reply ended by itself: `after_reply` is to be read

        // The request it serves now.
        std::shared_ptr<Job> job;
        std::size_t prompt_done = 0;  // prompt tokens already in the batch or the cache
        llama_token last = 0;         // sampled, to be decoded in the next step
        int generated = 0;
        int32_t output = -1;       // batch index of this slot's logits in the current step
        int32_t batch_tokens = 0;  // tokens of this slot in the current step
        long long admitted = 0;    // arrival order, for fair prompt processing
        utf8::Assembler utf8;
    };

    bool busy() const;
    bool chat_in_slots() const;
    bool saves_due() const;
    bool after_reply_due() const;
    void admit_waiting();
    void place(const std::shared_ptr<Job>& job);
    void count_out(const Job& job);
    Slot& spare_slot();
    bool restore(Slot& slot, const std::string& name, const std::vector<llama_token>& tokens);
    void keep_only(Slot& slot, std::size_t count);
    void save(Slot& slot);
    void save_when_quiet();
    void drop_unwanted();
    void finish_read_prompts();
    void step();
    void sample_outputs();
    void hand_on(Slot& slot, const std::string& text);
    void finish(Slot& slot, std::optional<GenerationError> error);
    void finish_all(const GenerationError& error);
    static void finish_job(Job& job, std::optional<GenerationError> error);

    struct BatchFree {
        void operator()(llama_batch* batch) const {
            llama_batch_free(*batch);
            delete batch;
        }
    };

    llama_context_ptr m_context;
    const llama_vocab* m_vocab;
    llama_memory_t m_memory;
    const EngineOptions m_options;
    const int32_t m_batch_capacity;
    std::unique_ptr<llama_batch, BatchFree> m_batch;
    std::vector<Slot> m_slots;
    long long m_admissions = 0;
    long long m_uses = 0;

    std::mutex m_mutex;  // guards the queue and the stop flag
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Job>> m_waiting;
    bool m_stopping = false;

    std::atomic<int> m_active{0};
    std::atomic<long long> m_tokens_generated{0};
    std::atomic<long long> m_prompt_tokens{0};
    std::atomic<long long> m_prompt_tokens_reused{0};
    std::atomic<int> m_most_sequences{0};
    std::atomic<long long> m_decodes{0};
    std::atomic<long long> m_mixed_decodes{0};
    std::atomic<int> m_most_background_tokens{0};
    std::atomic<long long> m_restored{0};
    std::atomic<int> m_standing_pending{0};
    std::atomic<long long> m_after_reply_reads{0};
};

}  // namespace quelvio::service
