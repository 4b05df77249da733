#include "core/records/board_ledger.h"

#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>
#include <algorithm>

#include "core/constants.h"

namespace skarvel {

QString ledger_mac(const QString& text) {
    static const QRegularExpression six_bytes(QStringLiteral(
        "^([0-9a-fA-F]{2})[:-]?([0-9a-fA-F]{2})[:-]?([0-9a-fA-F]{2})[:-]?([0-9a-fA-F]{2})[:-]?"
        "([0-9a-fA-F]{2})[:-]?([0-9a-fA-F]{2})$"));
    const auto match = six_bytes.match(text.trimmed());
    if (!match.hasMatch()) {
        return {};
    }
    QString mac;
    for (int i = 1; i <= 6; ++i) {
        mac += match.captured(i).toUpper();
    }
    return mac;
}

QString recorded_coverage(const QList<OperationRecord>& history) {
    const auto when = [](const OperationRecord& op) {
        return op.ended.toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'"));
    };
    // Newest first. A write's start is not its outcome: its run's own record
    // (newer) says that, and a start without one is a write that never ended.
    QSet<QString> ended_runs;
    QString later;  // a newer write of a table that did not succeed
    for (auto op = history.crbegin(); op != history.crend(); ++op) {
        const bool table = std::any_of(op->images.cbegin(), op->images.cend(),
                                       [](const ImageRecord& i) { return i.address == ADDR_PARTITION; });
        const bool start = op->proof == QLatin1String(write_proof::STARTED);
        if (!start && !op->run_id.isEmpty()) {
            ended_runs.insert(op->run_id);
        }
        if (!table || (start && ended_runs.contains(op->run_id))) {
            continue;
        }
        if (start || !op->success) {
            if (later.isEmpty()) {
                later = QStringLiteral("; a later write of a table on %1 did not finish, so the "
                                       "board may hold that one")
                            .arg(when(*op));
            }
            continue;
        }
        if (op->coverage.isEmpty()) {
            return QStringLiteral("What stays readable on the chip: not known (the partition "
                                  "table written on %1 was recorded without it%2)")
                .arg(when(*op), later);
        }
        return QStringLiteral("%1 (its partition table as written on %2%3)")
            .arg(op->coverage, when(*op), later);
    }
    return {};
}

QString mac_display(const QString& mac) {
    if (mac.size() != 12) {
        return mac;
    }
    QStringList bytes;
    for (int i = 0; i < 12; i += 2) {
        bytes << mac.mid(i, 2);
    }
    return bytes.join(QLatin1Char(':'));
}

QString macs_display(const QStringList& macs, int named) {
    QStringList shown;
    for (const QString& mac : macs.mid(0, named)) {
        shown << mac_display(mac);
    }
    QString line = shown.join(QStringLiteral(", "));
    if (macs.size() > named) {
        line += QStringLiteral(" and %1 more").arg(macs.size() - named);
    }
    return line;
}

QString ledger_time_text(const QDateTime& time) {
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
}

QDateTime ledger_time(const QString& text) {
    return QDateTime::fromString(text, Qt::ISODateWithMs).toUTC();
}

QString station_name() {
    // Bench computers cloned from one disk image may share a host name;
    // SKARVEL_STATION tells them apart in the records and the claims.
    QString named = qEnvironmentVariable("SKARVEL_STATION").simplified();
    if (!named.isEmpty()) {
        named.removeIf([](QChar c) { return !c.isPrint(); });
        return named.left(64);
    }
    const QString name = QSysInfo::machineHostName();
    return name.isEmpty() ? QStringLiteral("unknown station") : name;
}

}  // namespace skarvel
