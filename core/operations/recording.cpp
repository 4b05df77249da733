#include "core/operations/recording.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <algorithm>

#include "core/constants.h"
#include "core/board/key_files.h"
#include "core/board/release_mode.h"
#include "core/operations/preflight.h"
#include "core/records/record_log.h"
#include "core/records/record_replay.h"

namespace skarvel::recording {

// The hash reads from the open device, so a large image is not first loaded whole into a byte
// array. The result is 64 lowercase hex digits.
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

// steps_done holds indexes into plan.steps, and one past the end of the plan is skipped. With
// steps BurnKey, WriteFlash, VerifyFlash and steps_done {0, 1}, asking for VerifyFlash gives
// false: planned is not done.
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
    if (!state.summary_read) {
        parts << QStringLiteral("the others unknown");  // never read, never shown as off
    }
    return parts.join(QStringLiteral(", "));
}

// Three answers: true for a completed burn, false for one that stopped partway or does not add up,
// and no value where nothing was burned. make_record stores it as burn_finished, and other_chip
// relies on the missing value to recognise a blank chip.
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

// What every record of a run says of it.
OperationRecord run_record(const QString& id, const QDateTime& started, const QString& name,
                           const OperationParams& params, const Plan& plan) {
    // Only what is known before the outcome is set here. Callers add the end time, success,
    // message, MAC and proof themselves.
    OperationRecord op;
    op.id = id;
    op.port = params.port;
    op.station = station_name();
    op.operation = name;
    op.started = started;
    op.skarvel_version = VERSION;
    op.tool_version = plan.tool_version;
    return op;
}

// Size and hash come from the file as it is on disk at this call, not from the chip. One verified
// flag covers all the images passed in, and only the file name is kept, without its folder.
QList<ImageRecord> image_records(const QList<FlashImage>& images, bool verified) {
    QList<ImageRecord> records;
    for (const FlashImage& image : images) {
        records << ImageRecord{image.address, QFileInfo(image.path).fileName(),
                               QFileInfo(image.path).size(), file_sha256(image.path), verified};
    }
    return records;
}

// How far the run's writes are proven: every image written and verified,
// and the first boot seen where it was watched.
QString write_proof(const Plan& plan, const OperationResult& result) {
    // Starts from the run's success and can only be lowered by the loop below; an unverified plan
    // is never proven.
    bool proven = result.success && !plan.unverified;
    const bool verified = done(plan, result, StepKind::VerifyFlash);
    bool watched = false;
    // Taken from the plan, not from steps_done: a boot watch that was planned but never reached
    // must still count against the proof.
    for (const PlanStep& step : plan.steps) {
        watched = watched || step.kind == StepKind::WatchBoot;
    }
    for (const qsizetype i : result.steps_done) {
        const PlanStep& step = plan.steps.at(i);
        // A write counts if a flash verify ran in this run or if its own hash was checked. With
        // two writes, the first hash-checked and the second not, and no verify done, the whole run
        // is NOT_DONE.
        if (step.kind == StepKind::WriteFlash && !verified && !step.hash_checked) {
            proven = false;
        }
    }
    if (proven && watched) {
        proven = result.boot_seen == true;
    }
    // Before "::" a function name is ignored in lookup, so write_proof here names the scope of the
    // constants and not this function.
    return QString::fromLatin1(!proven   ? write_proof::NOT_DONE
                               : watched ? write_proof::DONE
                                         : write_proof::DONE_UNWATCHED);
}

}  // namespace

RunRecord make_record(const QString& id, const QDateTime& started, const QString& name,
                      const OperationParams& params, const Plan& plan,
                      const OperationResult& result, const std::optional<EfuseState>& after,
                      const RunEnd& end) {
    RunRecord record;
    OperationRecord& op = record.operation;
    op = run_record(id, started, name, params, plan);
    op.ended = QDateTime::currentDateTimeUtc();
    op.success = result.success;
    op.message = result.message;
    if (end.wrote) {
        op.proof = write_proof(plan, result);
    }
    op.key_sha256 = result.key_sha256;  // the key of this run, as the run says it
    const bool verified = done(plan, result, StepKind::VerifyFlash);
    for (const qsizetype i : result.steps_done) {
        const PlanStep& step = plan.steps.at(i);
        if (step.kind != StepKind::WriteFlash) {
            continue;
        }
        op.images << image_records(step.images, verified || step.hash_checked);
    }
    // A table written encrypted: what it leaves readable, kept with the write.
    const bool table_written = std::any_of(op.images.cbegin(), op.images.cend(), [](const auto& i) {
        return i.address == ADDR_PARTITION;
    });
    if (table_written && plan.coverage) {
        op.coverage = plan.coverage->summary();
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
    // A refused run did nothing to the board: it is recorded as an attempt,
    // against the MAC it saw, and changes no board's state. A MAC named, not
    // read (Secure Download Mode), is recorded as such, against the board
    // named, and changes its stored state neither.
    if (op.mac.isEmpty() && !plan.named_mac.isEmpty()) {
        op.mac = plan.named_mac;
        op.message += QStringLiteral(" (board named as %1; its MAC was not read)")
                          .arg(mac_display(plan.named_mac));
        return record;
    }
    if (op.mac.isEmpty() || end.refused) {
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
        board.key_path = result.key_file;
        board.key_station = op.station;
    }
    // The state now: read again after burns; as read before when nothing
    // was burned; unknown when burns ran and it could not be read again.
    const bool burned = done(plan, result, StepKind::BurnKey) ||
                        done(plan, result, StepKind::BurnConfig) ||
                        done(plan, result, StepKind::BurnCounter) ||
                        done(plan, result, StepKind::BurnJtag) ||
                        done(plan, result, StepKind::BurnDownload) ||
                        done(plan, result, StepKind::BurnRelease) ||
                        done(plan, result, StepKind::ProtectRelease) ||
                        done(plan, result, StepKind::BurnSecureDownload) ||
                        (plan.burns() && !result.success && !result.declined);
    const std::optional<EfuseState> now = burned ? after : std::optional<EfuseState>(before);
    if (now) {
        board.encryption_on = now->encryption_on();
        board.protections = protections_of(*now);
        if (now->summary_read) {
            board.reflashes_left = now->plaintext_flashes_left();
        }
        board.burn_finished = finished(*now);
        board.mode = board_mode(*now);
    } else if (done(plan, result, StepKind::BurnRelease) ||
               done(plan, result, StepKind::ProtectRelease) ||
               done(plan, result, StepKind::BurnSecureDownload)) {
        // Release burns ran and the state could not be read again (download
        // mode disabled last, or the board gone): what they did is known.
        bool all = true;
        for (qsizetype i = 0; i < plan.steps.size(); ++i) {
            const StepKind kind = plan.steps[i].kind;
            if (kind == StepKind::BurnRelease || kind == StepKind::ProtectRelease ||
                kind == StepKind::BurnSecureDownload || kind == StepKind::BurnDownload) {
                all = all && result.steps_done.contains(i);
            }
        }
        board.mode = all ? QStringLiteral("release") : QStringLiteral("release, NOT finished");
    }
    board.flash_bytes = plan.flash_bytes;
    record.board = board;
    return record;
}

// params_ and context_ are references, so both must outlive this object. ledger_ is null for
// operations that use no port, and the methods then do nothing. The start time is that of
// construction.
RunLedger::RunLedger(const QString& name, const OperationParams& params,
                     const OperationContext& context)
    : name_(name),
      params_(params),
      context_(context),
      ledger_(uses_port(name) ? context.ledger : nullptr),
      id_(QUuid::createUuid().toString(QUuid::WithoutBraces)),
      started_(QDateTime::currentDateTimeUtc()),
      log_(record_log::station_log_path()) {}

QString RunLedger::claim(const Plan& plan) {
    if (ledger_ == nullptr || !plan.board || ledger_mac(plan.board->mac).isEmpty()) {
        return {};
    }
    QString took_over;
    const QString refusal = ledger_->claim(plan.board->mac, id_, station_name(), &took_over);
    // Taking over another claim is only a warning; the refusal alone decides whether the run may
    // go on.
    if (!took_over.isEmpty()) {
        context_.log(QStringLiteral("WARNING: The ledger: %1.").arg(took_over));
    }
    // Remembered for finish, which then records the run as refused even though its plan was good
    // to go.
    claim_refused_ = !refusal.isEmpty();
    return refusal;
}

// The two problems are separate so that callers can tell the cases apart: the record is lost only
// when both are set.
QString RunLedger::keep(const LedgerRecord& record, QString* log_problem) {
    *log_problem = record_log::append(log_, ledger_->name(), {record});
    // The record is not in the log, so a replay could not deliver it; it goes straight to the
    // ledger.
    if (!log_problem->isEmpty()) {
        return ledger_->record(record.operation, record.board);
    }
    // Through the log: records that wait there from earlier runs go in
    // first, in the order they were made.
    const record_log::Replayed replayed = record_log::replay(log_, *ledger_);
    // The record is already in the log here, so it waits there for a later replay.
    if (replayed.ledger_failed) {
        return replayed.problem;
    }
    // And this one whatever the replay made of the log (a mark it could not
    // trust, a line it could not read): held already, it adds nothing.
    return ledger_->record(record.operation, record.board);
}

QString RunLedger::write_started(const Plan& plan, const PlanStep& step) {
    if (ledger_ == nullptr || !plan.board || ledger_mac(plan.board->mac).isEmpty()) {
        return {};
    }
    LedgerRecord record;
    OperationRecord& op = record.operation;
    op = run_record(QUuid::createUuid().toString(QUuid::WithoutBraces),
                    QDateTime::currentDateTimeUtc(), name_, params_, plan);
    op.run_id = id_;
    const bool release = step.kind == StepKind::BurnRelease;
    op.proof = QString::fromLatin1(release ? write_proof::RELEASE_STARTED : write_proof::STARTED);
    op.mac = ledger_mac(plan.board->mac);
    op.ended = op.started;
    op.success = true;
    op.images = image_records(step.images, false);
    op.message = release ? QStringLiteral("Release mode's burns started")
                 : step.kind == StepKind::EraseFlash
                     ? QStringLiteral("Erase of the flash started")
                     : QStringLiteral("Write of %1 image(s) started").arg(step.images.size());
    QString log_problem;
    const QString problem = keep(record, &log_problem);
    if (!log_problem.isEmpty() && !problem.isEmpty()) {
        return QStringLiteral("%1 not started: the record that it starts could not be kept, "
                              "neither in this station's record log (%2) nor in the ledger (%3). "
                              "Without it, the board could later be taken for %4.")
            .arg(release ? QStringLiteral("Release mode's burns were")
                         : QStringLiteral("The write was"),
                 log_problem, problem,
                 release ? QStringLiteral("one switched off on purpose after a release cut short")
                         : QStringLiteral("prepared after a write that did not finish"));
    }
    if (!log_problem.isEmpty()) {
        context_.log(QStringLiteral("WARNING: This station's record log could not keep the start "
                                    "of the write (%1); the ledger holds it.")
                         .arg(log_problem));
    }
    wrote_ = wrote_ || !release;
    return {};
}

QString RunLedger::other_chip(const BoardRecord& board) {
    QString error;
    const auto known = ledger_->find_board(board.mac, &error);
    if (!known) {
        return {};
    }
    // Read as a blank chip (no key, counter at zero) where a key was burned.
    const bool blank_now = board.encryption_on == false && !board.burn_finished.has_value();
    // Any one sign of an earlier burn is enough, a half-finished one included, since has_value is
    // true for false as well.
    const bool burned_before = known->burn_finished.has_value() || known->encryption_on == true ||
                               !known->key_sha256.isEmpty();
    if (blank_now && burned_before) {
        return QStringLiteral("The ledger knows board %1 with a key burned, and this chip has "
                              "none: eFuse bits are never unburned, so this is another chip with "
                              "the same MAC (a clone, or a replaced chip). Its state is not "
                              "recorded over the board's.")
            .arg(mac_display(board.mac));
    }
    // The count can only fall on one chip. Known 1 and now 3 means another chip; known 3 and now
    // 1, or equal counts, is ordinary. Both must be known to compare.
    if (known->reflashes_left && board.reflashes_left &&
        *board.reflashes_left > *known->reflashes_left) {
        return QStringLiteral("The ledger knows board %1 with %2 plaintext flash(es) left, and "
                              "this chip has %3: eFuse bits are never unburned, so this is "
                              "another chip with the same MAC (a clone, or a replaced chip). Its "
                              "state is not recorded over the board's.")
            .arg(mac_display(board.mac))
            .arg(*known->reflashes_left)
            .arg(*board.reflashes_left);
    }
    return {};
}

void RunLedger::finish(const Plan& plan, OperationResult* result) {
    // A run declined at its question did nothing to record.
    if (ledger_ == nullptr || result->declined) {
        return;
    }
    std::optional<EfuseState> after;
    const bool download_gone = done(plan, *result, StepKind::BurnDownload);
    if (result->state_at_end) {
        // Read by the run's last step: nothing has touched the board since.
        after = result->state_at_end;
    } else if (plan.board && plan.burns() && plan.go() && !result->declined && !download_gone) {
        // What the chip holds now, whatever the run's report said.
        EngineOptions options = preflight::engine_of(params_, context_);
        options.tools = plan.tools;
        options.cancel = nullptr;
        options.log_fn = {};
        after = read_efuse_state(params_.port, options).state;
    }
    RunRecord record = make_record(id_, started_, name_, params_, plan, *result, after,
                                   RunEnd{!plan.go() || claim_refused_, wrote_});
    if (record.board) {
        if (const QString other = other_chip(*record.board); !other.isEmpty()) {
            // Neither its state nor its write proves anything of the board
            // that MAC names.
            context_.log(QStringLiteral("WARNING: %1").arg(other));
            record.board.reset();
            if (!record.operation.proof.isEmpty()) {
                record.operation.proof = QString::fromLatin1(write_proof::NOT_DONE);
            }
        }
    }
    QString log_problem;
    const QString problem = keep({record.operation, record.board}, &log_problem);
    if (problem.isEmpty() && log_problem.isEmpty()) {
        return;
    }
    if (problem.isEmpty()) {
        context_.log(QStringLiteral("WARNING: The ledger holds this record, but this station's "
                                    "record log could not keep it (%1): a ledger rebuilt from "
                                    "the log would lack it.")
                         .arg(log_problem));
        return;
    }
    if (log_problem.isEmpty()) {
        context_.log(QStringLiteral("WARNING: The ledger could not take this record (%1). It is "
                                    "kept in this station's record log (%2) and goes into the "
                                    "ledger when Skarvel next starts, or with \"ledger "
                                    "replay\".")
                         .arg(problem, log_));
        return;
    }
    const QString lost = QStringLiteral("The record of this run could not be kept: the ledger "
                                        "failed (%1) and so did this station's record log (%2).")
                             .arg(problem, log_problem);
    context_.log(QStringLiteral("ERROR: %1").arg(lost));
    result->message += QLatin1Char(' ') + lost;
}

}  // namespace skarvel::recording
