/*
 * Runs the dictation model from key press to pasted text against a simulated world and checks the
 * edges: refusals, timeouts, failed saves, quick taps and language switches. Each test builds a
 * ControllerRig, adjusts its settings, stored history or World through the constructor's arguments
 * or afterwards, then sends presses and releases stamped with explicit times. The work is
 * asynchronous, so tests wait on a condition with waitUntil or let everything finish with drain
 * before they look at results. What the user was told is read from the rig's list of past states,
 * because the model may have gone back to idle by then. World fields that may be in use by running
 * work are accessed under its mutex.
 */
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include <QLoggingCategory>

#include "ControllerRig.h"
#include "storage/HistoryStore.h"

using namespace quillet;
using namespace quillet::test;
using namespace std::chrono_literals;

namespace {

// The records of the "timing" category while it lives.
class TimingRecords {
public:
    // The list is published before the handler goes in, so the first message already finds it.
    // Since the pointer is static, only one instance may live at a time: a second would take over
    // the records of the first.
    TimingRecords() {
        s_records = &m_records;
        m_previous = qInstallMessageHandler(&TimingRecords::handler);
    }
    // Undone in reverse order: the former handler is back in place before the pointer to this
    // object's list is cleared.
    ~TimingRecords() {
        qInstallMessageHandler(m_previous);
        s_records = nullptr;
    }
    // Hands out a copy taken under the lock, so a test can examine it while other threads go on
    // logging.
    std::vector<std::string> records() {
        std::lock_guard guard(s_mutex);
        return m_records;
    }

private:
    // Qt takes a plain function here, so the handler is static and reaches the living object
    // through s_records. Messages of other categories are swallowed while it is installed; they
    // are not passed on to the former handler.
    static void handler(QtMsgType, const QMessageLogContext& context, const QString& message) {
        std::lock_guard guard(s_mutex);
        if (s_records && context.category && std::string(context.category) == "org.quillet.Quillet.timing")
            s_records->push_back(message.toStdString());
    }
    static inline std::mutex s_mutex;
    static inline std::vector<std::string>* s_records = nullptr;
    std::vector<std::string> m_records;
    QtMessageHandler m_previous = nullptr;
};

// Searches the states the rig has collected rather than the current one: after a complete
// dictation the model is idle again and its message is gone.
std::string lastSuccess(const ControllerRig& rig) {
    return ControllerRig::lastMessage(rig.states(), FlowState::Kind::success);
}
std::string lastFailure(const ControllerRig& rig) {
    return ControllerRig::lastMessage(rig.states(), FlowState::Kind::failure);
}

} // namespace

TEST(AppModel, ADictationInsertsRecordsAndLogsBothTimingRecords) {
    // Declared before the rig, so it catches what is logged from the rig's construction on and is
    // destroyed only after the rig.
    TimingRecords timing;
    ControllerRig rig([](WordloomSettings& s) {
        // One entry with a replacement and one without, to cover both forms in the recognizer's
        // context below.
        s.dictionary = {{Uuid::random(), "quill", "Quillet"}, {Uuid::random(), "wordloom", ""}};
    });
    ASSERT_TRUE(rig.dictate());
    World& world = rig.world();
    ASSERT_EQ(world.pasted.size(), 1u);
    EXPECT_EQ(world.pasted[0], "Hello world from the test");
    EXPECT_EQ(world.pasteboardText, "previous clipboard") << "the clipboard is given back";
    EXPECT_EQ(world.sounds, (std::vector<std::string>{"Tink", "Pop"}));
    ASSERT_EQ(world.contexts.size(), 1u);
    // Both sides of an entry go in as context words, in dictionary order; the empty replacement of
    // "wordloom" adds no empty word.
    EXPECT_EQ(world.contexts[0], (std::vector<std::string>{"quill", "Quillet", "wordloom"}));
    ASSERT_EQ(rig.model().history().items.size(), 1u);
    const HistoryItem& item = rig.model().history().items[0];
    EXPECT_EQ(item.polishedText, "Hello world from the test");
    EXPECT_EQ(item.applicationName, "エディタ");
    EXPECT_EQ(lastSuccess(rig), "入力を確認しました");
    EXPECT_EQ(rig.model().state(), FlowState::idle());
    EXPECT_EQ(rig.model().partialText(), "");

    // The history file gets the item (written on the history executor).
    ASSERT_TRUE(
        rig.waitUntil([&] { return rig.storedItems().value_or(std::vector<HistoryItem>{}).size() == 1; }));

    // One record for the start and one for the end of the dictation. The times vary, so only their
    // form is checked, but the character count is fixed: "Hello world from the test" has 25.
    const std::vector<std::string> records = timing.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(
        std::regex_match(records[0], std::regex("開始 マイク \\d+ms 入力先 \\d+ms 認識の準備 \\d+ms")))
        << records[0];
    EXPECT_TRUE(std::regex_match(records[1], std::regex("認識 \\d+ms 清書 \\d+ms 貼付 \\d+ms 文字数 25")))
        << records[1];
}

// The limit is exclusive. With 25, the 25 characters are not below it and one prompt is sent; with
// 26 they are, and the model is never asked.
TEST(AppModel, PolishingIsSkippedBelowTheConfiguredLengthOnly) {
    // "Hello world from the test" has 25 characters.
    for (const auto& [limit, polished] : {std::pair{25, true}, std::pair{26, false}}) {
        SCOPED_TRACE(limit);
        ControllerRig rig([limit](WordloomSettings& s) { s.skipPolishingBelowCharacters = limit; });
        ASSERT_TRUE(rig.dictate());
        std::lock_guard guard(rig.world().mutex);
        EXPECT_EQ(rig.world().prompts.size(), polished ? 1u : 0u);
    }
}

TEST(AppModel, PolishingOutcomesGiveTheirTextAndNotice) {
    struct Case {
        const char* name;
        RecognitionLanguage language;
        std::string transcript;
        // A given answer is held back and delivered by the test; without one, the World answers by
        // itself unless the row is the one that times out.
        std::optional<std::string> answer; // nothing: the model echoes the utterance
        bool timeOut;
        std::string inserted;
        // The full success message. A notice follows the "・" only where the user gets something
        // other than a polished text and should know why; the second row expects none, since the
        // text is the same either way.
        std::string shown;
    } cases[] = {
        {"accepted", RecognitionLanguage::english, "hello there", std::nullopt, false, "Hello there",
         "入力を確認しました"},
        {"rejected but equal after cleaning", RecognitionLanguage::japanese, "今日は晴れです", std::nullopt,
         false, "今日は晴れです", "入力を確認しました"},
        {"rejected and different", RecognitionLanguage::english, "hello there", "Goodbye everyone", false,
         "Hello there", "入力を確認しました・清書結果が元の発話から離れたため生文字を使用"},
        {"timed out", RecognitionLanguage::english, "hello there", std::nullopt, true, "Hello there",
         "入力を確認しました・清書が時間切れのため生文字を使用"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig(
            [&](WordloomSettings& s) {
                s.language = c.language;
                // Short, so that the row that times out ends quickly. It holds for all rows, so
                // the answer delivered by hand has to arrive within it too.
                s.polishingTimeoutSeconds = 0.25;
            },
            std::nullopt,
            [&](World& w) {
                w.transcript = c.transcript;
                // Held for two different reasons: to let the limit run out, or to put the row's
                // own answer in place of the echo.
                w.holdAnswers = c.timeOut || c.answer.has_value();
            });
        rig.press(0);
        ASSERT_TRUE(rig.waitUntil([&] { return rig.model().state() == FlowState::recording(); }));
        rig.release(1);
        if (c.answer) {
            // The promise exists only once polishing has asked the model, which happens some time
            // after the release.
            ASSERT_TRUE(rig.waitUntil([&] {
                std::lock_guard guard(rig.world().mutex);
                return !rig.world().heldAnswers.empty();
            }));
            // Taken out of the queue under the lock but fulfilled outside it: continuations can
            // run inside finish(), and they may need the same mutex.
            std::shared_ptr<QPromise<platform::LanguageModelResponse>> promise;
            {
                std::lock_guard guard(rig.world().mutex);
                promise = rig.world().heldAnswers.front();
                rig.world().heldAnswers.pop_front();
            }
            promise->addResult(platform::LanguageModelResponse::answer(*c.answer));
            promise->finish();
        }
        // Success has to show before the held answer is given; otherwise the answer could still
        // arrive in time and be used.
        if (c.timeOut) {
            // The real time limit of the polishing service ends the wait.
            ASSERT_TRUE(rig.waitUntil([&] { return rig.model().state().isSuccess(); }));
            rig.answerHeld(); // the late answer is dropped
        }
        ASSERT_TRUE(rig.drain());
        // Exactly one paste in each row, so in the timed-out row the late answer has not caused a
        // second one.
        ASSERT_EQ(rig.world().pasted.size(), 1u);
        EXPECT_EQ(rig.world().pasted[0], c.inserted);
        EXPECT_EQ(lastSuccess(rig), c.shown);
    }
}

// A model that cannot be used (none installed, none reachable) fails every dictation the same way:
// the user is told once and the text goes in unpolished; once polishing works again, a new failure
// is told again.
TEST(AppModel, AnUnavailableModelIsReportedOnceUntilPolishingWorksAgain) {
    ControllerRig rig([](WordloomSettings& s) { s.language = RecognitionLanguage::english; }, std::nullopt,
                      [](World& w) {
                          w.transcript = "hello there";
                          w.modelFailure = "no model installed";
                      });
    // Takes the lock because the model's work may read the failure on another thread.
    const auto setFailure = [&](std::optional<std::string> failure) {
        std::lock_guard guard(rig.world().mutex);
        rig.world().modelFailure = std::move(failure);
    };
    const std::string failed = "入力を確認しました・清書できませんでした: no model installed";
    // Round 1 tells of the failure, and rounds 2 and 3 stay silent about the same one. Round 4
    // succeeds, which looks the same to the user but rearms the notice, so round 5 tells it again.
    const struct {
        std::optional<std::string> failure;
        std::string shown;
    } rounds[] = {
        {"no model installed", failed},
        {"no model installed", "入力を確認しました"},
        {"no model installed", "入力を確認しました"},
        {std::nullopt, "入力を確認しました"},
        {"no model installed", failed},
    };
    // Rounds start at 0, 10, 20, 30 and 40, far enough apart that no press can pair with the one
    // before it as a double press.
    double at = 0;
    for (const auto& round : rounds) {
        SCOPED_TRACE(at);
        setFailure(round.failure);
        ASSERT_TRUE(rig.dictate(at));
        EXPECT_EQ(lastSuccess(rig), round.shown);
        // The text goes in whether or not the failure is mentioned, and it is the same in the
        // round where polishing works.
        EXPECT_EQ(rig.world().pasted.back(), "Hello there");
        at += 10;
    }
    EXPECT_EQ(rig.world().pasted.size(), 5u);
}

// The list runs from newest to oldest. With a limit of 3, "old 0", "old 1", "old 2" become the new
// text, "old 0", "old 1", so "old 2" falls off the end.
TEST(AppModel, HistoryKeepsAtLeastOneItemAndDropsTheOldest) {
    std::vector<HistoryItem> stored(3);
    for (int i = 0; i < 3; ++i)
        stored[i].polishedText = "old " + std::to_string(i);
    {
        ControllerRig rig([](WordloomSettings& s) { s.historyLimit = 3; }, stored);
        // The stored items have to be in before the dictation starts, since a load that finishes
        // after a change to the history is dropped.
        ASSERT_TRUE(rig.waitUntil([&] { return rig.model().history().items.size() == 3; }));
        ASSERT_TRUE(rig.dictate());
        const auto& items = rig.model().history().items;
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(items[0].polishedText, "Hello world from the test");
        EXPECT_EQ(items[2].polishedText, "old 1") << "the oldest went";
    }
    {
        // A limit of 0 does not cut the list while it loads, so all three items appear first. The
        // next dictation trims it, and the limit then counts as 1: the new text stays.
        ControllerRig rig([](WordloomSettings& s) { s.historyLimit = 0; }, stored);
        ASSERT_TRUE(rig.waitUntil([&] { return rig.model().history().items.size() == 3; }));
        ASSERT_TRUE(rig.dictate());
        EXPECT_EQ(rig.model().history().items.size(), 1u);
    }
}

TEST(AppModel, AStartUpLoadFinishingAfterAChangeIsDropped) {
    std::vector<HistoryItem> stored(2);
    ControllerRig rig({}, stored);
    // Clearing before the load's result is back on the main thread: the load is dropped and the empty
    // list is what gets stored.
    rig.model().clearHistory();
    // A file that cannot be read counts as still holding the two stored items, so the wait ends
    // only when an empty list has really been written.
    ASSERT_TRUE(rig.waitUntil([&] { return rig.storedItems().value_or(stored).empty(); }));
    EXPECT_TRUE(rig.model().history().items.empty());

    // Launch with history switched off: the stored file is deleted.
    ControllerRig off([](WordloomSettings& s) { s.historyEnabled = false; }, stored);
    ASSERT_TRUE(off.waitUntil([&] { return !std::filesystem::exists(off.historyFile()); }));
    EXPECT_TRUE(off.model().history().items.empty());
}

// The two refusals come at different moments: a secure field stops the dictation before anything
// is transcribed, while a changed field is noticed only when the finished text is about to be
// pasted.
TEST(AppModel, APasswordFieldIsRefusedAtTheStartAndAMovedFocusAtThePaste) {
    {
        ControllerRig rig({}, std::nullopt, [](World& w) { w.secureField = true; });
        rig.press(0);
        ASSERT_TRUE(rig.waitUntil([&] { return rig.model().state().isFailure(); }));
        rig.release(1);
        ASSERT_TRUE(rig.drain());
        EXPECT_EQ(lastFailure(rig), "パスワード欄では録音しません。");
        EXPECT_TRUE(rig.world().pasted.empty());
        // Context words are handed over when the recognizer is prepared, so an empty list shows it
        // never got that far.
        EXPECT_EQ(rig.world().contexts.size(), 0u) << "nothing is transcribed";
    }
    {
        ControllerRig rig;
        rig.press(0);
        // The recording shows before the focus snapshot is taken; the recognizer is prepared after it.
        ASSERT_TRUE(rig.waitUntil([&] {
            std::lock_guard guard(rig.world().mutex);
            return !rig.world().contexts.empty();
        }));
        {
            std::lock_guard guard(rig.world().mutex);
            // Changed only after the snapshot, which holds the earlier identity; a change before
            // it would simply make the new field the target.
            rig.world().fieldIdentity = 2; // the user clicked into another field
        }
        rig.release(1);
        ASSERT_TRUE(rig.drain());
        EXPECT_EQ(lastFailure(rig), "入力先が変わったため入力せず、クリップボードも変更していません。");
        EXPECT_TRUE(rig.world().pasted.empty());
        EXPECT_EQ(rig.world().changeCount, 0) << "the pasteboard was not touched";
        // A refused paste leaves no history item either, so the text is not kept there.
        EXPECT_TRUE(rig.model().history().items.empty());
    }
}

TEST(AppModel, DuringTheSuccessDisplayAPressStartsNothingAndAQuickTapEndsIt) {
    ControllerRig rig;
    rig.press(0);
    ASSERT_TRUE(rig.waitUntil([&] { return rig.model().state() == FlowState::recording(); }));
    rig.release(1);
    ASSERT_TRUE(rig.waitUntil([&] { return rig.model().state().isSuccess(); }));
    // The baseline for the check below: the first dictation has made its engines by now, so only a
    // new start could raise the count.
    const int engines = rig.world().enginesMade;
    // Held for half a second, which is too long for a tap, so the display stays.
    rig.press(2);
    rig.release(2.5);
    // No change is expected, so there is nothing to wait for. Pending events are processed
    // instead, to give a wrongly started recording the chance to show itself.
    rig.waitUntil([] { return true; });
    QCoreApplication::processEvents();
    EXPECT_TRUE(rig.model().state().isSuccess());
    EXPECT_EQ(rig.world().enginesMade, engines) << "a start during the display creates nothing";

    // Held for only 0.05, which counts as a tap and ends the display at once, without waiting for
    // its timer.
    rig.press(3);
    rig.release(3.05);
    ASSERT_TRUE(rig.waitUntil([&] { return rig.model().state() == FlowState::idle(); }));
    EXPECT_FALSE(rig.model().lifecycle().isBusy());
    // The display's timer ends later and leaves the idle state alone.
    ASSERT_TRUE(rig.drain());
    EXPECT_EQ(rig.model().state(), FlowState::idle());
    EXPECT_EQ(rig.world().pasted.size(), 1u);
}

TEST(AppModel, AReleaseBeforeTheMicrophoneRunsFinalizesWithoutTheStartSound) {
    ControllerRig rig;
    // Keeps the microphone from starting until the test lets it go, so the key can be released
    // while the start is still under way.
    rig.world().microphone.hold();
    rig.press(0);
    ASSERT_TRUE(rig.waitUntil([&] { return rig.world().microphone.waiting(); }));
    // This releases the key; the call on the microphone further down lets its start go on. The
    // model must already be processing before that happens.
    rig.release(0.5);
    ASSERT_TRUE(rig.waitUntil([&] { return rig.model().state() == FlowState::processing(); }));
    rig.world().microphone.release();
    ASSERT_TRUE(rig.drain());
    // A complete dictation plays "Tink" and then "Pop". Here the key is up before the microphone
    // runs, so only the closing sound is left, yet the text is still pasted.
    EXPECT_EQ(rig.world().sounds, (std::vector<std::string>{"Pop"}));
    EXPECT_EQ(rig.world().pasted.size(), 1u);
}

TEST(AppModel, AQuickPressCancelsAndADoublePressLocksUntilTheNextPress) {
    ControllerRig rig;
    // Too short to be a dictation, but it is also the first half of a double press: the next press
    // follows at 0.2.
    rig.press(0);
    rig.release(0.05);
    // The cancelled recording has to be wound up completely first, so that the second press meets
    // a lifecycle that is not busy.
    ASSERT_TRUE(
        rig.waitUntil([&] { return rig.model().runningTasks() == 0 && !rig.model().lifecycle().isBusy(); }));
    EXPECT_EQ(rig.model().liveGenerationCount(), 0u);
    rig.press(0.2);
    // The 2 is the second recording's generation: the cancelled press used one up as well.
    ASSERT_TRUE(
        rig.waitUntil([&] { return rig.model().lifecycle().phase() == RecordingPhase::recording(2, true); }));
    EXPECT_EQ(rig.model().state(), FlowState::locked());
    rig.release(0.3);
    rig.waitUntil([] { return true; });
    EXPECT_EQ(rig.model().state(), FlowState::locked()) << "the release does not end a locked recording";
    // This press ends the locked recording and does not begin another, so the release after it has
    // nothing to do and one paste is the total.
    rig.press(5.0);
    rig.release(5.1);
    ASSERT_TRUE(rig.drain());
    EXPECT_EQ(rig.world().pasted.size(), 1u);
}

TEST(AppModel, HistoryReinsertGoesToTheFocusedFieldOrNowhere) {
    ControllerRig rig;
    HistoryItem item;
    item.polishedText = "again";
    {
        std::lock_guard guard(rig.world().mutex);
        rig.world().hasFrontmost = false;
    }
    rig.model().pasteHistory(item);
    // A re-insert changes no state, so the end of its task is the only sign that it is done.
    ASSERT_TRUE(rig.waitUntil([&] { return rig.model().runningTasks() == 0; }));
    EXPECT_TRUE(rig.world().pasted.empty());
    {
        std::lock_guard guard(rig.world().mutex);
        rig.world().hasFrontmost = true;
    }
    rig.model().pasteHistory(item);
    ASSERT_TRUE(rig.waitUntil([&] { return rig.model().runningTasks() == 0; }));
    // The whole list is compared, which also shows that the first attempt was not kept and made up
    // for later.
    EXPECT_EQ(rig.world().pasted, (std::vector<std::string>{"again"}));
    EXPECT_EQ(rig.model().state(), FlowState::idle()) << "a re-insert shows nothing";
    EXPECT_TRUE(rig.world().sounds.empty());
}

TEST(AppModel, SettingsAreStoredOnEveryChangeAndLoginItemFailuresKeepTheSetting) {
    ControllerRig rig;
    rig.model().updateSettings([](WordloomSettings& s) { s.customInstructions = "be brief"; });
    // Reads back the stored data rather than the model's copy, to show that the change was saved
    // by the time updateSettings returned.
    EXPECT_EQ(WordloomSettings::load(rig.world().data["settings"], {"en"}).customInstructions, "be brief");

    rig.world().registerSucceeds = false;
    rig.model().setLaunchAtLogin(true);
    // The setting follows the registration: when that fails it stays off, so it does not claim a
    // login item that is not there.
    EXPECT_FALSE(rig.model().settings().launchAtLogin);
    EXPECT_EQ(rig.model().state(), FlowState::failure("ログイン時の起動を変更できませんでした。"));
    rig.world().registerSucceeds = true;
    rig.model().setLaunchAtLogin(true);
    EXPECT_TRUE(rig.model().settings().launchAtLogin);
    EXPECT_TRUE(WordloomSettings::load(rig.world().data["settings"], {"en"}).launchAtLogin);
}

TEST(AppModel, ALoginItemThatSaysWhyItFailedIsShownWithTheReason) {
    ControllerRig rig;
    rig.world().registerSucceeds = false;
    rig.world().loginItemFailureReason = "理由を述べる文。";
    rig.model().setLaunchAtLogin(true);
    // A given reason takes the place of the general message used when there is none; it is not
    // added to it.
    EXPECT_EQ(rig.model().state(), FlowState::failure("理由を述べる文。"));
}

// A save that is not kept (a full disk, a read-only folder) is said once, until a save is kept again.
TEST(AppModel, AFailedSaveIsShownOnceUntilASaveIsKeptAgain) {
    // Counts over all the states shown so far, so a repeated notice is found even if the display
    // has moved on since.
    const auto failures = [](const ControllerRig& rig, const std::string& text) {
        return std::count(rig.states().begin(), rig.states().end(), FlowState::failure(text));
    };
    // A stored item, so that the start-up load is seen to have ended.
    ControllerRig rig({}, std::vector<HistoryItem>{HistoryItem{}});
    ASSERT_TRUE(rig.waitUntil([&] { return rig.model().history().items.size() == 1; }));
    rig.world().writesKept = false;
    rig.model().updateSettings([](WordloomSettings& s) { s.customInstructions = "a"; });
    EXPECT_EQ(rig.model().state(), FlowState::failure("設定を保存できませんでした。"));
    // This save fails as well, but the count stays at 1 because no save has been kept since the
    // first notice.
    rig.model().updateSettings([](WordloomSettings& s) { s.customInstructions = "b"; });
    EXPECT_EQ(failures(rig, "設定を保存できませんでした。"), 1);
    // The save that is kept here rearms the notice, so the failure of "d" further down is told
    // again and the count becomes 2.
    rig.world().writesKept = true;
    rig.model().updateSettings([](WordloomSettings& s) { s.customInstructions = "c"; });
    // The failure's display ends, so that the next one is a change of state again.
    rig.clock().advance(std::chrono::seconds(3));
    ASSERT_TRUE(rig.waitUntil([&] { return rig.model().state() == FlowState::idle(); }));
    rig.world().writesKept = false;
    rig.model().updateSettings([](WordloomSettings& s) { s.customInstructions = "d"; });
    EXPECT_EQ(failures(rig, "設定を保存できませんでした。"), 2);

    // The history file's place is taken by a folder that cannot be replaced.
    std::filesystem::remove(rig.historyFile());
    // The file has to go first, as a folder cannot be made over it. The inner folder keeps the
    // place from being empty, so saving cannot simply put a file there. Settings saves are still
    // failing silently at this point, yet the history has its own notice and tells of its failure.
    std::filesystem::create_directories(rig.historyFile() / "taken");
    rig.model().clearHistory();
    ASSERT_TRUE(rig.waitUntil([&] { return failures(rig, "履歴を保存できませんでした。") == 1; }));
}

TEST(AppModel, StartReregistersTheLoginItemAfterAMoveOnlyWhenItWasOn) {
    for (bool launchAtLogin : {false, true}) {
        SCOPED_TRACE(launchAtLogin);
        ControllerRig rig([&](WordloomSettings& s) { s.launchAtLogin = launchAtLogin; }, std::nullopt,
                          [](World& w) { w.flags["reregisterLoginItemAfterMove"] = true; });
        // Start-up clears the flag in both cases, even with the setting off, so the
        // re-registration is considered once and not again at each launch. Both effects are there
        // when the rig's constructor returns, which is why nothing is waited for.
        EXPECT_FALSE(rig.world().flags.contains("reregisterLoginItemAfterMove"));
        EXPECT_EQ(rig.world().registrations, launchAtLogin ? 1 : 0);
    }
}

TEST(AppModel, SleepWhileIdleShowsNothingAndFirstRunShowsOnboarding) {
    ControllerRig rig;
    rig.sleep();
    ASSERT_TRUE(rig.drain());
    EXPECT_TRUE(rig.states().empty());
    EXPECT_FALSE(rig.model().showsOnboarding());

    // The rig's World has the flag set by default, so a first run is made by erasing it before the
    // model starts.
    ControllerRig first({}, std::nullopt, [](World& w) { w.flags.erase("onboardingCompleted"); });
    EXPECT_TRUE(first.model().showsOnboarding());
}

TEST(AppModel, ALanguageSwitchShowsPreparingUntilTheLatestSwitchIsReady) {
    ControllerRig rig;
    rig.model().updateSettings([](WordloomSettings& s) { s.language = RecognitionLanguage::japanese; });
    // Checked without a wait: the state changes within updateSettings itself, before the
    // preparation has run.
    EXPECT_EQ(rig.model().state(), FlowState::preparing());
    // Comes while the first switch may still be preparing. Idle is checked only when no task is
    // left, so the end of the earlier switch cannot pass for the end of the later one.
    rig.model().updateSettings([](WordloomSettings& s) { s.language = RecognitionLanguage::english; });
    ASSERT_TRUE(rig.waitUntil([&] { return rig.model().runningTasks() == 0; }));
    EXPECT_EQ(rig.model().state(), FlowState::idle());

    // When the language cannot be prepared, the state must not stay at preparing: it becomes a
    // failure that carries the reason.
    ControllerRig missing({}, std::nullopt, [](World& w) { w.assetFailure = "no model"; });
    missing.model().updateSettings([](WordloomSettings& s) { s.language = RecognitionLanguage::japanese; });
    ASSERT_TRUE(missing.waitUntil([&] { return missing.model().runningTasks() == 0; }));
    EXPECT_TRUE(missing.model().state().isFailure());
    EXPECT_NE(missing.model().state().message.find("no model"), std::string::npos);
}

TEST(AppModel, ChangingTheLanguageDuringARecordingKeepsTheRecordingsLanguage) {
    ControllerRig rig;
    rig.press(0);
    ASSERT_TRUE(rig.waitUntil([&] { return rig.model().state() == FlowState::recording(); }));
    // The switch comes between press and release, so the dictation is polished after the setting
    // has already changed.
    rig.model().updateSettings([](WordloomSettings& s) { s.language = RecognitionLanguage::japanese; });
    EXPECT_EQ(rig.model().state(), FlowState::recording()) << "no starting state over a recording";
    rig.release(1);
    ASSERT_TRUE(rig.drain());
    std::lock_guard guard(rig.world().mutex);
    ASSERT_EQ(rig.world().prompts.size(), 1u);
    // rfind with position 0 can only match at the very start, which makes this a prefix test.
    EXPECT_EQ(rig.world().prompts[0].rfind("<utterance>", 0), 0u) << "polished as English";
}
