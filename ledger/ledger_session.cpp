#include "ledger/ledger_session.h"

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

std::unique_ptr<SqlLedger> open_ledger(const QString& text, QString* error) {
    const auto location = parse_ledger_location(text, error);
    if (!location) {
        return nullptr;
    }
    return SqlLedger::open(*location);
}

}  // namespace skarvel
