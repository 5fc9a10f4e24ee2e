// Whole dictations with nothing faked: Quillet's own binary and platform, the X server's keyboard, a
// PulseAudio microphone, the recognizers (PocketSphinx, whisper.cpp), the clipboard and the accessibility bus.
#include <cstdio>
#include <cstdlib>
#include <regex>

#include <QTcpServer>

#include <gtest/gtest.h>

#include "PulseTestServer.h"
#include "QuilletProcess.h"
#include "targetapp/TargetAppProcess.h"
#include "targetapp/XTestKeyboard.h"

using namespace quillet::test;
using namespace std::chrono_literals;

namespace {

// A sentence PocketSphinx's English model recognizes well from flite's "slt" voice.
constexpr const char* kSentence = "the weather is nice today";
constexpr const char* kHotkey = "Control_R";
constexpr const char* kSettings =
    R"({"hotkey":"rightControl","language":"en_US","polishingEnabled":false,"playSounds":true})";
const QByteArray kPreviousClipboard = "what the user had copied";

class Dictation : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("QUILLET_TEST_SESSION")) {
            GTEST_SKIP() << "needs the test session's desktop (scripts/session)";
        }
        ASSERT_TRUE(m_pulse.running());
        m_microphone = &m_pulse.addSource("mic", 16000, 1);
        m_pulse.setDefaultSource("mic");
        ASSERT_TRUE(m_keyboard.isOpen());
        ASSERT_TRUE(m_app.isReady());
        ASSERT_TRUE(m_app.setClipboard({{"text/plain", kPreviousClipboard}}));
        ASSERT_TRUE(m_app.focus("line"));

        int rate = 0;
        m_speech = synthesize(kSentence, "slt", &rate);
        ASSERT_EQ(rate, 16000);

        restart(kSettings);
    }

    // Quillet started afresh with these stored settings and files.
    void restart(const std::string& settingsJson, QuilletProcess::Files files = {}) {
        // English on PocketSphinx, which needs no download (the default model would).
        files.settings.try_emplace("speechRecognizers", R"({"en_US":{"backend":"pocketsphinx"}})");
        m_quillet.reset();
        m_quillet.emplace(settingsJson, m_pulse.server(), files);
        ASSERT_TRUE(m_quillet->waitForLog("Quillet is running")) << m_quillet->logText();
    }

    // One held dictation of the sentence; false when it did not end in a success display.
    bool dictate() {
        const size_t start = mark();
        return pressHotkey() && quillet().waitForLog("state: 録音中", start) && (say(), releaseHotkey()) &&
               quillet().waitForLog("state: 入力を", start);
    }

    void TearDown() override {
        m_keyboard.release(kHotkey);
        if (HasFailure() && m_quillet) {
            std::fprintf(stderr, "--- Quillet's log\n%s", m_quillet->logText().c_str());
        }
    }

    QuilletProcess& quillet() { return *m_quillet; }

    // Log position for "from now on".
    size_t mark() { return m_quillet->log().size(); }

    // Plays the sentence into the microphone and waits until all of it has been written.
    void say() {
        m_microphone->play(m_speech);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!m_microphone->idle() && std::chrono::steady_clock::now() < deadline) {
            processEventsFor(20ms);
        }
        // The pipe source's buffer reaches the recorder a moment later: a short trail of silence.
        m_microphone->play(std::vector<float>(16000 * 3 / 10, 0.0f));
        while (!m_microphone->idle() && std::chrono::steady_clock::now() < deadline) {
            processEventsFor(20ms);
        }
    }

    bool pressHotkey() { return m_keyboard.press(kHotkey); }
    bool releaseHotkey() { return m_keyboard.release(kHotkey); }

    std::string field() { return m_app.text("line").value_or("<unreadable>"); }

    PulseTestServer m_pulse;
    FifoFeeder* m_microphone = nullptr;
    XTestKeyboard m_keyboard;
    TargetAppProcess m_app{QStringLiteral(QUILLET_TARGETAPP)};
    std::vector<float> m_speech;
    std::optional<QuilletProcess> m_quillet;
};

TEST_F(Dictation, HeldKeyAndSpeechGiveTheTextInTheFocusedFieldTheClipboardBackAndAHistoryItem) {
    const size_t start = mark();
    ASSERT_TRUE(pressHotkey());
    ASSERT_TRUE(quillet().waitForLog("state: 録音中", start));
    say();
    ASSERT_TRUE(releaseHotkey());
    ASSERT_TRUE(quillet().waitForLog("state: 入力を確認しました", start));

    const std::string inserted = field();
    EXPECT_LE(wordErrorRate(kSentence, inserted), 0.2) << inserted;
    const auto clipboard = m_app.clipboard();
    ASSERT_TRUE(clipboard);
    EXPECT_EQ(clipboard->at("text/plain"), kPreviousClipboard);

    ASSERT_TRUE(quillet().waitForLog("state: 待機中", start));
    const auto items = quillet().historyItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].second, inserted);

    const std::string log = quillet().logText();
    EXPECT_TRUE(
        std::regex_search(log, std::regex("timing: 開始 マイク \\d+ms 入力先 \\d+ms 認識の準備 \\d+ms")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("timing: 認識 \\d+ms 清書 \\d+ms 貼付 \\d+ms 文字数 " +
                                                  std::to_string(inserted.size()))))
        << log;
}

TEST_F(Dictation, ASecondDictationInARowIsSpacedFromTheFirst) {
    ASSERT_TRUE(dictate());
    const std::string first = field();
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first.front(), ' ') << "nothing precedes the first dictation in the empty field";
    const size_t shown = mark();
    ASSERT_TRUE(quillet().waitForLog("state: 待機中", shown));

    ASSERT_TRUE(dictate());
    const std::string both = field();
    ASSERT_GT(both.size(), first.size() + 1) << both;
    EXPECT_EQ(both.substr(0, first.size() + 1), first + " ") << both;
    const std::string second = both.substr(first.size() + 1);
    EXPECT_NE(second.front(), ' ') << both;
    EXPECT_LE(wordErrorRate(kSentence, second), 0.2) << both;
}

TEST_F(Dictation, ADoublePressRecordsWithoutHoldingUntilTheNextPress) {
    const size_t start = mark();
    ASSERT_TRUE(pressHotkey());
    ASSERT_TRUE(releaseHotkey());
    ASSERT_TRUE(pressHotkey());
    ASSERT_TRUE(releaseHotkey());
    ASSERT_TRUE(quillet().waitForLog("state: 固定録音中", start));
    say();
    const size_t locked = mark();
    ASSERT_TRUE(pressHotkey());
    ASSERT_TRUE(releaseHotkey());
    ASSERT_TRUE(quillet().waitForLog("state: 入力を確認しました", locked));
    EXPECT_LE(wordErrorRate(kSentence, field()), 0.2) << field();
}

TEST_F(Dictation, EscapeDuringTheRecordingInsertsNothingAndKeepsNoHistory) {
    const size_t start = mark();
    ASSERT_TRUE(pressHotkey());
    ASSERT_TRUE(quillet().waitForLog("state: 録音中", start));
    say();
    const size_t escape = mark();
    ASSERT_TRUE(m_keyboard.press("Escape"));
    ASSERT_TRUE(m_keyboard.release("Escape"));
    ASSERT_TRUE(quillet().waitForLog("state: 待機中", escape));
    ASSERT_TRUE(releaseHotkey());
    // The cancelled recording's text never arrives, also not after the release.
    const size_t released = mark();
    ASSERT_FALSE(quillet().waitForLog("state: 確定処理中", released, 1500ms));
    EXPECT_EQ(field(), "");
    EXPECT_TRUE(quillet().historyItems().empty());
    EXPECT_EQ(m_app.clipboard().value_or(std::map<std::string, QByteArray>{})["text/plain"],
              kPreviousClipboard);
}

TEST_F(Dictation, APasswordFieldIsRefusedBeforeAnythingIsRecorded) {
    ASSERT_TRUE(m_app.focus("password"));
    const size_t start = mark();
    ASSERT_TRUE(pressHotkey());
    ASSERT_TRUE(quillet().waitForLog("state: パスワード欄では録音しません。", start));
    ASSERT_TRUE(releaseHotkey());
    ASSERT_TRUE(quillet().waitForLog("state: 待機中", start));
    EXPECT_TRUE(quillet().historyItems().empty());
    EXPECT_EQ(quillet().logText().find("paste confirmed"), std::string::npos);
}

TEST_F(Dictation, TheMicrophoneRemovedDuringTheRecordingCancelsItWithTheInterruptionText) {
    const size_t start = mark();
    ASSERT_TRUE(pressHotkey());
    // Once the recognizer runs (its start record is logged): a microphone missing before that is a
    // start failure of its own.
    ASSERT_TRUE(quillet().waitForLog("timing: 開始", start));
    m_pulse.removeSource("mic");
    m_microphone = nullptr;
    ASSERT_TRUE(quillet().waitForLog(
        "state: マイクが切り替わったため録音を取り消しました。もう一度お試しください。", start));
    ASSERT_TRUE(releaseHotkey());
    EXPECT_EQ(field(), "");
    EXPECT_TRUE(quillet().historyItems().empty());
}

TEST_F(Dictation, DamagedFilesAndAMissingLanguageModelServerGiveTheirFallbacksAndKeepTheDictation) {
    // A settings record that cannot be read: the defaults, and Quillet runs.
    m_quillet.reset();
    m_quillet.emplace(R"({"hotkey": [)", m_pulse.server());
    ASSERT_TRUE(quillet().waitForLog("Quillet is running: hotkey function")) << quillet().logText();

    // A damaged history file and a language-model server that is not there: the raw text is inserted
    // with the reason, and the history holds the new dictation.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    QuilletProcess::Files files;
    files.settings["languageModel/backend"] = "llama-server";
    files.settings["languageModel/address"] = QStringLiteral("http://127.0.0.1:%1").arg(closedPort);
    files.history = R"({"items":[{"id":"not an id",)";
    restart(
        R"({"hotkey":"rightControl","language":"en_US","polishingEnabled":true,"skipPolishingBelowCharacters":0})",
        files);
    const size_t start = mark();
    ASSERT_TRUE(dictate());
    const std::optional<size_t> shown =
        quillet().waitForLog("state: 入力を確認しました・清書できませんでした", start);
    ASSERT_TRUE(shown) << quillet().logText();
    const std::string inserted = field();
    EXPECT_LE(wordErrorRate(kSentence, inserted), 0.2) << inserted;
    ASSERT_TRUE(quillet().waitForLog("state: 待機中", *shown));
    const auto items = quillet().historyItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].second, inserted);
}

// Japanese on the embedded recognizer, its model given as a folder of the user's own (converted on the
// first check when it is not yet).
TEST_F(Dictation, JapaneseOnTheEmbeddedRecognizerFromAModelFolder) {
    const std::string command = std::string(QUILLET_SOURCE_DIR) +
                                "/scripts/fetch-test-model openai/whisper-base "
                                "e37978b90ca9030d5170a5c07aadb050351a65bb config.json vocab.json model.safetensors";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[4096] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ASSERT_TRUE(pclose(pipe) == 0 && read) << "could not fetch the model";
    std::string folder = line;
    folder.erase(folder.find_last_not_of("\r\n") + 1);

    const std::string sentence = "高橋さんと一緒にランチに行きました。";
    m_speech = japaneseSample(sentence).speech;
    QuilletProcess::Files files;
    files.settings["speechRecognizers"] =
        QString::fromStdString(R"({"ja_JP":{"backend":"embedded","folder":")" + folder + R"("}})");
    restart(R"({"hotkey":"rightControl","language":"ja_JP","polishingEnabled":false})", files);

    const size_t start = mark();
    ASSERT_TRUE(dictate()) << quillet().logText();
    ASSERT_TRUE(quillet().waitForLog("state: 入力を確認しました", start)) << quillet().logText();
    const std::string inserted = field();
    EXPECT_LE(characterErrorRate(sentence, inserted), 0.2) << inserted;
}

} // namespace
