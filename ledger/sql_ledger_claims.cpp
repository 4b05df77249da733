// The claims a station takes on a board before its first burn, and their
// release.

#include <QCoreApplication>
#include <QDateTime>
#include <QSqlQuery>
#include <QSysInfo>
#include <QVariant>

#include "ledger/sql_ledger.h"

#include "ledger/sql_ledger_write.h"
#include "ledger/sql_rows.h"

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#endif

namespace skarvel {

using namespace sql;

namespace {

QString now_text() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// This machine since its last start, as claims name it: the host name alone
// could be another station's too, and cloned systems share a machine id,
// but not the id of their boot.
QString machine_id() {
    const QByteArray machine = QSysInfo::machineUniqueId();
    const QByteArray boot = QSysInfo::bootUniqueId();
    if (machine.isEmpty() || boot.isEmpty()) {
        return {};  // unknown: no claim is ever taken as this machine's
    }
    return QString::fromLatin1(machine.toHex() + '-' + boot.toHex());
}

bool process_running(qint64 pid) {
#ifdef Q_OS_UNIX
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
#else
    return pid > 0;  // not known here: a claim lapses by its age only
#endif
}

}  // namespace

QString SqlLedger::claim(const QString& mac, const QString& operation_id, const QString& station,
                         QString* took_over) {
    Write write(*this);
    if (!write.problem.isEmpty()) {
        return write.problem;
    }
    QSqlDatabase& db = write.db();
    Transaction& transaction = write.transaction();
    const QString now = now_text();
    const QString key = ledger_mac(mac);
    Statement seen(db, "INSERT INTO boards (mac, first_seen, last_seen) VALUES (?, ?, ?) "
                       "ON CONFLICT (mac) DO NOTHING");
    seen << key << now << now;
    Statement holder(db, "SELECT claimed_by, claim_operation, claimed_at, claim_machine, "
                         "claim_pid FROM boards WHERE mac = ?");
    holder << key;
    if (!seen.run() || !holder.run() || !holder.query.next()) {
        return error_text(seen.ok && seen.query.isActive() ? holder.error() : seen.error());
    }
    const QString held_by = holder.query.value(0).toString();
    const QString held_for = holder.query.value(1).toString();
    const QString held_since = holder.query.value(2).toString();
    // A claim of a process of this very machine that no longer runs (killed
    // before it could record) is taken over at once.
    const bool holder_gone = !held_by.isEmpty() && held_by == station && !machine_id().isEmpty() &&
                             holder.query.value(3).toString() == machine_id() &&
                             !process_running(holder.query.value(4).toLongLong());
    const QString stale = ledger_time_text(QDateTime::currentDateTimeUtc().addSecs(-3600 * CLAIM_HOURS));
    Statement take(db, "UPDATE boards SET claimed_by = ?, claim_operation = ?, claimed_at = ?, "
                       "claim_machine = ?, claim_pid = ? WHERE mac = ? AND (claimed_by = '' OR "
                       "claim_operation = ? OR claim_operation = ? OR claimed_at < ?)");
    take << station << operation_id << now << machine_id()
         << QVariant::fromValue(qint64(QCoreApplication::applicationPid())) << key << operation_id
         << (holder_gone ? held_for : operation_id) << stale;
    if (!take.run()) {
        return error_text(take.error());
    }
    if (take.query.numRowsAffected() != 1) {
        return QStringLiteral("Board %1 is being prepared by %2 (claimed %3 UTC, operation %4): "
                              "nothing was burned. If that station stopped without finishing, "
                              "release the board with \"ledger release %1\" (a claim also "
                              "lapses after %5 hours).")
            .arg(mac_display(key), held_by, held_since.left(19).replace(QLatin1Char('T'), QLatin1Char(' ')),
                 held_for)
            .arg(CLAIM_HOURS);
    }
    if (const QString error = transaction.commit(); !error.isEmpty()) {
        return error_text(error);
    }
    if (took_over != nullptr) {
        took_over->clear();
        const QString since = QString(held_since.left(19)).replace(QLatin1Char('T'), QLatin1Char(' '));
        if (!held_by.isEmpty() && held_for != operation_id) {
            *took_over = holder_gone
                             ? QStringLiteral("the claim on this board since %1 UTC, left by a "
                                              "process of this station that no longer runs, was "
                                              "taken over")
                                   .arg(since)
                             : QStringLiteral("the claim of %1 on this board since %2 UTC was "
                                              "older than %3 hours and was taken over")
                                   .arg(held_by, since)
                                   .arg(CLAIM_HOURS);
        }
    }
    return {};
}

QString SqlLedger::release(const QString& mac, QString* released_from) {
    Write write(*this);
    if (!write.problem.isEmpty()) {
        return write.problem;
    }
    QSqlDatabase& db = write.db();
    Transaction& transaction = write.transaction();
    Statement holder(db, "SELECT claimed_by, claimed_at FROM boards WHERE mac = ?");
    holder << ledger_mac(mac);
    if (!holder.run()) {
        return error_text(holder.error());
    }
    if (!holder.query.next()) {
        return QStringLiteral("the ledger has no board %1").arg(mac_display(ledger_mac(mac)));
    }
    *released_from = holder.query.value(0).toString();
    Statement release(db, "UPDATE boards SET claimed_by = '', claim_operation = '', "
                          "claimed_at = '', claim_machine = '', claim_pid = 0 WHERE mac = ?");
    release << ledger_mac(mac);
    if (!release.run()) {
        return error_text(release.error());
    }
    return transaction.commit();
}

}  // namespace skarvel
