#pragma once

// What a run of an operation puts in the ledger: its claim on the board
// before the first burn, and its record at the end (in the ledger, or in
// the journal beside the key files when the ledger cannot take it). Internal
// to core/operations/.

#include <QDateTime>
#include <optional>

#include "core/board_ledger.h"
#include "core/operations/operation.h"
#include "core/plan.h"

namespace skarvel::recording {

struct RunRecord {
    OperationRecord operation;
    std::optional<BoardRecord> board;
};

// The record of a finished run; `after` is the board's state read again
// after its burns, where it was.
RunRecord make_record(const QString& id, const QDateTime& started, const QString& name,
                      const OperationParams& params, const Plan& plan,
                      const OperationResult& result, const std::optional<EfuseState>& after);

// The SHA-256 of a file's bytes, as images are recorded; empty when it
// cannot be read.
QString file_sha256(const QString& path);

// Where records wait when the ledger cannot take them: beside the key files.
QString journal_folder(const OperationParams& params, const Plan& plan);

// One run's dealings with the ledger.
class RunLedger {
  public:
    RunLedger(const QString& name, const OperationParams& params, const OperationContext& context);

    bool active() const { return ledger_ != nullptr; }
    // The claim on the plan's board, taken just before its first burn;
    // empty when it is held (or there is no board to claim).
    QString claim(const Plan& plan);
    // Records the run (reading the board's eFuses again after burns), and
    // says in `result` if the record could not be kept anywhere.
    void finish(const Plan& plan, OperationResult* result);

  private:
    QString name_;
    const OperationParams& params_;
    const OperationContext& context_;
    BoardLedger* ledger_;
    QString id_;
    QDateTime started_;
};

}  // namespace skarvel::recording
