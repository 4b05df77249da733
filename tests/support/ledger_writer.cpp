// A process that writes records into a ledger, for tests and benchmarks of
// many processes sharing one SQLite file:
//
//   test_ledger_writer LEDGER COUNT TAG [--poke] [--log]
//
// records COUNT operations (ids TAG-0 ...) on COUNT boards, each with its
// board. --poke opens and closes the database file and its -shm between
// records, as other code in a process (a file dialog guessing a file's
// type) does. --log puts each record into the station's record log first,
// as a run does. Prints "recorded N" and exits 0, or says what failed and
// exits 1.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <cstdio>

#include "core/records/record_log.h"
#include "ledger/ledger_session.h"

using namespace skarvel;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: test_ledger_writer LEDGER COUNT TAG [--poke]\n");
        return 2;
    }
    QString error;
    const auto ledger = open_ledger(args[1], &error);
    if (!ledger || !ledger->read_problem().isEmpty()) {
        std::fprintf(stderr, "not opened: %s\n",
                     qPrintable(ledger ? ledger->read_problem() : error));
        return 1;
    }
    const int count = args[2].toInt();
    const QString tag = args[3];
    const bool poke = args.contains(QStringLiteral("--poke"));
    const bool log = args.contains(QStringLiteral("--log"));
    const QString path = ledger->location().path;
    for (int i = 0; i < count; ++i) {
        OperationRecord op;
        op.id = QStringLiteral("%1-%2").arg(tag).arg(i);
        // A MAC per record, the same in every run with this tag.
        op.mac = QString::fromLatin1(
                     QCryptographicHash::hash(op.id.toUtf8(), QCryptographicHash::Sha256).toHex().left(12))
                     .toUpper();
        op.station = tag;
        op.operation = QStringLiteral("full");
        op.started = QDateTime::currentDateTimeUtc();
        op.ended = op.started;
        op.success = true;
        op.message = QStringLiteral("Full process completed");
        op.images = {{0x10000, QStringLiteral("app.bin"), 1024, QString(64, QLatin1Char('c')), true}};
        BoardRecord board;
        board.mac = op.mac;
        board.chip = QStringLiteral("esp32c3");
        board.last_seen = op.ended;
        board.encryption_on = true;
        board.burn_finished = true;
        if (log) {
            if (const QString problem =
                    record_log::append(record_log::station_log_path(), ledger->name(), {{op, board}});
                !problem.isEmpty()) {
                std::fprintf(stderr, "log %d: %s\n", i, qPrintable(problem));
                return 1;
            }
        }
        if (const QString problem = ledger->record(op, board); !problem.isEmpty()) {
            std::fprintf(stderr, "record %d: %s\n", i, qPrintable(problem));
            return 1;
        }
        if (poke) {
            for (const QString& file : {path, path + QStringLiteral("-shm")}) {
                QFile other(file);
                if (other.open(QIODevice::ReadOnly)) {
                    other.read(16);
                }
            }
        }
    }
    std::printf("recorded %d\n", count);
    return 0;
}
