#include "ui/worker.h"

#include "core/clock.h"
#include "core/operations/operation.h"

namespace skarvel {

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
    emit log_signal(QStringLiteral("[%1] %2").arg(timestamp(), message));
}

void Worker::cancel() {
    cancel_.request();
}

void Worker::run() {
    OperationResult result;
    try {
        result =
            run_operation(operation, params,
                          OperationContext{[this](const QString& line) { log(line); }, &cancel_});
    } catch (...) {
        // run_operation catches everything; this is the last guard of the thread.
        result = {false, QStringLiteral("unexpected failure")};
    }
    emit finished_signal(result.success, result.message);
}

}  // namespace skarvel
