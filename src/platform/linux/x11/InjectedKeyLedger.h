#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

namespace quillet::platform {

// The key events this process is about to inject through XTest, in order. The keyboard tap sees our
// own keystrokes as raw events from the XTEST device; it asks the ledger and ignores exactly those,
// so that a synthesized Control press never counts as the user pressing a Control hotkey. Entries
// that were never seen expire, so a lost event cannot hide a later real one for long. One ledger is
// shared by the synthesizer and every tap of one display; thread-safe.
class InjectedKeyLedger {
public:
    void expect(unsigned keycode, bool press);
    // True (and the entry is consumed) when this XTEST event is the next one we injected.
    bool consume(unsigned keycode, bool press);

private:
    struct Entry {
        unsigned keycode;
        bool press;
        std::chrono::steady_clock::time_point at;
    };
    static constexpr std::chrono::seconds lifetime{2};

    std::mutex m_mutex;
    std::deque<Entry> m_entries;
};

} // namespace quillet::platform
