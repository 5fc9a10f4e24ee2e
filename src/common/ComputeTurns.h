#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quillet {

// The on-device engines (the recognizer and the language model) take turns on the processor. Each
// computes with as many threads as there are cores, and those threads spin while they wait for one
// another: with both at once on a four-core machine (the language model preparing its instructions
// while the recognizer decoded the first words) a 5 s recognition took 28 s instead of 0.35 s. Each
// engine holds a turn for one computation (a decode, a batch of tokens) and keeps those short, so
// the other never waits long. Turns are served in the order they were asked for, so a recognizer
// decoding back to back cannot starve the language model.
class ComputeTurns {
public:
    class Turn {
    public:
        explicit Turn(ComputeTurns& turns)
            : m_turns(turns) {
            std::unique_lock lock(m_turns.m_mutex);
            const std::uint64_t ticket = m_turns.m_next++;
            m_turns.m_changed.wait(lock, [&] { return m_turns.m_serving == ticket; });
        }
        ~Turn() {
            {
                std::lock_guard lock(m_turns.m_mutex);
                ++m_turns.m_serving;
            }
            m_turns.m_changed.notify_all();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        ComputeTurns& m_turns;
    };

    // The process's one set of turns.
    static ComputeTurns& shared() {
        static ComputeTurns turns;
        return turns;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_next = 0;
    std::uint64_t m_serving = 0;
};

} // namespace quillet
