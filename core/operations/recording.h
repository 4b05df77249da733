#pragma once

// What a run of an operation puts in the ledger: its claim on the board
// before the first burn, a record that a write started before its first
// byte, and its record at the end. Every record goes into this station's
// record log first, then into the ledger; one the ledger cannot take waits
// in the log. Internal to core/operations/.

#include <QDateTime>
#include <optional>

#include "core/records/board_ledger.h"
#include "core/operations/operation.h"
#include "core/operations/plan.h"

namespace skarvel::recording {

struct RunRecord {
    OperationRecord operation;
    std::optional<BoardRecord> board;
};

// How a run ended, besides its result.
struct RunEnd {
    // Refused: by a check, or by the ledger's claim. It did nothing to the
    // board, so its record changes no board's state.
    bool refused = false;
    bool wrote = false;  // a write or erase of flash started
};

// The record of a finished run; `after` is the board's state read again
// after its burns, where it was.
RunRecord make_record(const QString& id, const QDateTime& started, const QString& name,
                      const OperationParams& params, const Plan& plan,
                      const OperationResult& result, const std::optional<EfuseState>& after,
                      const RunEnd& end = {});

// The SHA-256 of a file's bytes, as images are recorded; empty when it
// cannot be read.
QString file_sha256(const QString& path);

// One run's dealings with the ledger.
class RunLedger {
  public:
    RunLedger(const QString& name, const OperationParams& params, const OperationContext& context);

    bool active() const { return ledger_ != nullptr; }
    // The claim on the plan's board, taken just before its first burn;
    // empty when it is held (or there is no board to claim).
    QString claim(const Plan& plan);
    // The record that a write (or erase) of flash starts, kept before its
    // first byte; empty when it was kept (or there is no board to record),
    // else why the write must not start.
    QString write_started(const Plan& plan, const PlanStep& step);
    // Records the run (reading the board's eFuses again after burns), and
    // says in `result` if the record could not be kept anywhere.
    void finish(const Plan& plan, OperationResult* result);

  private:
    // Into the record log, then the ledger. `log_problem`: why the log did
    // not take it; the result: why the ledger did not (empty when it holds
    // it now).
    QString keep(const LedgerRecord& record, QString* log_problem);
    // Whether a board's state read now cannot be the board the ledger
    // knows by that MAC (eFuse bits cannot be unburned): a cloned MAC.
    QString other_chip(const BoardRecord& board);

    QString name_;
    const OperationParams& params_;
    const OperationContext& context_;
    BoardLedger* ledger_;
    QString id_;
    QDateTime started_;
    QString log_;
    bool claim_refused_ = false;
    bool wrote_ = false;
};

}  // namespace skarvel::recording
