#include "core/records/board_ledger.h"

#include <QRegularExpression>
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
    for (auto op = history.crbegin(); op != history.crend(); ++op) {
        const bool table = std::any_of(op->images.cbegin(), op->images.cend(),
                                       [](const ImageRecord& i) { return i.address == ADDR_PARTITION; });
        if (op->success && table) {
            return op->coverage.isEmpty()
                       ? QString()
                       : QStringLiteral("%1 (its partition table as written on %2)")
                             .arg(op->coverage, op->ended.toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'")));
        }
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
