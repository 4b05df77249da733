// The pre-flight's use of the ledger: a key per board picked (or made) from
// the board's MAC, the board's recorded key checked before encrypted
// firmware is written to it, and a ledger that can take records before
// anything is burned.

#include <QDir>
#include <QFileInfo>
#include <algorithm>

#include "core/board/key_files.h"
#include "core/board/release_mode.h"
#include "core/operations/preflight.h"
#include "core/operations/recording.h"

namespace skarvel::preflight {

namespace {

// Looks a board up in the ledger by its MAC and turns what is recorded there into checks, notes, a
// key file choice or a skip in the plan. The functions share plan_ and params_, and a refusal is a
// check() call with a non-empty problem text. Each one starts from state that must already be set:
// the board that was read, the chosen key file, or the planned steps that show whether anything
// will be burned. How a ledger that cannot be read is treated depends on the risk: some functions
// refuse, while others add a note and fall back on other evidence.
const QString KEY_PER_BOARD = QStringLiteral("Key per board");

QString short_sha(const QString& sha) {
    return sha.left(16) + QStringLiteral("...");
}

}  // namespace

QString Preflight::board_mac() {
    const EfuseState& state = *plan_.board;
    if (!plan_.named_mac.isEmpty()) {
        return plan_.named_mac;
    }
    const QString read = ledger_mac(state.mac);
    const QString named = ledger_mac(params_.board_mac);
    if (!params_.board_mac.isEmpty() && named.isEmpty()) {
        check(QStringLiteral("Board"),
              QStringLiteral("%1 is not a MAC (six bytes, as 48:27:E2:12:34:56): nothing was done.")
                  .arg(params_.board_mac));
        return {};
    }
    if (!read.isEmpty() && !named.isEmpty() && read != named) {
        check(QStringLiteral("Board"),
              QStringLiteral("The board on %1 is %2, not the %3 named: nothing was done.")
                  .arg(params_.port, mac_display(read), mac_display(named)));
        return {};
    }
    if (read.isEmpty() && state.secure_download && !named.isEmpty()) {
        plan_.named_mac = named;
        plan_.notes << QStringLiteral("This board is in Secure Download Mode, which shows no MAC: "
                                      "it is taken for %1, as named. A MAC named is not read, so "
                                      "the board's recorded state is left as it is.")
                           .arg(mac_display(named));
        return named;
    }
    return read;
}

bool Preflight::choose_board_key() {
    const EfuseState& state = *plan_.board;
    const QString mac = board_mac();
    if (mac.isEmpty()) {
        if (plan_.go()) {
            check(KEY_PER_BOARD,
                  state.secure_download
                      ? QStringLiteral("This board is in Secure Download Mode, which shows no "
                                       "MAC, so its key cannot be picked by board: nothing was "
                                       "done. Name the board (--mac), or choose its key file "
                                       "instead of a key per board.")
                      : QStringLiteral("The board's MAC could not be read, so its key cannot be "
                                       "picked by board: nothing was done."));
        }
        return false;
    }
    const QString folder = QDir::cleanPath(QDir::current().absoluteFilePath(params_.key_per_board));
    const QString file = QDir(folder).filePath(mac + QStringLiteral(".bin"));
    std::optional<BoardRecord> known;
    if (context_.ledger != nullptr) {
        QString error;
        known = context_.ledger->find_board(mac, &error);
        if (!error.isEmpty()) {
            check(QStringLiteral("Device ledger"),
                  QStringLiteral("The ledger could not be read (%1): nothing was done.").arg(error));
            return false;
        }
    }
    const bool recorded = known && !known->key_sha256.isEmpty();
    // Burned, by what the ledger knows of it, even where no key was recorded.
    const bool burned = recorded || (known && (known->encryption_on == true ||
                                                known->burn_finished.has_value()));
    plan_.copies_subfolder = mac;
    if (state.key_absent() && !state.encryption_on()) {
        if (burned) {
            check(KEY_PER_BOARD,
                  QStringLiteral("The ledger says board %1 was burned%2, but this chip carries "
                                 "no key: its MAC was cloned or the chip was replaced. Nothing "
                                 "was done.")
                      .arg(mac_display(mac),
                           recorded ? QStringLiteral(" with key %1 (%2 on %3)")
                                          .arg(short_sha(known->key_sha256), known->key_path,
                                               known->key_station)
                                    : QString()));
            return false;
        }
        params_.key_file = file;
        if (QFileInfo::exists(file) || QFileInfo(file).isSymLink()) {
            check(KEY_PER_BOARD, key_file_problem(file, plan_.chip),
                  QStringLiteral("board %1 uses its key file %2").arg(mac_display(mac), file));
            plan_.notes << QStringLiteral("A key file for this board already exists (%1), though "
                                          "the chip carries no key: that key is used, never "
                                          "replaced.")
                               .arg(file);
            return plan_.go();
        }
        if (!is({"burn_key", "encrypt_flash", "full"})) {
            check(KEY_PER_BOARD, QStringLiteral("There is no key file for board %1 (%2): its "
                                                "copies cannot have been made. Nothing was done.")
                                     .arg(mac_display(mac), file));
            return false;
        }
        check(KEY_PER_BOARD, key_target_problem(file),
              QStringLiteral("a new key for board %1 at %2").arg(mac_display(mac), file));
        plan_.new_key = true;
        params_.new_key = true;
        return plan_.go();
    }
    // The chip carries a key: never a new one; the file the ledger names, or
    // the one named after the board.
    QString chosen;
    if (recorded && known->key_station == station_name() && QFileInfo(known->key_path).isFile()) {
        chosen = known->key_path;
    } else if (QFileInfo(file).isFile()) {
        chosen = file;
    }
    if (chosen.isEmpty()) {
        const QString missing =
            QStringLiteral("Board %1 carries a key, and no key file for it was found (%2%3): "
                           "nothing was done. Restore it from a key backup, or choose its key "
                           "file.")
                .arg(mac_display(mac), file,
                     recorded ? QStringLiteral("; the ledger names %1 on %2")
                                    .arg(known->key_path, known->key_station)
                              : QString());
        if (params_.skip_prepared && is({"full", "encrypt_flash"})) {
            // A board another station prepared: its skip rests on the
            // ledger alone, so the key is asked for only if it is not one.
            missing_key_ = missing;
        } else {
            check(KEY_PER_BOARD, missing);
        }
        return false;
    }
    params_.key_file = chosen;
    const QString sha = key_file_fingerprint(chosen);
    if (recorded && sha != known->key_sha256) {
        check(KEY_PER_BOARD,
              QStringLiteral("The key file %1 is not the key the ledger recorded for board %2 "
                             "(%3): nothing was done.")
                  .arg(chosen, mac_display(mac), short_sha(known->key_sha256)));
        return false;
    }
    check(KEY_PER_BOARD, {},
          QStringLiteral("board %1 uses its key file %2 (SHA-256 %3)")
              .arg(mac_display(mac), chosen, short_sha(sha)));
    return true;
}

void Preflight::check_ledger_key() {
    if (context_.ledger == nullptr || !plan_.board || !plan_.board->encryption_on() ||
        !is({"flash", "encrypt_flash", "release"}) || plan_.key_file.isEmpty()) {
        return;
    }
    const QString mac = ledger_mac(plan_.board->mac);
    if (mac.isEmpty()) {
        return;  // the read-back check of the flash still applies
    }
    QString error;
    const auto known = context_.ledger->find_board(mac, &error);
    if (!error.isEmpty()) {
        plan_.notes << QStringLiteral("The ledger could not be read (%1): the board's key is "
                                      "checked against its flash only.")
                           .arg(error);
        return;
    }
    if (!known || known->key_sha256.isEmpty()) {
        return;
    }
    const QString sha = key_file_fingerprint(plan_.key_file);
    check(QStringLiteral("Board's key"),
          sha == known->key_sha256
              ? QString()
              : QStringLiteral("this board's key is %1 (%2); the chosen key file is another one: "
                               "copies made with it would not boot. Nothing was written.")
                    .arg(short_sha(known->key_sha256), known->key_path),
          QStringLiteral("the ledger's key for board %1").arg(mac_display(mac)));
}

namespace {

// Reduces images to sorted pairs of address and hash, so two lists compare equal whatever order
// they were given in; the other fields play no part. Images at 0x10000 and 0x1000 come out with
// 0x1000 first either way.
QList<std::pair<quint32, QString>> image_set(const QList<ImageRecord>& images) {
    QList<std::pair<quint32, QString>> set;
    for (const ImageRecord& image : images) {
        set << std::pair{image.address, image.sha256};
    }
    std::sort(set.begin(), set.end());
    return set;
}

// Records without a run id are named by their own id, cut to eight characters.
QString run_said(const OperationRecord& record) {
    return QStringLiteral("%1 on %2 at %3, run %4")
        .arg(operation_title(record.operation),
             record.ended.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")),
             record.station, (record.run_id.isEmpty() ? record.id : record.run_id).left(8));
}

}  // namespace

// A board in a batch that the ledger knows as prepared: with these very
// images it has nothing left to do; with other firmware it is not changed
// unasked. Prepared rests on evidence only: a record of the newest write's
// own run saying it ended written, verified and (where watched) booted. A
// write that started and was never said to end (cancelled, failed,
// killed) is written again.
void Preflight::check_prepared() {
    if (!params_.skip_prepared || context_.ledger == nullptr || !plan_.board ||
        !plan_.board->encryption_on() || !is({"full", "encrypt_flash"}) || !plan_.go()) {
        return;
    }
    const QString mac = ledger_mac(plan_.board->mac);
    if (mac.isEmpty()) {
        return;
    }
    // Prepared in development mode, and release mode asked for now: there is
    // something left to do.
    if (params_.release && board_mode(*plan_.board) != QLatin1String("release")) {
        return;
    }
    QString error;
    const QList<OperationRecord> history = context_.ledger->history(mac, &error);
    if (!error.isEmpty()) {
        check(QStringLiteral("Device ledger"),
              QStringLiteral("The ledger could not be read (%1): nothing was done.").arg(error));
        return;
    }
    QList<ImageRecord> given_images;
    for (const ImageFacts& image : images_) {
        given_images << ImageRecord{image.address, {}, 0, recording::file_sha256(image.path), false};
    }
    const auto given = image_set(given_images);
    const OperationRecord* started = nullptr;   // the newest write's start
    const OperationRecord* old_write = nullptr; // the newest write recorded before proofs
    for (const OperationRecord& operation : history) {
        if (operation.proof == QLatin1String(write_proof::STARTED)) {
            started = &operation;
        } else if (operation.proof.isEmpty() && operation.success && !operation.images.isEmpty() &&
                   operation_in(operation.operation, {"full", "encrypt_flash"})) {
            old_write = &operation;
        }
    }
    const OperationRecord* ended = nullptr;  // the record of that write's run
    if (started != nullptr) {
        for (const OperationRecord& operation : history) {
            if (operation.id == started->run_id) {
                ended = &operation;
            }
        }
    }
    const bool proven = ended != nullptr && !started->images.isEmpty() &&
                        (ended->proof == QLatin1String(write_proof::DONE) ||
                         ended->proof == QLatin1String(write_proof::DONE_UNWATCHED));
    if (started != nullptr && !proven) {
        unfinished_write_ = true;
        plan_.notes << QStringLiteral("The last write to board %1 (%2) never ended written and "
                                      "verified%3: the firmware is written again.")
                           .arg(mac_display(mac), run_said(*started),
                                ended == nullptr ? QStringLiteral(" (no record of its end: it was "
                                                                  "stopped or killed)")
                                                 : QStringLiteral(" (%1)").arg(ended->message));
        return;
    }
    const OperationRecord* written = proven ? ended : old_write;
    if (written == nullptr) {
        return;
    }
    const QString evidence = proven ? QStringLiteral("%1: written and verified, %2")
                                          .arg(run_said(*ended),
                                               ended->proof == QLatin1String(write_proof::DONE)
                                                   ? QStringLiteral("first boot seen")
                                                   : QStringLiteral("first boot not watched"))
                                    : run_said(*old_write);
    if (image_set(written->images) == given) {
        if (!proven) {
            // Recorded before writes were proven by records of their own:
            // whether that write ended whole is not known.
            unfinished_write_ = true;
            plan_.notes << QStringLiteral("Board %1 was recorded with this firmware (%2) before "
                                          "writes were proven by records of their own: it is "
                                          "written again.")
                               .arg(mac_display(mac), evidence);
            return;
        }
        plan_.skip = QStringLiteral("board %1 was prepared with this firmware (%2): nothing to do")
                         .arg(mac_display(mac), evidence);
        return;
    }
    const QString other = QStringLiteral("board %1 was prepared with other firmware (%2)")
                              .arg(mac_display(mac), evidence);
    if (params_.update_prepared) {
        plan_.notes << QStringLiteral("Update: %1; this firmware replaces it.").arg(other);
        return;
    }
    check(QStringLiteral("Firmware on the board"),
          QStringLiteral("%1: it is not changed in a run of many boards unless updates are asked "
                         "for (%2).")
              .arg(other, context_.front_end == FrontEnd::CommandLine
                              ? QStringLiteral("--update")
                              : QStringLiteral("\"Update boards prepared with other firmware\"")));
}

// Depends on plan_.burns(), so it has an effect only after the burn steps have been planned. A
// plan without burns is not stopped by a ledger that cannot be written.
void Preflight::check_ledger_writable() {
    if (context_.ledger == nullptr || !plan_.go() || !plan_.burns()) {
        return;
    }
    const QString problem = context_.ledger->write_problem();
    check(QStringLiteral("Device ledger"),
          problem.isEmpty()
              ? QString()
              : QStringLiteral("The ledger cannot take records (%1): nothing was burned. Every "
                               "burn is claimed in the ledger before it starts and recorded "
                               "after it, so fix the ledger (or choose another in Settings, "
                               "--ledger or SKARVEL_LEDGER) and run it again.")
                    .arg(problem),
          context_.ledger->where());
}

// A key file that the ledger records in boards is never replaced: the new
// key is written under another name, and the question says so.
void Preflight::check_key_in_boards() {
    if (context_.ledger == nullptr || !QFileInfo(plan_.key_file).isFile()) {
        return;
    }
    QString error;
    const QStringList boards =
        context_.ledger->boards_with_key(key_file_fingerprint(plan_.key_file), &error);
    if (!error.isEmpty()) {
        // Not known whether boards carry it: it is kept, as if they did.
        plan_.kept_key = plan_.key_file;
        plan_.key_file = unused_key_name(plan_.kept_key);
        plan_.notes << QStringLiteral("The ledger could not be read (%1), so whether %2 is burned "
                                      "into boards is not known: it stays as it is, and the new "
                                      "key is written to %3.")
                           .arg(error, plan_.kept_key, plan_.key_file);
        return;
    }
    if (boards.isEmpty()) {
        return;
    }
    plan_.key_in_boards = int(boards.size());
    plan_.kept_key = plan_.key_file;
    plan_.key_file = unused_key_name(plan_.kept_key);
    plan_.notes << QStringLiteral("%1 is burned into %2 board(s), the ledger says: it stays as it "
                                  "is, and the new key is written to %3.")
                       .arg(plan_.kept_key)
                       .arg(boards.size())
                       .arg(plan_.key_file);
}

// The same key in many boards is allowed, but only as a choice: a front end
// that names the boards in its question, or `shared_key`.
void Preflight::check_key_in_other_boards() {
    const bool burns_key = std::any_of(plan_.steps.cbegin(), plan_.steps.cend(),
                                       [](const PlanStep& s) { return s.kind == StepKind::BurnKey; });
    if (!burns_key || !params_.key_per_board.isEmpty() || context_.ledger == nullptr ||
        !QFileInfo(plan_.key_file).isFile()) {
        return;
    }
    QString error;
    QStringList boards =
        context_.ledger->boards_with_key(key_file_fingerprint(plan_.key_file), &error);
    if (plan_.board) {
        boards.removeAll(ledger_mac(plan_.board->mac));
    }
    const QString name = QStringLiteral("Key in other boards");
    if (!error.isEmpty()) {
        // A ledger that cannot take records refuses every burn with its own
        // reason. Otherwise a lookup that fails refuses rather than burning
        // a key that may be shared without anyone choosing it.
        if (!context_.ledger->write_problem().isEmpty()) {
            return;
        }
        check(name, QStringLiteral("The ledger could not say whether %1 is burned into other "
                                   "boards (%2). Nothing was burned.")
                        .arg(plan_.key_file, error));
        return;
    }
    if (boards.isEmpty()) {
        return;
    }
    plan_.key_shared_with = boards;
    const QString said = QStringLiteral("%1 is already burned into %2 other board(s) (%3), the "
                                        "ledger says")
                             .arg(plan_.key_file)
                             .arg(boards.size())
                             .arg(macs_display(boards, 3));
    if (!params_.shared_key && !context_.confirm_covers_shared_key) {
        check(name, QStringLiteral("%1. Nothing was burned. To burn the same key into this board "
                                   "too, give --shared-key; --key-per-board gives each board a "
                                   "key of its own.")
                        .arg(said));
        return;
    }
    check(name, {}, QStringLiteral("shared with %1 other board(s)").arg(boards.size()));
    plan_.notes << QStringLiteral("%1: this board gets the same key. A key per board gives each "
                                  "board a key of its own.")
                       .arg(said);
}

}  // namespace skarvel::preflight
