// A station's record log as it may be found on a disk: cut by a crash,
// edited by hand, another file altogether. Read whole or from any byte on,
// never a crash, and what comes back stays inside the file.

#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>

#include "core/records/record_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("station-records.jsonl"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::abort();
        }
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    const qint64 from = size > 0 ? qint64(data[0]) % qint64(size + 1) : 0;
    for (const qint64 start : {qint64(0), from}) {
        const skarvel::record_log::Contents contents = skarvel::record_log::read(path, start);
        if (contents.end > qint64(size)) {
            std::abort();
        }
        for (const skarvel::record_log::Line& line : contents.lines) {
            if (line.start < start || line.end <= line.start || line.end > contents.end) {
                std::abort();
            }
            if (line.record && line.record->operation.id.isEmpty()) {
                std::abort();
            }
        }
    }
    skarvel::record_log::record_from_json(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    return 0;
}
