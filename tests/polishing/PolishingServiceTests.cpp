// The polishing service's own rules, with a model whose sessions record how they are used: which
// prepared session a call reuses, the floor of the time limit, and the one-shot gate.

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include <QPromise>

#include "polishing/PolishingTestSupport.h"
#include "refinement/OutcomeGate.h"
#include "refinement/PromptBuilder.h"

namespace quillet::test {
namespace {

using platform::LanguageModelResponse;
using platform::LanguageModelSession;
using namespace std::chrono_literals;

// Sessions answer "session N" (N counts from 1 in order of creation) at once, or never, until their
// request is cancelled.
class RecordingModel final : public platform::LanguageModel {
public:
    // What has happened to one session. The flags are set and not cleared again, so a test can
    // read them after the event.
    struct SessionRecord {
        std::string instructions;
        bool prewarmed = false;
        bool asked = false;
        bool cancelled = false;
    };

    // With `answers` false a request stays pending until its stop token fires, which leaves the
    // time limit or the end of the service as the only way out.
    explicit RecordingModel(bool answers = true)
        : m_answers(answers) {}

    std::shared_ptr<LanguageModelSession> makeSession(std::string instructions) override {
        std::lock_guard guard(m_mutex);
        m_sessions.push_back({std::move(instructions)});
        // The size after the push is the new session's number, so the first one is 1 and its
        // record is at index 0.
        return std::make_shared<Session>(this, m_sessions.size());
    }

    std::vector<SessionRecord> sessions() const {
        std::lock_guard guard(m_mutex);
        return m_sessions;
    }

    // Wait until session `number` (from 1) has been asked for an answer, or until its request has been
    // cancelled; false after `bound`.
    bool waitUntilAsked(size_t number, std::chrono::milliseconds bound) const {
        // The size is checked first because the session may not exist yet when the wait begins.
        return waitUntil(bound, [&] { return m_sessions.size() >= number && m_sessions[number - 1].asked; });
    }
    bool waitUntilCancelled(size_t number, std::chrono::milliseconds bound) const {
        return waitUntil(bound,
                         [&] { return m_sessions.size() >= number && m_sessions[number - 1].cancelled; });
    }

private:
    template <typename Predicate> bool waitUntil(std::chrono::milliseconds bound, Predicate done) const {
        std::unique_lock lock(m_mutex);
        // The predicate runs with the mutex held, and the wait releases it in between so that
        // sessions can update their records.
        return m_changed.wait_for(lock, bound, done);
    }

    // Refers to its record by number, not by reference, because the vector may move its elements
    // when another session is made. The model is held by a plain pointer and has to outlive its
    // sessions.
    class Session final : public LanguageModelSession {
    public:
        Session(RecordingModel* model, size_t number)
            : m_model(model)
            , m_number(number) {}

        void prewarm() override {
            std::lock_guard guard(m_model->m_mutex);
            m_model->m_sessions[m_number - 1].prewarmed = true;
        }

        QFuture<LanguageModelResponse> respond(std::string, std::stop_token stop) override {
            {
                std::lock_guard guard(m_model->m_mutex);
                m_model->m_sessions[m_number - 1].asked = true;
            }
            // Notified after the lock is released, so a woken waiter does not run straight into a
            // mutex that is still held.
            m_model->m_changed.notify_all();
            if (m_model->m_answers) {
                return QtFuture::makeReadyFuture(
                    LanguageModelResponse::answer("session " + std::to_string(m_number)));
            }
            auto pending = std::make_shared<Pending>();
            pending->promise.start();
            QFuture<LanguageModelResponse> future = pending->promise.future();
            RecordingModel* model = m_model;
            const size_t number = m_number;
            // If stop was already requested, the callback runs right here on this thread, so the
            // mutex must not be held: the callback locks it itself. It captures a plain pointer
            // because a shared one, stored inside the object it points to, would keep that object
            // alive for good.
            pending->onStop.emplace(stop, [pending = pending.get(), model, number] {
                {
                    std::lock_guard guard(model->m_mutex);
                    // The record is updated before the promise finishes, so whoever sees the
                    // failed answer also finds the session marked as cancelled.
                    model->m_sessions[number - 1].cancelled = true;
                }
                model->m_changed.notify_all();
                pending->promise.addResult(LanguageModelResponse::failure("cancelled"));
                pending->promise.finish();
            });
            std::lock_guard guard(m_model->m_mutex);
            // Keeps the promise and its stop callback alive once this function has returned;
            // dropping them would unregister the callback and leave nothing to finish the request.
            m_model->m_pending.push_back(pending);
            return future;
        }

    private:
        RecordingModel* m_model;
        size_t m_number;
    };

    // The members are destroyed in reverse order, so the callback goes first. Its destructor waits
    // for a run in progress on another thread, which means the promise is still there while the
    // callback uses it.
    struct Pending {
        QPromise<LanguageModelResponse> promise;
        std::optional<std::stop_callback<std::function<void()>>> onStop;
    };

    const bool m_answers;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;       // a session was asked or its request cancelled
    std::vector<SessionRecord> m_sessions;           // guarded by m_mutex
    // Declared last and so destroyed first: a callback still running is waited for while the
    // mutex, the condition variable and the records it uses exist.
    std::vector<std::shared_ptr<Pending>> m_pending; // guarded by m_mutex; kept for the model's life
};

// One step of a scenario against a fresh service.
struct Prepare {
    // The generation and the instructions together form the key under which a prepared session can
    // be found again.
    std::uint64_t generation;
    const char* instructions;
};
struct Discard {
    std::uint64_t generation;
};
struct Polish {
    std::uint64_t generation;
    const char* instructions;
    // A number above those of the sessions made so far means that this call must create a new one.
    int expectedSession; // the session whose answer comes back
};
using Step = std::variant<Prepare, Discard, Polish>;

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    // Compared as a whole, so a session made without need fails the scenario even when the answers
    // are right.
    std::vector<const char*> sessionInstructions; // of every session made, in order
};

// A different generation leaves the prepared session alone, while different instructions under the
// same generation drop it. In otherInstructionsClearIt, "A" is prepared as session 1, the call
// with "B" clears it and gets session 2, and the next call with "A" needs session 3. In
// newPrepareReplacesTheOldOne, preparing "B" as session 2 displaces session 1; the call for
// generation 5 then makes session 3 and leaves session 2 for generation 6.
const Scenario scenarios[] = {
    {"preparedSessionServesOneCall", {Prepare{5, "A"}, Polish{5, "A", 1}, Polish{5, "A", 2}}, {"A", "A"}},
    {"otherGenerationLeavesItPrepared", {Prepare{5, "A"}, Polish{6, "A", 2}, Polish{5, "A", 1}}, {"A", "A"}},
    {"otherInstructionsClearIt", {Prepare{5, "A"}, Polish{5, "B", 2}, Polish{5, "A", 3}}, {"A", "B", "A"}},
    {"discardOfOtherGenerationDoesNothing", {Prepare{5, "A"}, Discard{4}, Polish{5, "A", 1}}, {"A"}},
    {"discardOfItsGenerationClearsIt", {Prepare{5, "A"}, Discard{5}, Polish{5, "A", 2}}, {"A", "A"}},
    {"newPrepareReplacesTheOldOne",
     {Prepare{5, "A"}, Prepare{6, "B"}, Polish{5, "A", 3}, Polish{6, "B", 2}},
     {"A", "B", "A"}},
};

TEST(PolishingServiceTest, ReusesThePreparedSessionOnlyForEqualGenerationAndInstructions) {
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // A new model and service for each scenario, so the numbering starts at 1 and nothing
        // prepared is carried over.
        auto model = std::make_shared<RecordingModel>();
        PolishingService service(model, baseInstructionsFor);
        for (const Step& step : scenario.steps) {
            if (const auto* prepare = std::get_if<Prepare>(&step)) {
                // The task is run to its end before the next step, so the steps take effect in the
                // order in which they are listed.
                ASSERT_TRUE(runTask(service.prepare(prepare->instructions, prepare->generation)));
            } else if (const auto* discard = std::get_if<Discard>(&step)) {
                ASSERT_TRUE(runTask(service.discardPrepared(discard->generation)));
            } else {
                const auto& polish = std::get<Polish>(step);
                const TimedOutcome result =
                    polishNow(service, "text", 5, polish.generation, polish.instructions);
                EXPECT_EQ(result.outcome,
                          PolishingOutcome::polished("session " + std::to_string(polish.expectedSession)))
                    << "polish(" << polish.generation << ", " << polish.instructions
                    << "): " << kindName(result.outcome);
            }
        }
        std::vector<std::string> made;
        for (const auto& session : model->sessions()) {
            made.push_back(session.instructions);
        }
        EXPECT_EQ(made, std::vector<std::string>(scenario.sessionInstructions.begin(),
                                                 scenario.sessionInstructions.end()));
    }
}

TEST(PolishingServiceTest, PrepareWarmsUpButAFreshSessionForPolishDoesNot) {
    auto model = std::make_shared<RecordingModel>();
    PolishingService service(model, baseInstructionsFor);

    ASSERT_TRUE(runTask(service.prepare("A", 1)));
    // Generation and instructions both differ from the prepared ones, so this call has to make
    // session 2, the one that must show no warm-up.
    polishNow(service, "text", 5, 2, "B");

    const auto sessions = model->sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_TRUE(sessions[0].prewarmed);
    EXPECT_FALSE(sessions[1].prewarmed);
}

TEST(PolishingServiceTest, PrewarmUsesTheLanguagesBaseInstructionsAndKeepsNothing) {
    auto model = std::make_shared<RecordingModel>();
    PolishingService service(model, baseInstructionsFor);

    ASSERT_TRUE(runTask(service.prewarm(RecognitionLanguage::english)));
    ASSERT_TRUE(runTask(service.prewarm(RecognitionLanguage::japanese)));
    // Asks with the very instructions of the first warm-up. Had that session been kept, the answer
    // would be "session 1"; session 3 shows that neither warm-up was stored.
    const TimedOutcome result = polishNow(service, "text", 5, 1, "EN-BASE");

    EXPECT_EQ(result.outcome, PolishingOutcome::polished("session 3")) << "a warm-up session was reused";
    const auto sessions = model->sessions();
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0].instructions, "EN-BASE");
    EXPECT_TRUE(sessions[0].prewarmed);
    EXPECT_EQ(sessions[1].instructions, "JA-BASE");
    EXPECT_TRUE(sessions[1].prewarmed);
}

TEST(PolishingServiceTest, DefaultWarmUpsEvaluateThePromptBuildersBaseTexts) {
    auto model = std::make_shared<RecordingModel>();
    // Without the second argument the service falls back on its own source of base instructions,
    // the one the other tests replace.
    PolishingService service(model);
    ASSERT_TRUE(runTask(service.prewarm(RecognitionLanguage::japanese)));
    ASSERT_TRUE(runTask(service.prewarm(RecognitionLanguage::english)));
    const auto sessions = model->sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].instructions, quillet::PromptBuilder::baseInstruction);
    EXPECT_EQ(sessions[1].instructions, quillet::PromptBuilder::englishBaseInstruction);
}

TEST(PolishingServiceTest, TimeLimitHasAFloorOfAQuarterSecond) {
    // Zero, a negative value and one just under the floor must all be raised to 0.25 s. NaN is
    // listed because each ordered comparison with it is false, so a floor built on a comparison
    // can let it through, depending on how it is written.
    const double timeouts[] = {0.0, -3.0, 0.1, std::numeric_limits<double>::quiet_NaN()};
    for (const double timeout : timeouts) {
        SCOPED_TRACE(timeout);
        auto model = std::make_shared<RecordingModel>(/*answers=*/false);
        PolishingService service(model, baseInstructionsFor);

        const TimedOutcome result = polishNow(service, "text", timeout);

        EXPECT_EQ(result.outcome, PolishingOutcome::timedOut()) << kindName(result.outcome);
        // The lower bound is the floor itself. The upper one is wide so that a busy machine does
        // not fail the test, yet it still catches a limit that was not applied.
        EXPECT_GE(result.elapsed, 250ms);
        EXPECT_LT(result.elapsed, 2000ms) << "waited far past the floor";
        // The outcome is delivered first and the request cancelled right after, on another thread.
        EXPECT_TRUE(model->waitUntilCancelled(1, 5000ms)) << "the request was not cancelled at the limit";
        const auto sessions = model->sessions();
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_TRUE(sessions[0].cancelled) << "the request was not cancelled at the limit";
    }
}

// The service owns the thread its calls wait on: going away, it ends the calls still waiting (as at
// their limit) and cuts short the timers of calls that were answered, rather than leaving them to a
// thread that stops.
TEST(PolishingServiceTest, DestroyingTheServiceEndsTheCallsInFlight) {
    auto model = std::make_shared<RecordingModel>(/*answers=*/false);
    auto service = std::make_unique<PolishingService>(model, baseInstructionsFor);
    // The task is kept in a variable because it is awaited only after the service is gone. The
    // model does not answer and the limit is 60 s, so neither can end the call within this test.
    QCoro::Task<PolishingOutcome> call =
        service->polish("text", "INSTR", RecognitionLanguage::japanese, 1, /*timeout=*/60.0);
    // The call resumes on this thread after taking the prepared session; a later job of the executor
    // finishes after that resumption was queued here.
    ASSERT_TRUE(runTask(service->discardPrepared(0)));
    // Makes sure that the request is really in flight. If the service were destroyed earlier, the
    // test could pass without covering a waiting call.
    ASSERT_TRUE(model->waitUntilAsked(1, 10000ms)) << "the request never reached the model";

    service.reset();

    // The bound of 10 s is well below the limit of 60 s, so an outcome in time can only be due to
    // the destruction of the service.
    const std::optional<PolishingOutcome> outcome = runTask(std::move(call), 10000ms);
    ASSERT_TRUE(outcome.has_value()) << "the call was left waiting for its 60 s limit";
    EXPECT_EQ(*outcome, PolishingOutcome::timedOut()) << kindName(*outcome);
    EXPECT_TRUE(model->waitUntilCancelled(1, 5000ms)) << "the request was not cancelled";
}

TEST(OutcomeGateTest, DeliversOnlyTheFirstOutcome) {
    OutcomeGate gate;
    // The future is taken before the first resolve, in the order a caller would use: wait first,
    // then be answered.
    QFuture<PolishingOutcome> outcome = gate.suspendCaller();

    gate.resolve(PolishingOutcome::polished("first"));
    gate.resolve(PolishingOutcome::timedOut());
    gate.resolve(PolishingOutcome::unavailable("third"));

    ASSERT_TRUE(outcome.isFinished());
    // One result means that the later outcomes were dropped, not queued behind the first.
    EXPECT_EQ(outcome.resultCount(), 1);
    EXPECT_EQ(outcome.result(), PolishingOutcome::polished("first"));
}

TEST(OutcomeGateTest, RacingResolutionsDeliverExactlyOne) {
    // A single round would seldom hit the moment in which both threads resolve at once, so the
    // race is repeated with a new gate each time.
    for (int round = 0; round < 200; ++round) {
        OutcomeGate gate;
        QFuture<PolishingOutcome> outcome = gate.suspendCaller();
        // Both threads spin on this flag, so they start together; otherwise the first could be
        // done before the second exists.
        std::atomic<bool> go{false};
        std::thread answer([&] {
            while (!go) {
            }
            gate.resolve(PolishingOutcome::polished("answer"));
        });
        std::thread timer([&] {
            while (!go) {
            }
            gate.resolve(PolishingOutcome::timedOut());
        });
        go = true;
        // Both joins come before the check, so the losing resolve has also had its chance to add a
        // second result. Either winner is right, as the order is up to the scheduler.
        answer.join();
        timer.join();
        ASSERT_EQ(outcome.resultCount(), 1);
        const PolishingOutcome delivered = outcome.result();
        EXPECT_TRUE(delivered == PolishingOutcome::polished("answer") ||
                    delivered == PolishingOutcome::timedOut());
    }
}

TEST(OutcomeGateTest, AGateDroppedUnresolvedStillEndsItsCaller) {
    // Declared outside the block so that it outlives the gate. Leaving the block destroys the gate
    // unresolved, and that has to finish the future as timed out; otherwise the caller would wait
    // forever.
    QFuture<PolishingOutcome> outcome;
    {
        OutcomeGate gate;
        outcome = gate.suspendCaller();
    }
    ASSERT_TRUE(outcome.isFinished());
    ASSERT_EQ(outcome.resultCount(), 1);
    EXPECT_EQ(outcome.result(), PolishingOutcome::timedOut());
}

} // namespace
} // namespace quillet::test
