#pragma once
// Notices that the client of a plain (not streamed) request has hung up while its answer
// is still being generated: the library writes nothing until the handler returns, so the
// connection's socket is watched beside it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quelvio::service::http {

// What the peer of a connection has done, as far as its socket tells without writing.
enum class PeerState {
    here,
    // Its sending side is closed. A client that only shut that side still waits for the
    // answer; one that closed its socket altogether looks the same until something is sent.
    done_sending,
    gone,  // reset, or closed both ways
};
PeerState peer_state(int socket);

// The interim answer that asks a client which is done sending whether it is still there
// (HTTP/1.1 only): a client that closed its socket answers it with a reset.
inline constexpr const char* still_working_answer = "HTTP/1.1 102 Processing\r\n\r\n";

// Sets `left` when the peer of `socket` hangs up, checking every `interval`, until it is
// destroyed. When the peer is done sending, `still_working_answer` is written once if
// `may_answer_interim`, and it counts as gone only when the connection then resets;
// otherwise it counts as gone at once. Nothing else may write to the socket meanwhile.
// Does nothing for a socket of -1.
class PeerWatch {
public:
    PeerWatch(int socket, bool may_answer_interim, std::chrono::milliseconds interval,
              std::atomic<bool>& left);
    ~PeerWatch();
    PeerWatch(const PeerWatch&) = delete;
    PeerWatch& operator=(const PeerWatch&) = delete;

private:
    void watch(int socket, bool may_answer_interim, std::chrono::milliseconds interval,
               std::atomic<bool>& left);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};

}  // namespace quelvio::service::http
