#pragma once

#include <map>
#include <memory>
#include <string>
#include <variant>

#include "platform/Accessibility.h"
#include "platform/AudioSystem.h"
#include "platform/FrontmostApplication.h"
#include "platform/KeyValueStore.h"
#include "platform/KeyboardEventTap.h"
#include "platform/KeystrokeSynthesizer.h"
#include "platform/LoginItem.h"
#include "platform/Pasteboard.h"
#include "platform/Sounds.h"
#include "platform/SpeechAnalyzer.h"
#include "platform/StringTokenizer.h"
#include "platform/SystemSleep.h"

// The stand-ins for facilities that cannot start on this machine (no display, no audio server, no
// dictionary). The language model has its own (LanguageModelUnconfigured, which also answers for a
// setting that names no usable engine). Each one keeps the caller's code path intact: where the interface has
// a way to fail it fails with a text telling the user what is missing, and otherwise it does nothing. None of
// them touches the operating system.
namespace quillet::platform {

// An engine without a microphone: its input format is unusable and `start` says why.
class AudioEngineNull final : public AudioEngine {
public:
    explicit AudioEngineNull(std::string reason);

    AudioFormat inputFormat() override { return {}; }
    void installTap(uint32_t, AudioFormat, TapBlock) override {}
    void removeTap() override {}
    void prepare() override {}
    std::optional<std::string> start() override { return m_reason; }
    void stop() override {}
    bool isRunning() override { return false; }
    int addConfigurationChangeObserver(ConfigurationChangeHandler) override { return 0; }
    void removeConfigurationChangeObserver(int) override {}

private:
    std::string m_reason;
};

// Makes Null engines, and no converters.
class AudioSystemNull final : public AudioSystem {
public:
    // `reason` is the text every engine's `start` fails with; empty: a generic one.
    explicit AudioSystemNull(std::string reason = {});

    std::unique_ptr<AudioEngine> makeEngine() override;
    std::unique_ptr<AudioConverter> makeConverter(const AudioFormat&, const AudioFormat&) override {
        return nullptr;
    }

private:
    std::string m_reason;
};

// No recognizer for any language: the asset check and the analyzer creation throw the reason.
class SpeechPlatformNull final : public SpeechPlatform {
public:
    explicit SpeechPlatformNull(std::string reason = {});

    void checkAssets(const std::string& localeIdentifier) override;
    std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const std::string& localeIdentifier) override;

private:
    std::string m_reason;
};

// Segments without a dictionary: runs of white space and runs of other text, never a reading. Keeps
// the tokenizer's contract (the segments cover the text, edges on character boundaries).
class StringTokenizerNull final : public StringTokenizer {
public:
    std::vector<StringToken> tokens(const icu::UnicodeString& text,
                                    Transcription transcription) const override;
};

// No accessibility bus: not trusted, and every read fails.
class AccessibilityNull final : public Accessibility {
public:
    bool isProcessTrusted() override { return false; }
    bool isProcessTrustedWithPrompt() override { return false; }
    AccessibilityElement createApplication(int32_t processIdentifier) override;
    AccessibilityReadResult copyAttributeValue(const AccessibilityElement&, std::string_view) override {
        return {};
    }
    AccessibilityReadResult copyParameterizedAttributeValue(const AccessibilityElement&, std::string_view,
                                                            const AccessibilityValue&) override {
        return {};
    }
    int64_t hash(const AccessibilityElement& element) override;
};

class FrontmostApplicationNull final : public FrontmostApplication {
public:
    std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
};

// A pasteboard that reports no item list and keeps nothing.
class PasteboardNull final : public Pasteboard {
public:
    std::optional<int> itemCount() override { return std::nullopt; }
    std::vector<std::string> types(int) override { return {}; }
    std::optional<Bytes> dataForType(int, const std::string&) override { return std::nullopt; }
    void clearContents() override {}
    void setString(const std::string&) override {}
    void writeObjects(const std::vector<PasteboardItem>&) override {}
    int64_t changeCount() override { return 0; }
};

// Posts nothing, and says so.
class KeystrokeSynthesizerNull final : public KeystrokeSynthesizer {
public:
    bool postKeystroke(uint16_t, uint64_t) override { return false; }
};

// A tap that cannot be created.
class KeyboardEventTapNull final : public KeyboardEventTap {
public:
    bool create(Callback) override { return false; }
    void setEnabled(bool) override {}
    void invalidate() override {}
};

class SystemSleepNull final : public SystemSleep {
public:
    void setWillSleepHandler(std::function<void()>) override {}
};

// Registration is refused: the caller shows that it did not happen.
class LoginItemNull final : public LoginItem {
public:
    bool registerItem() override { return false; }
    bool unregisterItem() override { return false; }
};

class SoundsNull final : public Sounds {
public:
    void play(std::string_view) override {}
};

// Keeps the values in memory for the life of the process.
class KeyValueStoreNull final : public KeyValueStore {
public:
    std::optional<Bytes> data(const std::string& key) override;
    void setData(const std::string& key, const std::optional<Bytes>& data) override;
    bool boolValue(const std::string& key) override;
    void setBool(const std::string& key, bool value) override;
    void remove(const std::string& key) override;

private:
    std::map<std::string, std::variant<Bytes, bool>> m_values;
};

} // namespace quillet::platform
