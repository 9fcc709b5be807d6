#include "backend/llama/engine.hpp"

#include <algorithm>
#include <exception>

namespace quelvio::service {

namespace {

GenerationError cancelled_error() {
    return {GenerationError::Code::cancelled, "the generation was cancelled"};
}

}  // namespace

Engine::Engine(llama_context_ptr context, int context_per_sequence)
    : m_context(std::move(context)),
      m_vocab(llama_model_get_vocab(llama_get_model(m_context.get()))),
      m_memory(llama_get_memory(m_context.get())),
      m_context_per_sequence(context_per_sequence),
      m_batch_capacity(static_cast<int32_t>(llama_n_batch(m_context.get()))),
      m_batch(new llama_batch(llama_batch_init(m_batch_capacity, 0, 1))) {
    m_slots.resize(llama_n_seq_max(m_context.get()));
    for (std::size_t i = 0; i < m_slots.size(); ++i) m_slots[i].seq = static_cast<llama_seq_id>(i);
}

void Engine::submit(std::shared_ptr<Job> job) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopping) {
            m_waiting.push_back(std::move(job));
            ++m_active;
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

EngineFigures Engine::figures() const { return {m_most_sequences.load(), m_decodes.load()}; }

bool Engine::busy() const {
    return std::any_of(m_slots.begin(), m_slots.end(), [](const Slot& slot) { return slot.job != nullptr; });
}

void Engine::run() {
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || !m_waiting.empty() || busy(); });
            if (m_stopping) break;
        }
        try {
            admit_waiting();
            drop_unwanted();
            step();
        } catch (const std::exception& e) {
            finish_all({GenerationError::Code::internal, std::string("the model failed: ") + e.what()});
        } catch (...) {
            finish_all({GenerationError::Code::internal, "the model failed"});
        }
    }
    finish_all({GenerationError::Code::unavailable, "the service is shutting down"});
}

void Engine::admit_waiting() {
    std::lock_guard lock(m_mutex);
    // A job given up while it waited never takes a slot.
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if ((*it)->cancelled.load() || (*it)->unwanted.load()) {
            --m_active;
            finish_job(**it, cancelled_error());
            it = m_waiting.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& slot : m_slots) {
        if (m_waiting.empty()) break;
        if (slot.job) continue;
        slot.job = std::move(m_waiting.front());
        m_waiting.pop_front();
        slot.admitted = m_admissions++;
    }
}

void Engine::drop_unwanted() {
    for (auto& slot : m_slots) {
        if (slot.job && (slot.job->cancelled.load() || slot.job->unwanted.load()))
            finish(slot, cancelled_error());
    }
}

void Engine::step() {
    llama_batch& batch = *m_batch;
    batch.n_tokens = 0;
    const auto add = [&](llama_token token, llama_pos pos, llama_seq_id seq, bool output) {
        const int32_t i = batch.n_tokens++;
        batch.token[i] = token;
        batch.pos[i] = pos;
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = seq;
        batch.logits[i] = output ? 1 : 0;
        return i;
    };

    // Generating sequences first: one token each keeps every reply moving while a long
    // prompt is read in pieces over several steps.
    std::vector<Slot*> reading;
    for (auto& slot : m_slots) {
        slot.output = -1;
        slot.batch_tokens = 0;
        if (!slot.job) continue;
        if (slot.prompt_done < slot.job->prompt.size()) {
            reading.push_back(&slot);
            continue;
        }
        slot.output = add(slot.last, slot.pos, slot.seq, true);
        slot.batch_tokens = 1;
    }
    std::sort(reading.begin(), reading.end(),
              [](const Slot* a, const Slot* b) { return a->admitted < b->admitted; });
    for (Slot* slot : reading) {
        const auto room = static_cast<std::size_t>(m_batch_capacity - batch.n_tokens);
        if (room == 0) break;
        const auto& prompt = slot->job->prompt;
        const std::size_t take = std::min(room, prompt.size() - slot->prompt_done);
        for (std::size_t k = 0; k < take; ++k) {
            add(prompt[slot->prompt_done + k], slot->pos + static_cast<llama_pos>(k), slot->seq, false);
        }
        slot->batch_tokens = static_cast<int32_t>(take);
        if (slot->prompt_done + take == prompt.size()) {
            slot->output = batch.n_tokens - 1;
            batch.logits[slot->output] = 1;
        }
    }
    if (batch.n_tokens == 0) return;

    const int32_t status = llama_decode(m_context.get(), batch);
    if (status != 0) {
        for (auto& slot : m_slots) {
            if (slot.job && slot.batch_tokens > 0) {
                finish(slot,
                       GenerationError{GenerationError::Code::internal,
                                       "the model could not decode (status " + std::to_string(status) + ")"});
            }
        }
        return;
    }

    int sequences = 0;
    for (auto& slot : m_slots) {
        if (!slot.job || slot.batch_tokens == 0) continue;
        ++sequences;
        if (slot.prompt_done < slot.job->prompt.size())
            slot.prompt_done += static_cast<std::size_t>(slot.batch_tokens);
        slot.pos += slot.batch_tokens;
    }
    ++m_decodes;
    if (sequences > m_most_sequences.load()) m_most_sequences = sequences;
    sample_outputs();
}

void Engine::sample_outputs() {
    std::string piece(64, '\0');
    for (auto& slot : m_slots) {
        if (!slot.job || slot.output < 0) continue;
        const std::optional<llama_token> token = slot.job->sampler.sample(m_context.get(), slot.output);
        slot.output = -1;
        if (!token || llama_vocab_is_eog(m_vocab, *token)) {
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

        if (slot.generated >= slot.job->max_tokens || slot.pos >= m_context_per_sequence) {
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
    llama_memory_seq_rm(m_memory, slot.seq, -1, -1);
    // Counted out before the caller is woken, so that what it reads next is already true.
    --m_active;
    finish_job(*slot.job, std::move(error));
    const llama_seq_id seq = slot.seq;
    slot = Slot{};
    slot.seq = seq;
}

void Engine::finish_all(const GenerationError& error) {
    for (auto& slot : m_slots) {
        if (slot.job) finish(slot, error);
    }
    std::lock_guard lock(m_mutex);
    for (auto& job : m_waiting) {
        --m_active;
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
