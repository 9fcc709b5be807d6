#include "backend/llama/engine.hpp"

#include <algorithm>
#include <exception>
#include <new>

#include "backend/llama/state_store.hpp"

namespace quelvio::service {

namespace {

GenerationError cancelled_error() {
    return {GenerationError::Code::cancelled, "the generation was cancelled"};
}

std::size_t shared_prefix(const std::vector<llama_token>& a, const std::vector<llama_token>& b) {
    const auto end = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return static_cast<std::size_t>(end.first - a.begin());
}

bool is_chat(const Job& job) { return job.kind == Generation::Kind::chat; }

// Reading that no learner is waiting on: an evaluation, or a standing prompt.
bool is_background(const Job& job) { return !is_chat(job) || !job.sampler; }

// While replies come first, background prompts are read this many tokens a step: a reply
// that arrives meanwhile waits for one such piece (about 2 s on two cores), not for a
// whole evaluation prompt.
constexpr std::size_t background_piece = 128;

}  // namespace

Engine::Engine(llama_context_ptr context, EngineOptions options)
    : m_context(std::move(context)),
      m_vocab(llama_model_get_vocab(llama_get_model(m_context.get()))),
      m_memory(llama_get_memory(m_context.get())),
      m_options(options),
      m_batch_capacity(static_cast<int32_t>(llama_n_batch(m_context.get()))),
      m_batch(new llama_batch(llama_batch_init(m_batch_capacity, 0, 1))) {
    m_slots.resize(llama_n_seq_max(m_context.get()));
    for (std::size_t i = 0; i < m_slots.size(); ++i) m_slots[i].seq = static_cast<llama_seq_id>(i);
}

void Engine::submit(std::shared_ptr<Job> job) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopping) {
            if (job->sampler) {
                ++m_active;
            } else {
                ++m_standing_pending;
            }
            m_waiting.push_back(std::move(job));
            m_wake.notify_one();
            return;
        }
    }
    finish_job(*job, GenerationError{GenerationError::Code::unavailable, "the service is shutting down"});
}

void Engine::stop() {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    m_wake.notify_one();
}

EngineFigures Engine::figures() const {
    return {m_most_sequences.load(),   m_decodes.load(),          m_mixed_decodes.load(),
            m_restored.load(),         m_standing_pending.load(), m_most_background_tokens.load(),
            m_after_reply_reads.load()};
}

// Counted out before the caller is woken, so that what it reads next is already true.
void Engine::count_out(const Job& job) {
    if (job.sampler) {
        --m_active;
    } else {
        --m_standing_pending;
    }
}

bool Engine::busy() const {
    return std::any_of(m_slots.begin(), m_slots.end(), [](const Slot& slot) { return slot.job != nullptr; });
}

bool Engine::chat_in_slots() const {
    return std::any_of(m_slots.begin(), m_slots.end(),
                       [](const Slot& slot) { return slot.job != nullptr && is_chat(*slot.job); });
}

bool Engine::saves_due() const {
    return m_options.saved != nullptr && std::any_of(m_slots.begin(), m_slots.end(), [](const Slot& slot) {
               return slot.job == nullptr && slot.unsaved;
           });
}

bool Engine::after_reply_due() const {
    return std::any_of(m_slots.begin(), m_slots.end(),
                       [](const Slot& slot) { return slot.job == nullptr && slot.after_reply_due; });
}

void Engine::run() {
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] {
                return m_stopping || !m_waiting.empty() || busy() || saves_due() || after_reply_due();
            });
            if (m_stopping) break;
        }
        try {
            admit_waiting();
            drop_unwanted();
            finish_read_prompts();
            save_when_quiet();
            step();
        } catch (const std::exception& e) {
            finish_all({GenerationError::Code::internal, std::string("the model failed: ") + e.what()});
        } catch (...) {
            finish_all({GenerationError::Code::internal, "the model failed"});
        }
    }
    finish_all({GenerationError::Code::unavailable, "the service is shutting down"});
    // The last finished conversation is kept for the next start.
    try {
        for (auto& slot : m_slots) {
            if (slot.unsaved) save(slot);
        }
    } catch (...) {
    }
}

void Engine::admit_waiting() {
    std::vector<std::shared_ptr<Job>> admitted;
    {
        std::lock_guard lock(m_mutex);
        // A job given up while it waited never takes a slot.
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
            if ((*it)->cancelled.load() || (*it)->unwanted.load()) {
                count_out(**it);
                finish_job(**it, cancelled_error());
                it = m_waiting.erase(it);
            } else {
                ++it;
            }
        }
        auto free = std::count_if(m_slots.begin(), m_slots.end(), [](const Slot& s) { return !s.job; });
        while (free > 0 && !m_waiting.empty()) {
            auto next = m_waiting.begin();
            // With few sequences, a reply waiting behind evaluations would wait for them all.
            if (m_options.reply_first) {
                const auto chat = std::find_if(m_waiting.begin(), m_waiting.end(),
                                               [](const auto& job) { return is_chat(*job); });
                if (chat != m_waiting.end()) next = chat;
            }
            admitted.push_back(std::move(*next));
            m_waiting.erase(next);
            --free;
        }
    }
    for (const auto& job : admitted) {
        try {
            place(job);
        } catch (...) {
            const bool placed = std::any_of(m_slots.begin(), m_slots.end(),
                                            [&](const Slot& slot) { return slot.job == job; });
            if (!placed) {
                count_out(*job);
                finish_job(*job, GenerationError{GenerationError::Code::internal, "the model failed"});
            }
        }
    }
}

// The free slot whose cache shares the longest beginning with the prompt serves it, and
// only the rest is read. When that slot would lose most of what it holds (another
// conversation that merely shares the system prompt), the shared part is copied into a
// spare slot instead: in the one unified cache a copy only marks the cells as shared.
void Engine::place(const std::shared_ptr<Job>& job) {
    const auto& prompt = job->prompt;
    // A reply needs the logits of the prompt's last token, so that token is always read.
    const std::size_t limit = job->sampler && !prompt.empty() ? prompt.size() - 1 : prompt.size();

    Slot* best = nullptr;
    std::size_t reuse = 0;
    Slot* target = nullptr;
    if (!m_options.keep_cache) {
        target = &spare_slot();
    } else {
        for (auto& slot : m_slots) {
            if (slot.job) continue;
            const std::size_t shared = std::min(shared_prefix(slot.cached, prompt), limit);
            if (shared == 0) continue;
            if (!best || shared > reuse || (shared == reuse && slot.cached.size() < best->cached.size())) {
                best = &slot;
                reuse = shared;
            }
        }
        const bool mostly_kept = best && best->cached.size() - reuse <= reuse;
        target = mostly_kept ? best : &spare_slot();

        if (m_options.saved) {
            if (auto match = m_options.saved->best_match(prompt)) {
                const std::size_t usable = std::min(match->shared, limit);
                if (usable > reuse) {
                    if (restore(*target, match->name, match->tokens)) {
                        best = target;
                        reuse = usable;
                    } else if (best == target && target->cached.size() < reuse) {
                        // The slot was emptied for a state that then failed to load.
                        best = nullptr;
                        reuse = 0;
                    }
                }
            }
        }
        if (best && best != target) {
            keep_only(*target, 0);
            llama_memory_seq_cp(m_memory, best->seq, target->seq, 0, static_cast<llama_pos>(reuse));
            target->cached.assign(best->cached.begin(),
                                  best->cached.begin() + static_cast<std::ptrdiff_t>(reuse));
        }
        if (!best) reuse = 0;
        target->after_reply_due = false;
        // A finished conversation about to be cut (or grown by an evaluation) is saved first.
        if (target->unsaved && (reuse < target->cached.size() || !is_chat(*job))) save(*target);
        keep_only(*target, reuse);
    }

    target->job = job;
    target->prompt_done = reuse;
    target->admitted = m_admissions++;
    target->last_used = ++m_uses;
    target->job->prompt_reused = reuse;
    if (job->counted) {
        m_prompt_tokens += static_cast<long long>(prompt.size());
        m_prompt_tokens_reused += static_cast<long long>(reuse);
    }
}

// An empty free slot, else the free slot used longest ago.
Engine::Slot& Engine::spare_slot() {
    Slot* spare = nullptr;
    for (auto& slot : m_slots) {
        if (slot.job) continue;
        if (!spare || (slot.cached.empty() && !spare->cached.empty()) ||
            (slot.cached.empty() == spare->cached.empty() && slot.last_used < spare->last_used))
            spare = &slot;
    }
    return *spare;
}

bool Engine::restore(Slot& slot, const std::string& name, const std::vector<llama_token>& tokens) {
    auto state = m_options.saved->load(name);  // a file that fails its checks is deleted
    if (!state) return false;
    keep_only(slot, 0);
    const std::size_t read =
        llama_state_seq_set_data(m_context.get(), state->data(), state->size(), slot.seq);
    const llama_pos last = llama_memory_seq_pos_max(m_memory, slot.seq);
    if (read == 0 || last + 1 != static_cast<llama_pos>(tokens.size()) ||
        llama_memory_seq_pos_min(m_memory, slot.seq) != 0) {
        llama_memory_seq_rm(m_memory, slot.seq, -1, -1);
        m_options.saved->forget(name);
        return false;
    }
    slot.cached = tokens;
    slot.as_saved = true;
    ++m_restored;
    return true;
}

// Drops the cache of `slot` from position `count` on; what it holds before that stays.
void Engine::keep_only(Slot& slot, std::size_t count) {
    if (count >= slot.cached.size()) return;
    slot.after_reply_due = false;
    if (slot.unsaved) save(slot);
    llama_memory_seq_rm(m_memory, slot.seq, static_cast<llama_pos>(count), -1);
    slot.cached.resize(count);
    slot.as_saved = false;
}

// Copies the sequence's state out of the context (a copy in memory, tens of milliseconds
// for a long conversation); the store writes it on its own thread.
void Engine::save(Slot& slot) {
    slot.unsaved = false;
    StateStore* store = m_options.saved;
    if (!store || slot.cached.empty() || slot.as_saved) return;
    if (llama_memory_seq_pos_max(m_memory, slot.seq) + 1 != static_cast<llama_pos>(slot.cached.size()))
        return;
    try {
        const std::size_t size = llama_state_seq_get_size(m_context.get(), slot.seq);
        if (size == 0 || size > store->max_bytes()) return;
        std::vector<std::uint8_t> state(size);
        if (llama_state_seq_get_data(m_context.get(), state.data(), size, slot.seq) != size) return;
        store->save(slot.cached, std::move(state), slot.standing);
        slot.as_saved = true;
    } catch (const std::bad_alloc&) {
        // Not saved is no reason to fail the requests in the engine.
    }
}

// Saves wait until no reply is being read or written, so that none waits for them, and
// until what follows a reply has been read, so that the state saved holds it.
void Engine::save_when_quiet() {
    if (!saves_due()) return;
    if (chat_in_slots()) return;
    {
        std::lock_guard lock(m_mutex);
        if (std::any_of(m_waiting.begin(), m_waiting.end(), [](const auto& job) { return is_chat(*job); }))
            return;
    }
    for (auto& slot : m_slots) {
        if (!slot.job && slot.unsaved && !slot.after_reply_due) save(slot);
    }
}

void Engine::drop_unwanted() {
    for (auto& slot : m_slots) {
        if (slot.job && (slot.job->cancelled.load() || slot.job->unwanted.load()))
            finish(slot, cancelled_error());
    }
}

// A standing prompt ends once it is read, or at once when the cache held all of it.
void Engine::finish_read_prompts() {
    for (auto& slot : m_slots) {
        if (slot.job && !slot.job->sampler && slot.prompt_done >= slot.job->prompt.size())
            finish(slot, std::nullopt);
    }
}

void Engine::step() {
    llama_batch& batch = *m_batch;
    batch.n_tokens = 0;
    const auto add = [&](llama_token token, std::size_t pos, llama_seq_id seq, bool output) {
        const int32_t i = batch.n_tokens++;
        batch.token[i] = token;
        batch.pos[i] = static_cast<llama_pos>(pos);
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = seq;
        batch.logits[i] = output ? 1 : 0;
        return i;
    };

    // On two cores a second sequence halves the first one's speed: while a reply is on its
    // way, evaluations and other background reading wait.
    const bool reply_only = m_options.reply_first && chat_in_slots();
    // Generating sequences first: one token each keeps every reply moving while a long
    // prompt is read in pieces over several steps.
    std::vector<Slot*> reading;
    for (auto& slot : m_slots) {
        slot.output = -1;
        slot.batch_tokens = 0;
        if (!slot.job) continue;
        if (reply_only && !is_chat(*slot.job)) continue;
        if (slot.prompt_done < slot.job->prompt.size()) {
            reading.push_back(&slot);
            continue;
        }
        slot.output = add(slot.last, slot.cached.size(), slot.seq, true);
        slot.batch_tokens = 1;
    }
    std::sort(reading.begin(), reading.end(),
              [](const Slot* a, const Slot* b) { return a->admitted < b->admitted; });
    for (Slot* slot : reading) {
        const auto room = static_cast<std::size_t>(m_batch_capacity - batch.n_tokens);
        if (room == 0) break;
        const auto& prompt = slot->job->prompt;
        std::size_t take = std::min(room, prompt.size() - slot->prompt_done);
        if (m_options.reply_first && is_background(*slot->job)) take = std::min(take, background_piece);
        for (std::size_t k = 0; k < take; ++k)
            add(prompt[slot->prompt_done + k], slot->cached.size() + k, slot->seq, false);
        slot->batch_tokens = static_cast<int32_t>(take);
        if (slot->prompt_done + take == prompt.size() && slot->job->sampler) {
            slot->output = batch.n_tokens - 1;
            batch.logits[slot->output] = 1;
        }
    }
    // Lowest of all: what follows a finished reply, read before the learner's next turn.
    if (!reply_only) {
        const auto& tail = m_options.after_reply;
        for (auto& slot : m_slots) {
            if (slot.job || !slot.after_reply_due) continue;
            if (tail.size() > static_cast<std::size_t>(m_batch_capacity - batch.n_tokens)) break;
            for (std::size_t k = 0; k < tail.size(); ++k)
                add(tail[k], slot.cached.size() + k, slot.seq, false);
            slot.batch_tokens = static_cast<int32_t>(tail.size());
        }
    }
    if (batch.n_tokens == 0) return;

    const int32_t status = llama_decode(m_context.get(), batch);
    if (status != 0) {
        for (auto& slot : m_slots) {
            if (slot.batch_tokens > 0) {
                // What the cache holds for it is unknown now.
                llama_memory_seq_rm(m_memory, slot.seq, -1, -1);
                slot.cached.clear();
                slot.unsaved = false;
                slot.as_saved = false;
                slot.after_reply_due = false;
                slot.batch_tokens = 0;
                if (!slot.job) continue;
                finish(slot,
                       GenerationError{GenerationError::Code::internal,
                                       "the model could not decode (status " + std::to_string(status) + ")"});
            }
        }
        return;
    }

    int sequences = 0;
    bool chat = false;
    bool other = false;
    for (auto& slot : m_slots) {
        if (!slot.job && slot.batch_tokens > 0) {
            slot.cached.insert(slot.cached.end(), m_options.after_reply.begin(), m_options.after_reply.end());
            slot.after_reply_due = false;
            slot.as_saved = false;
            ++m_after_reply_reads;
            continue;
        }
        if (!slot.job || slot.batch_tokens == 0) continue;
        ++sequences;
        (is_chat(*slot.job) ? chat : other) = true;
        if (is_background(*slot.job) && slot.prompt_done < slot.job->prompt.size() &&
            slot.batch_tokens > m_most_background_tokens.load())
            m_most_background_tokens = slot.batch_tokens;
        slot.as_saved = false;
        const auto& prompt = slot.job->prompt;
        if (slot.prompt_done < prompt.size()) {
            const auto from = prompt.begin() + static_cast<std::ptrdiff_t>(slot.prompt_done);
            slot.cached.insert(slot.cached.end(), from, from + slot.batch_tokens);
            slot.prompt_done += static_cast<std::size_t>(slot.batch_tokens);
        } else {
            slot.cached.push_back(slot.last);
        }
    }
    ++m_decodes;
    if (chat && other) ++m_mixed_decodes;
    if (sequences > m_most_sequences.load()) m_most_sequences = sequences;
    sample_outputs();
    finish_read_prompts();
}

void Engine::sample_outputs() {
    std::string piece(64, '\0');
    for (auto& slot : m_slots) {
        if (!slot.job || slot.output < 0) continue;
        const std::optional<llama_token> token = slot.job->sampler->sample(m_context.get(), slot.output);
        slot.output = -1;
        if (!token || llama_vocab_is_eog(m_vocab, *token)) {
            // The next turn begins with what follows this reply: read it while the learner
            // speaks (only after a reply whose end the model chose, and only if it fits).
            const std::size_t tail = m_options.after_reply.size();
            slot.after_reply_due =
                token && is_chat(*slot.job) && m_options.keep_cache && tail > 0 &&
                tail <= static_cast<std::size_t>(m_batch_capacity) &&
                slot.cached.size() + tail <= static_cast<std::size_t>(m_options.context_per_sequence);
            finish(slot, std::nullopt);
            continue;
        }
        ++slot.generated;
        ++m_tokens_generated;

        int32_t n =
            llama_token_to_piece(m_vocab, *token, piece.data(), static_cast<int32_t>(piece.size()), 0, false);
        if (n < 0) {
            piece.resize(static_cast<std::size_t>(-n));
            n = llama_token_to_piece(m_vocab, *token, piece.data(), -n, 0, false);
        }
        hand_on(slot,
                slot.utf8.push(std::string_view(piece.data(), static_cast<std::size_t>(std::max(n, 0)))));

        if (slot.generated >= slot.job->max_tokens ||
            slot.cached.size() >= static_cast<std::size_t>(m_options.context_per_sequence)) {
            finish(slot, std::nullopt);
            continue;
        }
        slot.last = *token;
    }
}

void Engine::hand_on(Slot& slot, const std::string& text) {
    if (text.empty()) return;
    std::lock_guard lock(slot.job->mutex);
    slot.job->text += text;
    slot.job->changed.notify_all();
}

void Engine::finish(Slot& slot, std::optional<GenerationError> error) {
    if (!error) hand_on(slot, slot.utf8.finish());
    const Job& job = *slot.job;
    const bool failed = error && error->code != GenerationError::Code::cancelled;
    if (!m_options.keep_cache || failed) {
        llama_memory_seq_rm(m_memory, slot.seq, -1, -1);
        slot.after_reply_due = false;
        slot.cached.clear();
        slot.unsaved = false;
        slot.as_saved = false;
    } else if (is_chat(job) || !job.sampler) {
        // A finished conversation, or a standing prompt, is worth keeping across restarts;
        // so is a reply the learner stopped: the next turn goes on from what it holds.
        slot.unsaved = !slot.as_saved;
        slot.standing = !job.sampler;
    }
    count_out(job);
    finish_job(*slot.job, std::move(error));
    slot.job.reset();
    slot.prompt_done = 0;
    slot.last = 0;
    slot.generated = 0;
    slot.output = -1;
    slot.batch_tokens = 0;
    slot.utf8 = utf8::Assembler{};
    slot.last_used = ++m_uses;
}

void Engine::finish_all(const GenerationError& error) {
    for (auto& slot : m_slots) {
        if (slot.job) finish(slot, error);
    }
    std::lock_guard lock(m_mutex);
    for (auto& job : m_waiting) {
        count_out(*job);
        finish_job(*job, error);
    }
    m_waiting.clear();
}

void Engine::finish_job(Job& job, std::optional<GenerationError> error) {
    std::lock_guard lock(job.mutex);
    job.done = true;
    job.error = std::move(error);
    job.changed.notify_all();
}

}  // namespace quelvio::service
