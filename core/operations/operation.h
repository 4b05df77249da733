#pragma once

// Running one named operation: what every front end (the window's worker,
// the command line) shares. The handler logs a banner, calls the engine and
// ends with one (success, message) pair.

#include <QString>
#include <QStringList>
#include <functional>
#include <initializer_list>
#include <optional>

#include "core/records/board_ledger.h"
#include "core/proof/boot_watch.h"
#include "core/log_sink.h"
#include "core/operations/operation_params.h"
#include "core/operations/plan.h"
#include "core/operations/progress.h"
#include "core/installs/install_choice.h"
#include "core/tools/board_link.h"
#include "core/tools/tool_set.h"

namespace skarvel {

class CancelToken;

// Asked once an operation's checks have passed, before a plan that burns
// eFuses runs, or one whose writes cannot be verified and that was not
// given `no_verify`; false means nothing is done.
using ConfirmFn = std::function<bool(const Plan& plan)>;

// Told what the run is doing whenever that changes (a step starts, a write
// moves on); called on the thread that runs the operation.
using ProgressFn = std::function<void(const ProgressSnapshot& progress)>;

// Who runs the operation: hints name that front end's own controls.
enum class FrontEnd { Window, CommandLine };

struct OperationContext {
    OperationContext(LogFn log_ = {}, const CancelToken* cancel_ = nullptr,
                     ConfirmFn confirm_ = {})
        : log(std::move(log_)), cancel(cancel_), confirm(std::move(confirm_)) {}

    LogFn log;                            // every line of the operation goes here
    const CancelToken* cancel = nullptr;  // raised to stop the operation
    ConfirmFn confirm;                    // absent: a burning plan runs without asking
    ProgressFn progress;                  // absent: progress is not followed
    // Only the pre-flight runs (read-only queries); its plan is logged and
    // nothing is written to the board, the key folder, the firmware folder
    // or the ledger. The result says whether the operation would go ahead.
    bool dry_run = false;
    // Reads the board's serial port for the first-boot watch; absent: the
    // boot cannot be watched (and a planned watch fails).
    BootListenFn listen_boot;
    // The confirmation can also accept writes that cannot be verified (the
    // window's has a box for it); without this they need `no_verify`.
    bool confirm_covers_unverified = false;
    // Likewise, the confirmation names the other boards that carry the key
    // file about to be burned, and accepting it shares the key; without
    // this a shared key needs `shared_key`.
    bool confirm_covers_shared_key = false;
    FrontEnd front_end = FrontEnd::Window;
    // The record of boards and operations; absent: nothing is looked up or
    // recorded. Before a burn it must take records, or nothing is burned.
    BoardLedger* ledger = nullptr;
    // Set by run_operation for the plan's run: asked once, just before the
    // first burn; a non-empty answer refuses the burn (the board's claim).
    std::function<QString()> before_first_burn;
    // Set by run_operation likewise: asked before each step that writes or
    // erases flash, before its first byte; a non-empty answer refuses the
    // step (its start could not be recorded).
    std::function<QString(const PlanStep& step)> before_write;
    // Set by run_operation likewise: the connection to the board, kept
    // across the operation's runs.
    std::shared_ptr<BoardLink> link;
};

inline constexpr char NOT_CONFIRMED[] = "Not confirmed: nothing was done.";

struct OperationResult {
    bool success = false;
    QString message;
    bool declined = false;  // the confirmation was answered no (NOT_CONFIRMED)
    // The chip the board said it is (an id such as "esp32c3"): what
    // detect_chip found, or, after a failure, the chip a tool named when it
    // refused the one selected. Empty otherwise.
    QString chip_found{};
    // After a success, the board as the run left it, in words ("flash
    // encryption ON, development mode ..."), where the run read it; empty
    // otherwise.
    QString board_after{};
    // The indexes of the plan's steps that were done, in order.
    QList<qsizetype> steps_done{};
    // The size of the board's flash, where the run asked the board.
    std::optional<qint64> flash_size{};
    // The board's MAC as the pre-flight read it; empty where it read none.
    QString board_mac{};
    // The key file this run used or made, and its SHA-256: the one place
    // that says which key a run had (the key chosen for the board, the new
    // name a key in boards was kept from). Empty for a run that reached no
    // key.
    QString key_file{};
    QString key_sha256{};
    // The first boot after the write: seen or not, where it was watched.
    std::optional<bool> boot_seen{};
    // The board's state as the run's last step read it, where that read was
    // the last thing done on the board: the record takes it rather than
    // reading the same eFuses once more.
    std::optional<EfuseState> state_at_end{};
};

// What a failed or cancelled write leaves on the board, said in its message.
inline constexpr char WRITE_INCOMPLETE[] =
    "The firmware in flash may be incomplete and will not boot until it is written again.";

// The operation names, in the order of the operation table.
QStringList operation_names();

// The name people see for an operation, as the window's buttons give it
// ("Flash Plaintext (Test)" for flash_plain); an unknown name as it is.
QString operation_title(const QString& name);

// Looks the name up in the operation table and runs it: its banner, the
// port's lock, the pre-flight plan, the confirmation of a plan that burns
// eFuses, and (only when every check passed and the answer was yes) the
// plan's steps. Nothing escapes: a permission failure ends with
// "PERMISSION DENIED: ..." and a hint, anything else unexpected with
// "FATAL ERROR: ...", an unknown name with "Unknown operation: {name}"
// (nothing logged). A cancelled operation ends as failed, and its last log
// line says so.
OperationResult run_operation(const QString& name, const OperationParams& params,
                              const OperationContext& context);

// The pre-flight: every check, the board's state where the operation uses a
// board, and the steps. Nothing is written anywhere. Read-only tool runs
// happen (the tools' version, the board's eFuses).
Plan prepare_operation(const QString& name, const OperationParams& params,
                       const OperationContext& context);

// Runs the steps of a plan whose checks passed.
OperationResult execute_plan(const Plan& plan, const OperationParams& params,
                             const OperationContext& context);

// Whether `name` is one of `names`.
bool operation_in(const QString& name, std::initializer_list<const char*> names);

// Whether an operation talks to a board (and so takes the port's lock).
bool uses_port(const QString& name);

// The device tools an operation runs (all three for a name not in the
// table).
QList<Tool> operation_tools(const QString& name);

// The one tool set that runs `tools` on the params' chip (any chip when it
// is empty or auto): the params' choice, else the best set found. Every
// front end's reads outside an operation go through it too.
ToolChoice choose_params_tools(const QList<Tool>& tools, const OperationParams& params,
                               const EngineOptions& options);

// The hint logged after a permission failure: a serial port when the
// description names one ("com", "tty", "port" in any case), else the path;
// worded for this platform, and for the front end's way of choosing a path.
QString permission_hint(const QString& description, FrontEnd front_end = FrontEnd::Window);

// The banner an operation's log starts with.
QStringList operation_banner(const QString& name, const OperationParams& params);

}  // namespace skarvel
