#pragma once

// The concurrency vocabulary of the application, over Qt and QCoro:
//
//  - A main-thread task is a QCoro::Task<> started from the main thread. It runs until its first
//    co_await on the spot and resumes on the main thread after each one. Dropping the Task object does
//    not stop it: the coroutine runs to its end and frees itself (fire-and-forget).
//  - A detached background task is runDetached(f): f runs on Qt's global thread pool and the awaiting
//    coroutine resumes on its own thread (the main thread for main-thread tasks) once f returns.
//  - A serial executor runs jobs one at a time, in the order they were submitted, on one thread of its
//    own. Awaiting a job resumes the awaiting coroutine on its own thread.
//  - Cancellation is cooperative: an operation that can be cancelled takes a std::stop_token and checks
//    it after each wait; a cancelled operation is a normal outcome, not an error.
//
// Three GCC 12 coroutine faults shape the code (all seen as use-after-free under AddressSanitizer);
// this is the one place that describes them, the code elsewhere only follows the rules:
//  - a lambda with an init-capture that moves a coroutine parameter (`[x = std::move(param)]`), written
//    inside a coroutine body, copies the object's bits without moving it, so it is destroyed twice.
//    Build such jobs in a plain function and hand them to the coroutine, as SerialExecutor::run does;
//  - a temporary passed by value to a call inside a co_await expression is destroyed twice: name the
//    value first and move it in;
//  - `co_return co_await x` destroys the awaited temporary twice: bind the value of a co_await to a
//    local before returning or assigning it.
// Long waits need threads of their own: a blocking job on the global pool of a 2-core machine starves
// every other detached task. QtConcurrent futures also run queued jobs inside waitForFinished().
//
// Never keep a reference or pointer into caller-owned state across a co_await: copy what the rest of
// the coroutine needs before the first suspension.

#include <chrono>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include <QFuture>
#include <QFutureInterface>
#include <QPromise>
#include <QRunnable>
#include <QString>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

namespace quillet {

// Runs `work` on the global thread pool. co_await the result from a coroutine.
// `work` is taken by value: the coroutine frame owns it until it has been handed to the pool.
template <typename F> auto runDetached(F work) -> QCoro::Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    QFuture<R> future = QtConcurrent::run(QThreadPool::globalInstance(), std::move(work));
    if constexpr (std::is_void_v<R>) {
        co_await future;
    } else {
        // Bound to a local first: GCC 12 destroys the temporary of `co_return co_await` twice.
        R result = co_await future;
        co_return result;
    }
}

// Runs `work` on a thread started for it alone, for a blocking call that may wait seconds (a
// microphone start, an application that does not answer, a slow clipboard owner): on the shared pool,
// with two cores, two such calls would starve every other detached job. A plain function, not a
// coroutine (see the init-capture note above); co_await the future it returns.
template <typename F> QFuture<std::invoke_result_t<F>> onThreadOfItsOwn(F work) {
    using R = std::invoke_result_t<F>;
    QPromise<R> promise;
    QFuture<R> future = promise.future();
    promise.start();
    std::thread([promise = std::move(promise), work = std::move(work)]() mutable {
        if constexpr (std::is_void_v<R>) {
            work();
        } else {
            promise.addResult(work());
        }
        promise.finish();
    }).detach();
    return future;
}

// Sleeps on a monotonic clock with a precise timer, then reports whether the wait ran to its end. The
// caller's token is checked after the wait; the sleep itself is not interrupted (QCoro timers cannot be), so
// the token only decides what the caller does next.
QCoro::Task<bool> sleepFor(std::chrono::milliseconds duration, std::stop_token stop = {});

// Jobs run one at a time, in submission order, on one dedicated thread. The executor must outlive
// the jobs submitted to it; the process-wide executors are never destroyed before exit.
class SerialExecutor {
public:
    explicit SerialExecutor(const QString& label);
    ~SerialExecutor();

    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    // Submits `work` and returns its future; jobs never overlap and start in submission order. A job
    // must not throw: its future would never finish.
    //
    // The future is fed through a promise rather than made by QtConcurrent::run: a QtConcurrent future
    // lets QFuture::waitForFinished() "steal" a queued job and run it on the waiting thread, which
    // would run two jobs of this executor at once.
    template <typename F> auto submit(F work) -> QFuture<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        QFutureInterface<R> promise;
        promise.reportStarted();
        QFuture<R> future = promise.future();
        m_pool.start(QRunnable::create([promise, work = std::move(work)]() mutable {
            if constexpr (std::is_void_v<R>) {
                work();
            } else {
                promise.reportResult(work());
            }
            promise.reportFinished();
        }));
        return future;
    }

    // Submits `work` and awaits it.
    template <typename F> auto run(F work) -> QCoro::Task<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        QFuture<R> future = submit(std::move(work));
        if constexpr (std::is_void_v<R>) {
            co_await future;
        } else {
            R result = co_await future; // see runDetached
            co_return result;
        }
    }

    // Blocks until every job submitted so far has finished. For shutdown and tests only; never call it
    // on the main thread while a job waits for the main thread.
    void waitForIdle();

    const QString& label() const { return m_label; }

private:
    QString m_label;
    QThreadPool m_pool;
};

} // namespace quillet
