#pragma once

// Running one named operation: what every front end (the window's worker,
// the command line) shares. The handler logs a banner, calls the engine and
// ends with one (success, message) pair.

#include <QString>
#include <QStringList>

#include "core/log_sink.h"
#include "core/operations/operation_params.h"

namespace skarvel {

class CancelToken;

struct OperationContext {
    LogFn log;                            // every line of the operation goes here
    const CancelToken* cancel = nullptr;  // raised to stop the operation
};

struct OperationResult {
    bool success = false;
    QString message;
};

// The operation names, in the order of the operation table.
QStringList operation_names();

// Looks the name up in the operation table and runs its handler. Nothing
// escapes: a permission failure ends with "PERMISSION DENIED: ..." and a
// hint, anything else unexpected with "FATAL ERROR: ...", an unknown name
// with "Unknown operation: {name}" (nothing logged). A cancelled operation
// ends as failed, and its last log line says so.
OperationResult run_operation(const QString& name, const OperationParams& params,
                              const OperationContext& context);

// The hint logged after a permission failure: a serial port when the
// description names one ("com", "tty", "port" in any case), else the path.
QString permission_hint(const QString& description);

// The handlers of the operation table.
OperationResult _do_generate_key(const OperationParams& params, const OperationContext& context);
OperationResult _do_burn_key(const OperationParams& params, const OperationContext& context);
OperationResult _do_encrypt(const OperationParams& params, const OperationContext& context);
OperationResult _do_flash(const OperationParams& params, const OperationContext& context);
OperationResult _do_flash_plain(const OperationParams& params, const OperationContext& context);
OperationResult _do_encrypt_flash(const OperationParams& params, const OperationContext& context);
OperationResult _do_full(const OperationParams& params, const OperationContext& context);
OperationResult _do_chip_info(const OperationParams& params, const OperationContext& context);

}  // namespace skarvel
