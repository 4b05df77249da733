#include "core/operations/recording.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include "core/constants.h"
#include "core/key_files.h"
#include "core/ledger_journal.h"
#include "core/operations/preflight.h"

namespace skarvel::recording {

QString file_sha256(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

namespace {

bool done(const Plan& plan, const OperationResult& result, StepKind kind) {
    for (const qsizetype i : result.steps_done) {
        if (i < plan.steps.size() && plan.steps.at(i).kind == kind) {
            return true;
        }
    }
    return false;
}

QString protections_of(const EfuseState& state) {
    QStringList parts;
    if (state.jtag_disabled) {
        parts << QStringLiteral("JTAG disabled");
    }
    if (state.download_disabled) {
        parts << QStringLiteral("UART download disabled");
    } else if (state.secure_download) {
        parts << QStringLiteral("Secure Download Mode");
    }
    return parts.join(QStringLiteral(", "));
}

std::optional<bool> finished(const EfuseState& state) {
    switch (state.phase()) {
        case BoardPhase::Encrypted:
        case BoardPhase::Disabled:
            return true;
        case BoardPhase::HalfBurned:
        case BoardPhase::PartialKey:
        case BoardPhase::Inconsistent:
            return false;
        case BoardPhase::Fresh:
            break;
    }
    return std::nullopt;
}

}  // namespace

RunRecord make_record(const QString& id, const QDateTime& started, const QString& name,
                      const OperationParams& params, const Plan& plan,
                      const OperationResult& result, const std::optional<EfuseState>& after) {
    RunRecord record;
    OperationRecord& op = record.operation;
    op.id = id;
    op.port = params.port;
    op.station = station_name();
    op.operation = name;
    op.started = started;
    op.ended = QDateTime::currentDateTimeUtc();
    op.success = result.success;
    op.message = result.message;
    op.skarvel_version = VERSION;
    op.tool_version = plan.tool_version;
    if (!plan.key_file.isEmpty() && QFileInfo(plan.key_file).isFile()) {
        op.key_sha256 = key_file_fingerprint(plan.key_file);
    }
    const bool verified = done(plan, result, StepKind::VerifyFlash);
    for (const qsizetype i : result.steps_done) {
        const PlanStep& step = plan.steps.at(i);
        if (step.kind != StepKind::WriteFlash) {
            continue;
        }
        for (const FlashImage& image : step.images) {
            op.images << ImageRecord{image.address, QFileInfo(image.path).fileName(),
                                     QFileInfo(image.path).size(), file_sha256(image.path),
                                     verified || step.hash_checked};
        }
    }
    if (!plan.board) {
        return record;
    }
    const EfuseState& before = *plan.board;
    op.mac = ledger_mac(before.mac);
    if (plan.burns()) {
        op.efuse_before = before.describe().join(QLatin1Char('\n'));
        op.efuse_after = after ? after->describe().join(QLatin1Char('\n')) : QString();
    }
    if (op.mac.isEmpty()) {
        return record;
    }
    BoardRecord board;
    board.mac = op.mac;
    board.chip = before.chip;
    board.chip_description = before.chip_description;
    board.last_seen = op.ended;
    // The key is recorded where this run burned it, or proved it by
    // verifying what it wrote with on-chip encryption.
    const bool proven = verified && !before.key_absent();
    // A key burn whose report was lost, but whose key is on the chip now.
    bool attempted = false;
    for (const PlanStep& step : plan.steps) {
        attempted = attempted || step.kind == StepKind::BurnKey;
    }
    const bool landed = attempted && before.key_absent() && after && after->key_complete();
    if ((done(plan, result, StepKind::BurnKey) || proven || landed) && !op.key_sha256.isEmpty()) {
        board.key_sha256 = op.key_sha256;
        board.key_path = QFileInfo(plan.key_file).absoluteFilePath();
        board.key_station = op.station;
    }
    // The state now: read again after burns; as read before when nothing
    // was burned; unknown when burns ran and it could not be read again.
    const bool burned = done(plan, result, StepKind::BurnKey) ||
                        done(plan, result, StepKind::BurnConfig) ||
                        done(plan, result, StepKind::BurnCounter) ||
                        done(plan, result, StepKind::BurnJtag) ||
                        done(plan, result, StepKind::BurnDownload) ||
                        (plan.burns() && !result.success && !result.declined);
    const std::optional<EfuseState> now = burned ? after : std::optional<EfuseState>(before);
    if (now) {
        board.encryption_on = now->encryption_on();
        board.protections = protections_of(*now);
        if (now->summary_read) {
            board.reflashes_left = now->plaintext_flashes_left();
        }
        board.burn_finished = finished(*now);
    }
    record.board = board;
    return record;
}

QString journal_folder(const OperationParams& params, const Plan& plan) {
    if (!params.key_per_board.isEmpty()) {
        return QDir::current().absoluteFilePath(params.key_per_board);
    }
    if (!plan.key_file.isEmpty()) {
        return QFileInfo(plan.key_file).absolutePath();
    }
    return QFileInfo(default_key_location()).absolutePath();
}

RunLedger::RunLedger(const QString& name, const OperationParams& params,
                     const OperationContext& context)
    : name_(name),
      params_(params),
      context_(context),
      ledger_(uses_port(name) ? context.ledger : nullptr),
      id_(QUuid::createUuid().toString(QUuid::WithoutBraces)),
      started_(QDateTime::currentDateTimeUtc()) {}

QString RunLedger::claim(const Plan& plan) {
    if (ledger_ == nullptr || !plan.board || ledger_mac(plan.board->mac).isEmpty()) {
        return {};
    }
    QString took_over;
    const QString refusal = ledger_->claim(plan.board->mac, id_, station_name(), &took_over);
    if (!took_over.isEmpty()) {
        context_.log(QStringLiteral("WARNING: The ledger: %1.").arg(took_over));
    }
    return refusal;
}

void RunLedger::finish(const Plan& plan, OperationResult* result) {
    // A run declined at its question did nothing to record.
    if (ledger_ == nullptr || result->declined) {
        return;
    }
    std::optional<EfuseState> after;
    const bool download_gone = done(plan, *result, StepKind::BurnDownload);
    if (plan.board && plan.burns() && plan.go() && !result->declined && !download_gone) {
        // What the chip holds now, whatever the run's report said.
        EngineOptions options = preflight::engine_of(params_, context_);
        options.cancel = nullptr;
        options.log_fn = {};
        after = read_efuse_state(params_.port, options).state;
    }
    const RunRecord record = make_record(id_, started_, name_, params_, plan, *result, after);
    const QString folder = journal_folder(params_, plan);
    // Records waiting from earlier runs go in first, in the order they were
    // made. (Said only when there were some: the run's own last line stays
    // its last.)
    const Replay replay = replay_journal(folder, *ledger_);
    if (replay.written > 0) {
        context_.log(QStringLiteral("Recorded %1 earlier record(s) that were waiting in the "
                                    "journal in %2.")
                         .arg(replay.written)
                         .arg(folder));
    }
    // Behind records the ledger just refused, this one waits too (a damaged
    // line of the journal holds nothing up).
    const QString problem = replay.ledger_failed
                                ? replay.problem
                                : ledger_->record(record.operation, record.board);
    if (problem.isEmpty()) {
        return;
    }
    const QString kept = append_to_journal(folder, {record.operation, record.board});
    if (kept.isEmpty()) {
        context_.log(QStringLiteral("WARNING: The ledger could not take this record (%1). It was "
                                    "kept in %2 and goes into the ledger when Skarvel next "
                                    "starts.")
                         .arg(problem, QDir(folder).filePath(QLatin1String(JOURNAL_NAME))));
        return;
    }
    const QString lost = QStringLiteral("The record of this run could not be kept: the ledger "
                                        "failed (%1) and so did its journal (%2).")
                             .arg(problem, kept);
    context_.log(QStringLiteral("ERROR: %1").arg(lost));
    result->message += QLatin1Char(' ') + lost;
}

}  // namespace skarvel::recording
