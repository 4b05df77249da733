#include "core/operations/operation.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <exception>
#include <memory>

#include "core/cancel_token.h"
#include "core/chip_profiles.h"
#include "core/errors.h"
#include "core/board/key_files.h"
#include "core/operations/board_chip.h"
#include "core/operations/preflight.h"
#include "core/operations/recording.h"
#include "core/operations/validation.h"
#include "core/tools/port_lock.h"

namespace skarvel {

namespace {

// The device tools an operation runs: one set must hold them all.
enum Needs : unsigned { NONE = 0, ESPTOOL = 1, ESPEFUSE = 2, ESPSECURE = 4, ALL = 7 };

struct Entry {
    const char* name;
    bool uses_port;
    const char* title;  // as the window's buttons name it
    unsigned tools;
};

// An operation on a board reads its eFuses (espefuse) and may read its
// flash back against a key (espsecure); Read Chip Info reads the chip and
// its eFuses, and only asking which chip it is needs esptool alone.
constexpr Entry OPERATIONS[] = {
    {"generate_key", false, "Generate Key", NONE},  // Skarvel makes the key itself
    {"burn_key", true, "Burn Key to Efuse", ALL},
    {"encrypt", false, "Encrypt Binaries", ESPSECURE},
    {"flash", true, "Flash Encrypted", ALL},
    {"flash_plain", true, "Flash Plaintext (Test)", ALL},
    {"encrypt_flash", true, "Flash & Encrypt", ALL},
    {"full", true, "Full Process", ALL},
    {"release", true, "Release Mode", ALL},
    {"chip_info", true, "Read Chip Info", ESPTOOL | ESPEFUSE},
    {"detect_chip", true, "Detect", ESPTOOL},
    {"erase_flash", true, "Erase Flash", ALL},
};

// The pointer leads into the constant table, so it stays valid for the whole program. Null means
// an unknown name, which uses_port turns into false and operation_title into the name itself.
const Entry* find_entry(const QString& name) {
    for (const Entry& entry : OPERATIONS) {
        if (name == QLatin1String(entry.name)) {
            return &entry;
        }
    }
    return nullptr;
}

// A dry run's end: the plan in the log, and whether it would go ahead.
OperationResult dry_run_result(const Plan& plan, const OperationContext& context) {
    context.log(QString());
    context.log(QStringLiteral("DRY RUN: the plan, as it would run now:"));
    for (const QString& line : plan.describe()) {
        context.log(line);
    }
    // The question the run would ask is made from the same plan.
    if (plan.go() && (plan.burns() || plan.erases() || plan.unverified || plan.key_in_boards > 0)) {
        context.log(QStringLiteral("The question before it runs:"));
        for (const QString& line : confirmation_text(plan).split(QLatin1Char('\n'))) {
            context.log(line.isEmpty() ? line : QStringLiteral("  ") + line);
        }
    }
    // The refusal is tested before the skip, so a plan that has both is reported as refused. A
    // skip counts as success, as it does in a real run.
    if (!plan.go()) {
        return {false, QStringLiteral("Dry run: it would be refused. %1")
                           .arg(plan.refusal().join(QLatin1Char(' ')))};
    }
    if (!plan.skip.isEmpty()) {
        return {true, QStringLiteral("Dry run: it would be skipped: %1").arg(plan.skip)};
    }
    return {true, QStringLiteral("Dry run: it would go ahead with %1 step(s); nothing was written")
                      .arg(plan.steps.size())};
}

// Takes the port's lock, makes the plan and runs it; `plan` is what was
// planned (empty when the port could not be locked).
OperationResult prepare_and_execute(const QString& name, const OperationParams& params,
                                    const OperationContext& context, Plan* plan,
                                    recording::RunLedger* ledger) {
    std::optional<PortLock> lock;
    if (uses_port(name) && !params.port.isEmpty()) {
        lock.emplace(params.port,
                     QStringLiteral("%1 %2").arg(
                         QFileInfo(QCoreApplication::applicationFilePath()).fileName(), name));
        if (!lock->held()) {
            const QString message = lock->refusal(params.port);
            context.log(QStringLiteral("ERROR: %1").arg(message));
            return {false, message};
        }
    }
    if (context.progress) {
        ProgressSnapshot checking;
        checking.activity = QStringLiteral("Checking before anything is done");
        context.progress(checking);
    }
    *plan = prepare_operation(name, params, context);
    if (context.dry_run) {
        return dry_run_result(*plan, context);
    }
    if (!plan->go()) {
        return {false, plan->refusal().join(QLatin1Char(' '))};
    }
    if (!plan->skip.isEmpty()) {
        context.log(QStringLiteral("SKIPPED: %1").arg(plan->skip));
        return {true, QStringLiteral("Skipped: %1").arg(plan->skip)};
    }
    const bool unverified_unasked = plan->unverified && !params.no_verify;
    if ((plan->burns() || plan->erases() || unverified_unasked || plan->key_in_boards > 0) &&
        context.confirm && !context.confirm(*plan)) {
        // Logged by run_operation, after where the board was left.
        return {false, QString::fromLatin1(NOT_CONFIRMED), true};
    }
    OperationContext run = context;
    if (ledger->active()) {
        run.before_first_burn = [ledger, plan] { return ledger->claim(*plan); };
        run.before_write = [ledger, plan](const PlanStep& step) {
            return ledger->write_started(*plan, step);
        };
    }
    return execute_plan(*plan, params, run);
}

}  // namespace

QStringList operation_names() {
    QStringList names;
    for (const Entry& entry : OPERATIONS) {
        names << QString::fromLatin1(entry.name);
    }
    return names;
}

bool operation_in(const QString& name, std::initializer_list<const char*> names) {
    for (const char* candidate : names) {
        if (name == QLatin1String(candidate)) {
            return true;
        }
    }
    return false;
}

bool uses_port(const QString& name) {
    const Entry* entry = find_entry(name);
    return entry != nullptr && entry->uses_port;
}

QList<Tool> operation_tools(const QString& name) {
    const Entry* entry = find_entry(name);
    QList<Tool> tools;
    for (const auto& [bit, tool] : {std::pair{ESPTOOL, Tool::Esptool},
                                    std::pair{ESPEFUSE, Tool::Espefuse},
                                    std::pair{ESPSECURE, Tool::Espsecure}}) {
        if (entry == nullptr || (entry->tools & bit) != 0) {
            tools << tool;
        }
    }
    return tools;
}

ToolChoice choose_params_tools(const QList<Tool>& tools, const OperationParams& params,
                               const EngineOptions& options) {
    const QString chip = params.chip.isEmpty() || params.chip == QLatin1String(AUTO_CHIP)
                             ? QString()
                             : tool_chip_id(params.chip);
    return choose_tools(ToolChoices{params.tools, params.esptool_path, params.espefuse_path},
                        ToolNeeds{tools, chip}, options);
}

QString operation_title(const QString& name) {
    const Entry* entry = find_entry(name);
    return entry != nullptr ? QString::fromLatin1(entry->title) : name;
}

// The words are looked for anywhere in the description and in any case, so "COM3" and
// "/dev/ttyUSB0" both lead to the serial port hint. The path hint is what remains when none of
// them occurs.
QString permission_hint(const QString& description, FrontEnd front_end) {
    for (const char* word : {"com", "tty", "port"}) {
        if (description.contains(QLatin1String(word), Qt::CaseInsensitive)) {
#ifdef Q_OS_WIN
            return QStringLiteral(
                "Serial port is locked. Close Arduino Serial Monitor, PuTTY, or "
                "any other tool using that COM port, then retry.");
#else
            return QStringLiteral(
                "The serial port is busy or not open to you. Close any other program using it "
                "(Arduino Serial Monitor, screen, minicom), check that your user may open it "
                "(on Debian, Ubuntu and Fedora: a member of the dialout group), then retry.");
#endif
        }
    }
#ifdef Q_OS_WIN
    const QString example =
        QStringLiteral("C:\\Users\\...\\Documents\\kvr_firmware_keys\\flash_encryption_key.bin");
#else
    const QString example = QStringLiteral("~/Documents/Skarvel/flash_encryption_key.bin");
#endif
    return QStringLiteral("Cannot write that path. If you selected a folder, include a filename "
                          "ending in .bin (e.g. %1). %2")
        .arg(example, front_end == FrontEnd::Window
                          ? QStringLiteral("Or use Browse and pick a file name.")
                          : QStringLiteral("Or give another path with -k/--key."));
}

OperationResult run_operation(const QString& name, const OperationParams& params,
                              const OperationContext& context) {
    if (!operation_names().contains(name)) {
        return {false, QStringLiteral("Unknown operation: %1").arg(name)};
    }
    // A tool that refused because the board is another chip says so in its
    // output; the result names that chip, so that a front end can offer it.
    auto wrong_chip = std::make_shared<std::optional<WrongChip>>();
    const LogFn given = context.log;
    const LogFn log = [given, wrong_chip](const QString& line) {
        if (!*wrong_chip) {
            *wrong_chip = wrong_chip_in(line);
        }
        if (given) {
            given(line);
        }
    };
    OperationContext checked = context;
    checked.log = log;
    checked.link = BoardLink::for_port(params.port, preflight::link_baud(params));
    OperationResult result;
    Plan plan;
    recording::RunLedger ledger(name, params, checked);
    try {
        for (const QString& line : operation_banner(name, params)) {
            log(line);
        }
        result = prepare_and_execute(name, params, checked, &plan, &ledger);
    } catch (const PermissionDenied& e) {
        log(QStringLiteral("PERMISSION DENIED: %1").arg(e.description()));
        const QString hint = permission_hint(e.description(), context.front_end);
        log(hint);
        result = {false, hint};
    } catch (const EngineError& e) {
        log(QStringLiteral("FATAL ERROR: %1").arg(e.description()));
        result = {false, e.description()};
    } catch (const std::exception& e) {
        const QString description = QString::fromLocal8Bit(e.what());
        log(QStringLiteral("FATAL ERROR: %1").arg(description));
        result = {false, description};
    } catch (...) {
        const QString description = QStringLiteral("unknown failure");
        log(QStringLiteral("FATAL ERROR: %1").arg(description));
        result = {false, description};
    }
    // Said once, before the outcome's own line where it can be: the record's
    // read below may still leave the board there after a run that started it.
    bool left_said = false;
    const auto say_where_left = [&] {
        if (!left_said && checked.link && checked.link->in_bootloader()) {
            left_said = true;
            log(checked.link->left_note());
        }
    };
    say_where_left();
    if (result.declined) {
        log(result.message);
    }

    if (context.cancel != nullptr && context.cancel->requested() && !result.success &&
        !result.declined) {
        log(
            QStringLiteral("CANCELLED: the operation was stopped before it finished. Every step "
                           "logged above as done was done; nothing after it was started."));
        QString message =
            QStringLiteral("Cancelled \u2014 %1 did not finish").arg(operation_title(name));
        // What the steps before the cancel did, and what they left undone.
        if (const qsizetype done = result.message.indexOf(QLatin1String(" Done: ")); done >= 0) {
            message += QLatin1Char('.') + result.message.mid(done);
        }
        if (result.message.contains(QLatin1String(WRITE_INCOMPLETE))) {
            message += QStringLiteral(". ") + QLatin1String(WRITE_INCOMPLETE);
        }
        OperationResult cancelled{false, message, false};
        cancelled.steps_done = result.steps_done;
        result = cancelled;
    } else if (!result.success && *wrong_chip && !wrong_chip->value().found_id.isEmpty()) {
        const WrongChip& wrong = wrong_chip->value();
        result.chip_found = wrong.found_id;
        if (result.message.contains(QLatin1String("This chip is"))) {
            if (!result.message.contains(QLatin1String("as the Target Chip"))) {
                result.message += QStringLiteral(" Select %1 as the chip and run it again.")
                                      .arg(wrong.found);
            }
        } else {
            result.message += QStringLiteral(" This chip is %1, not %2: select %1 as the chip "
                                             "and run it again.")
                                  .arg(wrong.found, wrong.asked);
        }
    }
    if (plan.board) {
        result.board_mac = plan.board->mac;
    }
    // The key of this run is the one its plan took (a board's own key, the
    // new name a key in boards was kept from), where the file is there.
    if (!plan.key_file.isEmpty() && QFileInfo(plan.key_file).isFile()) {
        result.key_file = QFileInfo(plan.key_file).absoluteFilePath();
        result.key_sha256 = key_file_fingerprint(result.key_file);
    }
    // Every run that reached a board is recorded, whatever its outcome.
    if (!context.dry_run && (plan.board || !plan.checks.isEmpty())) {
        ledger.finish(plan, &result);
    }
    say_where_left();
    return result;
}

}  // namespace skarvel
