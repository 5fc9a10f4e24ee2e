/*
 * Matches incoming key events against announced ones strictly in order, after dropping entries
 * that have outlived their time.
 */
#include "platform/linux/x11/InjectedKeyLedger.h"

namespace quillet::platform {

void InjectedKeyLedger::expect(unsigned keycode, bool press) {
    std::lock_guard lock(m_mutex);
    m_entries.push_back({keycode, press, std::chrono::steady_clock::now()});
}

bool InjectedKeyLedger::consume(unsigned keycode, bool press) {
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    while (!m_entries.empty() && now - m_entries.front().at > lifetime) {
        m_entries.pop_front();
    }
    // With presses of 37 and then 55 queued, a press of 55 returns false and leaves both.
    if (m_entries.empty() || m_entries.front().keycode != keycode || m_entries.front().press != press) {
        return false;
    }
    m_entries.pop_front();
    return true;
}

} // namespace quillet::platform
