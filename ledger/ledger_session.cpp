#include "ledger/ledger_session.h"

#include <QDir>

#include "core/ledger_journal.h"

namespace skarvel {

QString chosen_ledger_text(const QString& given, const QString& stored) {
    if (!given.trimmed().isEmpty()) {
        return given.trimmed();
    }
    const QString environment = qEnvironmentVariable(LEDGER_ENV).trimmed();
    if (!environment.isEmpty()) {
        return environment;
    }
    return stored.trimmed();
}

std::unique_ptr<SqlLedger> open_ledger(const QString& text, QString* error, bool look_only) {
    const auto location = parse_ledger_location(text, error);
    if (!location) {
        return nullptr;
    }
    return SqlLedger::open(*location, look_only);
}

void replay_journals(BoardLedger& ledger, const QStringList& folders,
                     const std::function<void(const QString&)>& log) {
    QStringList seen;
    for (const QString& folder : folders) {
        const QString clean = QDir::cleanPath(QDir::current().absoluteFilePath(folder));
        if (folder.isEmpty() || seen.contains(clean)) {
            continue;
        }
        seen << clean;
        const Replay replay = replay_journal(clean, ledger);
        if (replay.written > 0) {
            log(QStringLiteral("Recorded %1 record(s) that were waiting in the journal in %2.")
                    .arg(replay.written)
                    .arg(clean));
        }
        if (replay.waiting > 0) {
            log(QStringLiteral("WARNING: %1 record(s) still wait in the journal in %2: %3")
                    .arg(replay.waiting)
                    .arg(clean, replay.problem));
        }
    }
}

}  // namespace skarvel
