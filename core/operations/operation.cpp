#include "core/operations/operation.h"

#include <exception>

#include "core/cancel_token.h"
#include "core/errors.h"

namespace skarvel {

namespace {

using Handler = OperationResult (*)(const OperationParams&, const OperationContext&);

struct Entry {
    const char* name;
    Handler handler;
};

constexpr Entry OPERATIONS[] = {
    {"generate_key", _do_generate_key},
    {"burn_key", _do_burn_key},
    {"encrypt", _do_encrypt},
    {"flash", _do_flash},
    {"flash_plain", _do_flash_plain},
    {"encrypt_flash", _do_encrypt_flash},
    {"full", _do_full},
    {"chip_info", _do_chip_info},
};

}  // namespace

QStringList operation_names() {
    QStringList names;
    for (const Entry& entry : OPERATIONS) {
        names << QString::fromLatin1(entry.name);
    }
    return names;
}

QString permission_hint(const QString& description) {
    for (const char* word : {"com", "tty", "port"}) {
        if (description.contains(QLatin1String(word), Qt::CaseInsensitive)) {
            return QStringLiteral(
                "Serial port is locked. Close Arduino Serial Monitor, PuTTY, or "
                "any other tool using that COM port, then retry.");
        }
    }
    return QStringLiteral(
        "Cannot write that path. If you selected a folder, include a filename "
        "ending in .bin (e.g. "
        "C:\\Users\\...\\Documents\\kvr_firmware_keys\\flash_encryption_key.bin). "
        "Or use Browse and pick a file name.");
}

OperationResult run_operation(const QString& name, const OperationParams& params,
                              const OperationContext& context) {
    Handler handler = nullptr;
    for (const Entry& entry : OPERATIONS) {
        if (name == QLatin1String(entry.name)) {
            handler = entry.handler;
        }
    }
    if (handler == nullptr) {
        return {false, QStringLiteral("Unknown operation: %1").arg(name)};
    }
    const LogFn log = context.log ? context.log : LogFn([](const QString&) {});
    const OperationContext checked{log, context.cancel};
    OperationResult result;
    try {
        result = handler(params, checked);
    } catch (const PermissionDenied& e) {
        log(QStringLiteral("PERMISSION DENIED: %1").arg(e.description()));
        const QString hint = permission_hint(e.description());
        log(hint);
        return {false, hint};
    } catch (const EngineError& e) {
        log(QStringLiteral("FATAL ERROR: %1").arg(e.description()));
        return {false, e.description()};
    } catch (const std::exception& e) {
        const QString description = QString::fromLocal8Bit(e.what());
        log(QStringLiteral("FATAL ERROR: %1").arg(description));
        return {false, description};
    } catch (...) {
        const QString description = QStringLiteral("unknown failure");
        log(QStringLiteral("FATAL ERROR: %1").arg(description));
        return {false, description};
    }
    if (context.cancel != nullptr && context.cancel->requested() && !result.success) {
        log(
            QStringLiteral("CANCELLED: the operation was stopped before it finished. Every step "
                           "logged above as done was done; nothing after it was started."));
        return {false, QStringLiteral("Cancelled \u2014 %1 did not finish").arg(name)};
    }
    return result;
}

}  // namespace skarvel
