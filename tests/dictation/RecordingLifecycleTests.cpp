/*
 * Checks which command each request to the recording lifecycle returns, which reports it accepts,
 * and the phase that follows. Every accepted start from idle gets a new generation number, and
 * reports such as didStart, complete and fail carry that number so that one from an earlier
 * recording can be refused. The table brings a lifecycle into a phase through its public
 * operations, applies one operation, and compares result and phase. Two longer tests follow the
 * numbering and late reports across several recordings.
 */
#include <gtest/gtest.h>

#include <functional>

#include "dictation/RecordingLifecycle.h"

namespace {

using quillet::RecordingCommand;
using quillet::RecordingLifecycle;
using quillet::RecordingPhase;

// Brings a lifecycle into a phase with the given current generation (3 unless stated), by the
// lifecycle's own operations, so the rows never poke at private state.
RecordingLifecycle lifecycleIn(const RecordingPhase& phase) {
    RecordingLifecycle l;
    // An idle phase carries no generation, so 3 is used for it.
    const uint64_t g = phase.generation().value_or(3);
    // Each start and cancel pair uses up one number. For g = 3 the loop spends 1 and 2, and the
    // next start below gets 3.
    for (uint64_t i = 1; i < g; ++i) {
        l.requestStart(false);
        l.requestCancel();
    }
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            // One more pair spends g itself and ends in idle, so the next start gets g + 1, which
            // is 4 in the table.
            if constexpr (std::is_same_v<P, RecordingPhase::Idle>) {
                l.requestStart(false);
                l.requestCancel();
            } else if constexpr (std::is_same_v<P, RecordingPhase::Starting>) {
                l.requestStart(p.locked);
            } else if constexpr (std::is_same_v<P, RecordingPhase::Recording>) {
                // The locked flag is set by the start request; didStart only confirms the
                // generation and keeps the flag.
                l.requestStart(p.locked);
                l.didStart(g);
            } else {
                // A finish is accepted while still starting, so no didStart is needed on the way
                // to finalizing.
                l.requestStart(false);
                l.requestFinish();
            }
        },
        phase.value);
    // Confirms that the steps above really reached the wanted phase, since a row would otherwise
    // test a different transition from the one it names.
    EXPECT_EQ(l.phase(), phase);
    return l;
}

using Result = std::variant<std::optional<RecordingCommand>, bool>;

// One step of the lifecycle: the phase before it, the operation, what it returns and the phase
// after it.
struct Row {
    const char* name;
    RecordingPhase before;
    std::function<Result(RecordingLifecycle&)> operation;
    // Requests return an optional command and reports return a bool. The comparison also covers
    // which of the two is held, so an absent command does not equal false.
    Result result;
    RecordingPhase after;
};

// Test names in CTest show the row's name instead of its bytes.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// Takes the arguments when the table is built and returns a function that makes the call later, on
// the lifecycle of the running test.
const auto requestStart = [](bool locked) {
    return [locked](RecordingLifecycle& l) -> Result { return l.requestStart(locked); };
};
const auto didStart = [](uint64_t g) {
    return [g](RecordingLifecycle& l) -> Result { return l.didStart(g); };
};
const auto complete = [](uint64_t g) {
    return [g](RecordingLifecycle& l) -> Result { return l.complete(g); };
};
const auto fail = [](uint64_t g) { return [g](RecordingLifecycle& l) -> Result { return l.fail(g); }; };
// Finish and cancel take no arguments, so these are the operations themselves and rows name them
// without a call.
const auto requestFinish = [](RecordingLifecycle& l) -> Result { return l.requestFinish(); };
const auto requestCancel = [](RecordingLifecycle& l) -> Result { return l.requestCancel(); };
// The result of a request that issues no command, whether it is ignored or only marks a running
// recording as locked.
const std::optional<RecordingCommand> none;

const auto idle = RecordingPhase::idle();
// These three are called in the rows with a generation, and the first two also with the locked
// flag, as in starting(3, true).
const auto starting = RecordingPhase::starting;
const auto recording = RecordingPhase::recording;
const auto finalizing = RecordingPhase::finalizing;

class LifecycleTransitions : public ::testing::TestWithParam<Row> {};

TEST_P(LifecycleTransitions, FollowTheTable) {
    const Row& row = GetParam();
    RecordingLifecycle l = lifecycleIn(row.before);
    // Runs the operation, so it must come before the checks of the phase it leaves.
    EXPECT_EQ(row.operation(l), row.result);
    EXPECT_EQ(l.phase(), row.after);
    // Busy means every phase except idle, finalizing included.
    EXPECT_EQ(l.isBusy(), !(row.after == idle));
}

// In every row the lifecycle has handed out generation 3 already, so a new start is generation 4.
const Row kRows[] = {
    {"start_from_idle", idle, requestStart(false), RecordingCommand::start(4, false), starting(4, false)},
    {"locked_start_from_idle", idle, requestStart(true), RecordingCommand::start(4, true), starting(4, true)},
    {"locked_start_marks_starting_locked", starting(3, false), requestStart(true), none, starting(3, true)},
    {"locked_start_marks_recording_locked", recording(3, false), requestStart(true), none,
     recording(3, true)},
    {"locked_start_keeps_locked_recording", recording(3, true), requestStart(true), none, recording(3, true)},
    {"plain_start_while_starting", starting(3, true), requestStart(false), none, starting(3, true)},
    {"plain_start_while_recording", recording(3, false), requestStart(false), none, recording(3, false)},
    {"start_while_finalizing", finalizing(3), requestStart(true), none, finalizing(3)},
    {"did_start_own_generation", starting(3, true), didStart(3), true, recording(3, true)},
    {"did_start_other_generation", starting(3, false), didStart(2), false, starting(3, false)},
    {"did_start_while_recording", recording(3, false), didStart(3), false, recording(3, false)},
    {"did_start_while_idle", idle, didStart(3), false, idle},
    {"finish_while_starting", starting(3, false), requestFinish, RecordingCommand::finish(3), finalizing(3)},
    {"finish_while_recording", recording(3, true), requestFinish, RecordingCommand::finish(3), finalizing(3)},
    {"finish_while_finalizing", finalizing(3), requestFinish, none, finalizing(3)},
    {"finish_while_idle", idle, requestFinish, none, idle},
    {"cancel_while_starting", starting(3, false), requestCancel, RecordingCommand::cancel(3), idle},
    {"cancel_while_recording", recording(3, true), requestCancel, RecordingCommand::cancel(3), idle},
    {"cancel_while_finalizing", finalizing(3), requestCancel, RecordingCommand::cancel(3), idle},
    {"cancel_while_idle", idle, requestCancel, none, idle},
    {"complete_own_generation", finalizing(3), complete(3), true, idle},
    {"complete_other_generation", finalizing(3), complete(2), false, finalizing(3)},
    {"complete_while_recording", recording(3, false), complete(3), false, recording(3, false)},
    {"fail_while_starting", starting(3, false), fail(3), true, idle},
    {"fail_while_recording", recording(3, false), fail(3), true, idle},
    {"fail_while_finalizing", finalizing(3), fail(3), true, idle},
    {"fail_other_generation", recording(3, false), fail(2), false, recording(3, false)},
    {"fail_while_idle", idle, fail(3), false, idle},
};

// Names each test after its row, so two rows must not share a name.
INSTANTIATE_TEST_SUITE_P(Table, LifecycleTransitions, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordingLifecycle, GenerationsStartAtOneAndAreNeverReused) {
    RecordingLifecycle l;
    EXPECT_EQ(l.requestStart(false), RecordingCommand::start(1, false));
    // A second start while one is under way returns no command and spends no number: after the
    // cancel, the next start gets 2.
    EXPECT_EQ(l.requestStart(false), std::nullopt);
    EXPECT_EQ(l.requestCancel(), RecordingCommand::cancel(1));
    EXPECT_EQ(l.requestStart(false), RecordingCommand::start(2, false));
    // A failure returns to idle just as a cancel does, and the number 2 is not given out again.
    EXPECT_TRUE(l.fail(2));
    EXPECT_EQ(l.requestStart(false), RecordingCommand::start(3, false));
    EXPECT_TRUE(l.didStart(3));
    l.requestFinish();
    EXPECT_TRUE(l.complete(3));
    EXPECT_EQ(l.requestStart(false), RecordingCommand::start(4, false));
    // With generation 4 just handed out this reads 4, not 5.
    EXPECT_EQ(l.nextGeneration(), 4u);
}

// Only the current generation may change the phase, so reports for 1 are refused both in idle and
// after 2 has started.
TEST(RecordingLifecycle, LateStepsOfAnAbandonedGenerationAreRefused) {
    RecordingLifecycle l;
    l.requestStart(false);       // 1
    l.requestFinish();           // finalizing(1)
    l.requestCancel();           // quick tap during finalization abandons it
    EXPECT_FALSE(l.complete(1)); // the finalization must not show its result
    l.requestStart(false);       // 2
    EXPECT_FALSE(l.didStart(1)); // a late start of 1 must stop on its own
    EXPECT_FALSE(l.fail(1));     // and must not tear down 2
    // The two refused reports left generation 2 as it was, still starting.
    EXPECT_EQ(l.phase(), RecordingPhase::starting(2, false));
}

} // namespace
