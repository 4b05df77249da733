#include "ui/worker.h"

#include <QMutex>
#include <QWaitCondition>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/operations/operation.h"
#include "serial/boot_listener.h"

namespace skarvel {

namespace {

// An answer the GUI thread gives the worker; shared, so that either side may
// go away first.
struct PendingAnswer {
    QMutex mutex;
    QWaitCondition given;
    std::optional<bool> value;
    bool abandoned = false;  // the worker stopped waiting (cancelled)
};

constexpr int CANCEL_POLL_MS = 50;

}  // namespace

Worker::Worker(const QString& operation_name, const OperationParams& operation_params,
               QObject* parent)
    : QThread(parent), operation(operation_name), params(operation_params) {}

Worker::~Worker() {
    // Never destroy a running thread: stop the operation and wait for it
    // (a burn in progress finishes first).
    if (isRunning()) {
        cancel();
        wait();
    }
}

void Worker::log(const QString& message) {
    emit log_signal(stamped_line(message));
}

void Worker::cancel() {
    cancel_.request();
}

void Worker::confirm_with(QObject* gui, AskFn ask) {
    gui_ = gui;
    ask_ = std::move(ask);
}

bool Worker::confirm(const Plan& plan) {
    if (!gui_ || !ask_) {
        return true;
    }
    const auto answer = std::make_shared<PendingAnswer>();
    QMetaObject::invokeMethod(
        gui_.data(),
        [answer, ask = ask_, plan] {
            {
                const QMutexLocker lock(&answer->mutex);
                if (answer->abandoned) {
                    return;
                }
            }
            const bool yes = ask(plan);
            const QMutexLocker lock(&answer->mutex);
            answer->value = yes;
            answer->given.wakeAll();
        },
        Qt::QueuedConnection);
    QMutexLocker lock(&answer->mutex);
    while (!answer->value && !cancel_.requested()) {
        answer->given.wait(&answer->mutex, CANCEL_POLL_MS);
    }
    answer->abandoned = !answer->value;
    return answer->value.value_or(false);
}

void Worker::run() {
    OperationResult result;
    try {
        OperationContext context{[this](const QString& line) { log(line); }, &cancel_,
                                 [this](const Plan& plan) { return confirm(plan); }};
        context.listen_boot = listen_for_boot;
        context.progress = [this](const ProgressSnapshot& progress) {
            emit progress_signal(progress);
        };
        context.ledger = ledger;
        context.dry_run = dry_run;
        // The window's question has a box for writes that cannot be verified.
        context.confirm_covers_unverified = gui_ && ask_;
        // And it names the other boards that carry the key it would burn.
        context.confirm_covers_shared_key = gui_ && ask_;
        result = run_operation(operation, params, context);
    } catch (...) {
        // run_operation catches everything; this is the last guard of the thread.
        result = {false, QStringLiteral("unexpected failure")};
    }
    result_ = result;
    emit finished_signal(result.success, result.message);
}

}  // namespace skarvel
