// The executor behind execute_plan: what a run holds between its steps.
// Private to the operations; execute.cpp runs the steps, execute_result.cpp
// turns what they did into the result and its message.

#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "core/board/burn_sequence.h"
#include "core/cancel_token.h"
#include "core/firmware/chip_info.h"
#include "core/operations/operation.h"
#include "core/operations/progress.h"
#include "core/proof/verify.h"
#include "core/engine_options.h"

namespace skarvel::execution {

class Executor {
  public:
    Executor(const Plan& plan, const OperationParams& params, const OperationContext& context)
        : plan_(plan), params_(params), context_(context), progress_(plan) {
        // Every line the steps log passes the progress model on its way.
        options_.log_fn = [this](const QString& line) {
            if (context_.progress && progress_.feed(line)) {
                context_.progress(progress_.snapshot());
            }
            if (context_.log) {
                context_.log(line);
            }
        };
        options_.chip = params.chip;
        options_.esptool_path = params.esptool_path;
        options_.espefuse_path = params.espefuse_path;
        options_.tools = plan.tools;
        options_.cancel = context.cancel;
        options_.baud = plan.baud;
        options_.link = context.link;
        if (plan.board) {
            burner_ = std::make_unique<BurnRunner>(params.port, options_, *plan.board);
        }
    }

    OperationResult run();

  private:
    QString recheck_after_reconnect(const PlanStep& step);
    void encrypt_copies_from(const PlanStep& first);
    bool written_after_reconnect(const PlanStep& step);
    bool cancelled() const { return context_.cancel != nullptr && context_.cancel->requested(); }
    void log(const QString& line) const { context_.log(line); }
    // Runs one step; false when the ones after it must not run.
    bool run_step(const PlanStep& step);
    bool run_write_step(const PlanStep& step);
    bool watch_boot();
    OperationResult finish();
    QString success_message() const;
    int count(StepKind kind) const;
    // Release steps of the plan that have not run (yet).
    bool release_burns_left() const;
    // How far release mode got, for the result; empty where it was not asked.
    QString release_reached() const;

    const Plan& plan_;
    const OperationParams& params_;
    const OperationContext& context_;
    EngineOptions options_;
    ProgressModel progress_;
    std::unique_ptr<BurnRunner> burner_;
    // Held from the first of the key, configuration and counter burns to the
    // last of them: a cancel must not leave a key without encryption on.
    std::unique_ptr<CancelToken::Uninterruptible> mandatory_;
    QStringList done_;
    QStringList not_done_;
    QString failure_;          // why the steps stopped
    QStringList shortfalls_;   // steps that failed without stopping the others
    QString connect_lines_;    // what esptool said about the chip when it last restarted it
    bool counter_burned_ = false;
    bool boot_unseen_ = false;  // watched, nothing depended on it, not heard
    DetectedChip detected_;     // what the board on the port said it is
    std::optional<qint64> flash_size_;  // what the board said its flash holds
    std::optional<EfuseState> state_at_end_;  // read by the plan's last step
    MadeCopies copies_;  // the offline copies made with the plan's key
    // Copies whose espsecure run already ran with the others of their row,
    // and every copy step of a row already looked at.
    QHash<const PlanStep*, RunOutcome> encrypted_;
    QSet<const PlanStep*> encrypt_batches_;
    QList<StepKind> done_kinds_;
    QList<qsizetype> steps_done_;
    bool burn_asked_ = false;  // before_first_burn was asked
    QString board_after() const;
};

}  // namespace skarvel::execution
