/*
 * Gives the fallback facilities their behaviour: audio and speech carry a reason text from
 * construction to the point of failure, while the tokenizer and key-value store do real work in
 * memory. An audio reason passes through the system object to each engine it makes; a speech
 * reason is thrown. Nothing here takes a lock.
 */
#include "platform/PlatformNull.h"

#include <unicode/uchar.h>

#include "common/Localization.h"

namespace quillet::platform {

namespace {

class NullElement final : public AccessibilityElementHandle {};

// Only the fallback goes through `localized`; a supplied reason is kept word for word.
std::string orDefault(std::string reason, std::string_view fallback) {
    return reason.empty() ? localized(fallback) : std::move(reason);
}

} // namespace

AudioEngineNull::AudioEngineNull(std::string reason)
    : m_reason(orDefault(std::move(reason),
                         "マイクを使用できません。音声サーバー（PulseAudio または PipeWire）"
                         "が動いているか確認してください。")) {}

// An empty reason is stored as it is, because each engine replaces it with the generic text.
AudioSystemNull::AudioSystemNull(std::string reason)
    : m_reason(std::move(reason)) {}

std::unique_ptr<AudioEngine> AudioSystemNull::makeEngine() {
    return std::make_unique<AudioEngineNull>(m_reason);
}

SpeechPlatformNull::SpeechPlatformNull(std::string reason)
    : m_reason(orDefault(std::move(reason), "音声認識エンジンを使用できません。")) {}

void SpeechPlatformNull::checkAssets(const std::string&) {
    throw SpeechPlatformError(m_reason);
}

std::unique_ptr<SpeechAnalyzer> SpeechPlatformNull::makeAnalyzer(const std::string&) {
    throw SpeechPlatformError(m_reason);
}

// A segment is emitted when the white-space state flips, so "ab  c" gives (0,2), (2,2), (4,1) as
// location and length.
std::vector<StringToken> StringTokenizerNull::tokens(const icu::UnicodeString& text, Transcription) const {
    std::vector<StringToken> out;
    int32_t start = 0;
    bool inSpace = false;
    // Steps by code point, so a surrogate pair is never split, while offsets stay in UTF-16 units.
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        const bool space = u_isUWhiteSpace(text.char32At(i));
        // `i > start` keeps the first character from closing an empty segment when the text begins
        // with a space.
        if (i > start && space != inSpace) {
            out.push_back({start, i - start, std::nullopt});
            start = i;
        }
        inSpace = space;
    }
    // The last run has no flip after it to emit it; an empty text skips this.
    if (text.length() > start) {
        out.push_back({start, text.length() - start, std::nullopt});
    }
    return out;
}

AccessibilityElement AccessibilityNull::createApplication(int32_t) {
    return std::make_shared<NullElement>();
}

// The hash is the handle's address, so two elements created for the same process differ while both
// are alive.
int64_t AccessibilityNull::hash(const AccessibilityElement& element) {
    return int64_t(reinterpret_cast<std::uintptr_t>(element.get()));
}

std::optional<Bytes> KeyValueStoreNull::data(const std::string& key) {
    const auto found = m_values.find(key);
    // The type test comes first because `std::get` throws on a key that holds a bool.
    if (found == m_values.end() || !std::holds_alternative<Bytes>(found->second)) {
        return std::nullopt;
    }
    return std::get<Bytes>(found->second);
}

void KeyValueStoreNull::setData(const std::string& key, const std::optional<Bytes>& data) {
    if (data) {
        m_values[key] = *data;
    } else {
        m_values.erase(key);
    }
}

bool KeyValueStoreNull::boolValue(const std::string& key) {
    const auto found = m_values.find(key);
    return found != m_values.end() && std::holds_alternative<bool>(found->second) &&
           std::get<bool>(found->second);
}

void KeyValueStoreNull::setBool(const std::string& key, bool value) {
    m_values[key] = value;
}

void KeyValueStoreNull::remove(const std::string& key) {
    m_values.erase(key);
}

} // namespace quillet::platform
