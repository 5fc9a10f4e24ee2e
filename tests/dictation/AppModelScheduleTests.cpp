/*
 * Runs the controller through twelve random schedules of 250 steps, each schedule on a fresh rig,
 * and checks its invariants as it goes. A step draws one event, applies it to the rig or the
 * shared World, gives the threads a random pause, then compares phase, pastes, history and
 * entries. The stateChanged handler watches between those checks and leaves what it finds in a
 * list the step reads. Numbered transcripts tie a pasted text back to its recording, which the
 * checks for doubled and forbidden pastes rest on. A schedule ends with the failures cleared and
 * the controller brought to rest.
 */
#include <map>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ControllerRig.h"
#include "support/TestSupport.h"

using namespace quillet;
using namespace quillet::test;
using namespace std::chrono_literals;

namespace {

// The recording generation a pasted text belongs to (the number its microphone heard).
std::optional<RecordingGeneration> generationOf(const std::string& text) {
    // The number is what follows the last space: a text ending in " 12" gives 12, and a text
    // without a space gives nothing.
    const auto space = text.rfind(' ');
    if (space == std::string::npos)
        return std::nullopt;
    try {
        // std::stoull throws when no digits follow the space or the number is too large; both come
        // back as no generation.
        return std::stoull(text.substr(space + 1));
    } catch (...) {
        return std::nullopt;
    }
}

bool isStartingOrRecording(const RecordingPhase& phase) {
    return std::holds_alternative<RecordingPhase::Starting>(phase.value) ||
           std::holds_alternative<RecordingPhase::Recording>(phase.value);
}

} // namespace

// Random schedules of presses, releases, Escape, sleep, microphone loss and return, hotkey changes,
// held and released platform calls, failing facilities and passing time, from a fixed seed. After every
// step the controller's promises must hold, whatever the threads did meanwhile.
TEST(AppModelSchedule, RandomInterleavingsKeepTheInvariants) {
    std::mt19937 random(20261218);
    // Each call uses up a draw, so adding or removing one anywhere changes every later choice of
    // the run.
    const auto chance = [&](int percent) { return int(random() % 100) < percent; };
    const auto between = [&](double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random);
    };
    constexpr int kSchedules = 12;
    constexpr int kSteps = 250;
    // Summed over the schedules and checked once at the end, since a single schedule may paste
    // nothing.
    int pastesSeen = 0;

    for (int schedule = 0; schedule < kSchedules; ++schedule) {
        SCOPED_TRACE(schedule);
        ControllerRig rig(
            [](WordloomSettings& s) {
                s.polishingTimeoutSeconds = 60; // answers come from the schedule, not the time limit
                s.historyLimit = 10000;
            },
            std::nullopt, [](World& w) { w.numberTranscripts = true; });
        World& world = rig.world();
        AppModel& model = rig.model();

        // Kept for the whole schedule: a held call may be let go many steps after its recording
        // ended, and a paste must still not follow.
        std::set<RecordingGeneration> mustNotPaste;
        // Collected instead of asserted in the handler, where a fatal assertion would leave only
        // the lambda and let the schedule run on.
        std::vector<std::string> violations;
        QObject::connect(&model, &AppModel::stateChanged, [&] {
            const FlowState& state = model.state();
            // A recording's own failures end it first; a finalization's failure may show while it still
            // finalizes; none may show while another recording starts or records.
            if (state.isFailure() && isStartingOrRecording(model.lifecycle().phase()))
                violations.push_back("a failure shown over a live recording: " + state.message);
            if (state.isSuccess()) {
                // With nextGeneration() at 5, a success whose partial text ends in 4, or in no
                // number, is a violation.
                const auto g = generationOf(model.partialText());
                if (!g || *g != model.lifecycle().nextGeneration())
                    violations.push_back("a success of an old recording: " + model.partialText());
            }
        });

        // The time stamped on key events. It only grows, and it is separate from the virtual clock
        // that rig.clock() advances.
        double t = 0;
        bool down = false;
        bool microphoneLost = false;
        HotkeyChoice hotkey = HotkeyChoice::rightControl;
        Gate* gates[] = {&world.microphone, &world.snapshot,  &world.prepare,
                         &world.recognizer, &world.finishing, &world.paste};

        for (int step = 0; step < kSteps; ++step) {
            const RecordingPhase before = model.lifecycle().phase();
            bool keyRelease = false;
            const int choice = int(random() % 100);
            // Out of 100 draws, 40 are keys, 3 Escape, 2 sleep, 1 a hotkey change, 2 the
            // microphone, 8 holds, 20 releases, 7 facility changes and 17 passing time. Releases
            // outnumber holds so that the schedule does not stay stuck at a held call.
            if (choice < 40) {
                // A quarter of the gaps are short, up to 0.14, and the others start at 0.16. The
                // gap is a hold's length when the key is down and the pause between presses when
                // it is up, so quick taps and double presses both come about.
                t += chance(25) ? between(0.02, 0.14) : between(0.16, 0.8);
                if (down) {
                    rig.release(t);
                    keyRelease = true;
                } else {
                    rig.press(t);
                }
                down = !down;
            } else if (choice < 43) {
                rig.escape(t += 0.01);
            } else if (choice < 45) {
                rig.sleep();
            } else if (choice < 46) {
                hotkey = hotkey == HotkeyChoice::rightControl ? HotkeyChoice::leftControl
                                                              : HotkeyChoice::rightControl;
                model.updateSettings([hotkey](WordloomSettings& s) { s.hotkey = hotkey; });
                model.applyHotkeyChange();
                // The test forgets the held key, so the next key event it sends is a press and not
                // a release belonging to the old choice.
                down = false;
            } else if (choice < 48) {
                if (!microphoneLost) {
                    rig.loseMicrophone();
                } else {
                    // The observers are copied under the lock and called after it is let go, so
                    // one that needs world.mutex or changes the observer map does not collide with
                    // this loop.
                    std::vector<std::function<void()>> observers;
                    {
                        std::lock_guard guard(world.mutex);
                        world.microphoneUsable = true;
                        for (auto& [id, observer] : world.configurationObservers)
                            observers.push_back(observer);
                    }
                    for (auto& observer : observers)
                        observer();
                }
                microphoneLost = !microphoneLost;
            } else if (choice < 56) {
                const int which = int(random() % 7);
                // The gates have indexes 0 to 5; 6 stands for the model's answers, which are held
                // by a flag instead of a gate.
                if (which == 6) {
                    std::lock_guard guard(world.mutex);
                    world.holdAnswers = true;
                } else {
                    gates[which]->hold();
                }
            } else if (choice < 76) {
                const int which = int(random() % 7);
                if (which == 6) {
                    {
                        std::lock_guard guard(world.mutex);
                        // Cleared before the held answers are given, so that a request arriving in
                        // between is not held again.
                        world.holdAnswers = false;
                    }
                    rig.answerHeld(chance(30) ? std::optional<std::string>("model down") : std::nullopt);
                } else {
                    gates[which]->release();
                }
            } else if (choice < 83) {
                // Only a quarter of these draws break something; the others set the chosen
                // facility working again, so failures come and go within a schedule.
                const bool on = chance(25);
                std::lock_guard guard(world.mutex);
                switch (random() % 6) {
                case 0:
                    world.microphoneStartFailure =
                        on ? std::optional<std::string>("start failed") : std::nullopt;
                    break;
                case 1:
                    world.recognizerFailure =
                        on ? std::optional<std::string>("recognizer broken") : std::nullopt;
                    break;
                case 2:
                    world.transcriptFailure =
                        on ? std::optional<std::string>("transcript broken") : std::nullopt;
                    break;
                case 3:
                    world.modelFailure = on ? std::optional<std::string>("model down") : std::nullopt;
                    break;
                case 4:
                    // Here and in the next case true means working, so the draw is inverted.
                    world.trusted = !on;
                    break;
                case 5:
                    world.hasFrontmost = !on;
                    break;
                }
            } else {
                rig.clock().advance(std::chrono::milliseconds(int(between(0, 1500))));
            }
            // A random pause: sometimes the threads finish their part before the next event, sometimes not.
            for (int spin = int(random() % 10); spin > 0; --spin)
                quillet::test::processEventsFor(std::chrono::milliseconds(1));
            QCoreApplication::processEvents();

            // A recording that ended before its finalization began never pastes.
            const RecordingPhase after = model.lifecycle().phase();
            // A step without a key release that moves from generation 5 to none or to 6 puts 5 in
            // the set. Release steps are left out because a release may finish its recording
            // properly. The phase taken before the step has a generation here, as it was starting
            // or recording.
            if (!keyRelease && isStartingOrRecording(before) && after.generation() != before.generation())
                mustNotPaste.insert(*before.generation());

            std::map<RecordingGeneration, int> pastes;
            std::vector<std::string> pasted;
            {
                // Copied under the lock, so the checks below all see the same list while other
                // threads may still paste.
                std::lock_guard guard(world.mutex);
                pasted = world.pasted;
            }
            for (const std::string& text : pasted) {
                const auto g = generationOf(text);
                ASSERT_TRUE(g) << text;
                // Counted anew from the full list at each step, so a second paste is caught
                // however long after the first it comes.
                ASSERT_LE(++pastes[*g], 1) << "two pastes of recording " << *g << " at step " << step;
                ASSERT_FALSE(mustNotPaste.contains(*g)) << "recording " << *g << " pasted after its end";
            }
            // Checked in one direction only: a paste may be there before its history item, but an
            // item may not be there without its paste.
            ASSERT_LE(model.history().items.size(), pasted.size());
            for (const HistoryItem& item : model.history().items)
                ASSERT_NE(std::find(pasted.begin(), pasted.end(), item.polishedText), pasted.end())
                    << "a history item without a paste: " << item.polishedText;
            // An idle lifecycle is not enough: a cancelled dictation's task may still wait at a
            // gate and keep its entries until it ends.
            if (!model.lifecycle().isBusy() && model.runningTasks() == 0) {
                ASSERT_EQ(model.liveGenerationCount(), 0u) << "entries left at step " << step;
            }
            ASSERT_TRUE(violations.empty()) << violations.front();
        }

        // The last event: let go of everything; the controller comes to rest, idle.
        {
            std::lock_guard guard(world.mutex);
            world.microphoneUsable = true;
            world.microphoneStartFailure.reset();
            world.recognizerFailure.reset();
            world.transcriptFailure.reset();
            world.modelFailure.reset();
            world.trusted = true;
            world.hasFrontmost = true;
        }
        // Half a second is longer than the short gaps above, so this last release ends a hold and
        // not a quick tap.
        if (down)
            rig.release(t += 0.5);
        // Lets the queued key events arrive before the phase is read below.
        rig.waitUntil([] { return true; });
        QCoreApplication::processEvents();
        // A locked recording, or one whose release the key tracking no longer counts after a sleep or a
        // hotkey change, runs until the user ends it: end it the way a sleep would.
        if (isStartingOrRecording(model.lifecycle().phase()))
            model.resetAfterSystemInterruption();
        ASSERT_TRUE(rig.drain()) << "not at rest after the schedule: " << rig.describe();
        EXPECT_EQ(model.state(), FlowState::idle());
        EXPECT_EQ(model.liveGenerationCount(), 0u);
        pastesSeen += int(world.pasted.size());
    }
    RecordProperty("pastes", pastesSeen);
    // Without any paste, the checks on pasted texts would pass while testing nothing.
    EXPECT_GT(pastesSeen, 0) << "the schedules never reached a paste";
}
