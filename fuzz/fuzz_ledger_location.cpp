// A ledger's name as a user types it (a PostgreSQL URL or a SQLite file):
// refused or parsed, never a crash, and a parsed one never carries a
// password.

#include <cstdint>
#include <cstdlib>

#include "ledger/ledger_location.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    QString error;
    if (const auto location = skarvel::parse_ledger_location(text, &error)) {
        const QString options = location->options.join(QLatin1Char(';'));
        if (options.contains(QStringLiteral("password"), Qt::CaseInsensitive) ||
            options.contains(QStringLiteral("passfile"), Qt::CaseInsensitive)) {
            std::abort();
        }
        location->describe();
    }
    return 0;
}
