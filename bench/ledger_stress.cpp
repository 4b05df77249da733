// Many processes of one station on one SQLite ledger, for as long as it
// takes: writer processes recording boards (each poking the file between
// records, as a file dialog in a window once did), beside command lines
// that list the ledger and show a board over and over. At the end SQLite's
// own integrity check, and every record counted. The long form of the
// suite's stress test.
//
//   ledger_stress [--writers N] [--records N] [--readers N]

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Returns the integrity result and the two row counts as one line, such as "ok 16000 16000".
// Python's sqlite3 opens the file read-only, so the check cannot alter what it judges. Standard
// error is added to the text, so a script that fails with a traceback cannot match the expected
// line.
QString check(const QString& path) {
    QProcess python;
    python.start(QStringLiteral(SKARVEL_BENCH_PYTHON),
                 {"-c",
                  "import sqlite3, sys\n"
                  "c = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)\n"
                  "i = c.execute('PRAGMA integrity_check').fetchall()\n"
                  "o = c.execute('SELECT COUNT(*) FROM operations').fetchone()[0]\n"
                  "b = c.execute('SELECT COUNT(*) FROM boards').fetchone()[0]\n"
                  "print(i[0][0] if len(i) == 1 else i, o, b)\n",
                  path});
    python.waitForFinished(-1);
    return QString::fromUtf8(python.readAllStandardOutput() + python.readAllStandardError()).trimmed();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({"writers", "writer processes", "N", "8"});
    parser.addOption({"records", "records each writer makes", "N", "2000"});
    parser.addOption({"readers", "command lines listing and showing at once", "N", "2"});
    parser.process(app);
    const int writers = parser.value("writers").toInt();
    const int records = parser.value("records").toInt();
    const int readers = parser.value("readers").toInt();

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ledger.sqlite"));
    // Writers and readers all get this environment, so they share one ledger and one record log,
    // and their home is the temporary folder as well.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SKARVEL_LEDGER"), path);
    env.insert(QStringLiteral("SKARVEL_RECORD_LOG"), dir.filePath(QStringLiteral("records.jsonl")));
    env.insert(QStringLiteral("HOME"), dir.path());

    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<QProcess>> running;
    for (int w = 0; w < writers; ++w) {
        auto writer = std::make_unique<QProcess>();
        writer->setProcessEnvironment(env);
        writer->start(QStringLiteral(SKARVEL_BENCH_WRITER),
                      {path, QString::number(records), QStringLiteral("w%1").arg(w), "--poke"});
        running.push_back(std::move(writer));
    }
    int reads = 0;
    int read_failures = 0;
    const auto writing = [&running] {
        return std::any_of(running.begin(), running.end(), [](const std::unique_ptr<QProcess>& p) {
            return p->state() != QProcess::NotRunning;
        });
    };
    // Each round starts all its readers together and waits for the last of them before looking at
    // the writers again. Even-numbered readers list and odd ones show a board, so `--readers 1`
    // only lists.
    while (writing()) {
        std::vector<std::unique_ptr<QProcess>> reading;
        for (int r = 0; r < readers; ++r) {
            auto reader = std::make_unique<QProcess>();
            reader->setProcessEnvironment(env);
            reader->start(QStringLiteral(SKARVEL_BENCH_CLI),
                          r % 2 == 0 ? QStringList{"ledger", "list"}
                                     : QStringList{"ledger", "show", "02:00:00:00:00:01"});
            reading.push_back(std::move(reader));
        }
        for (auto& reader : reading) {
            reader->waitForFinished(-1);
            const QByteArray said = reader->readAllStandardOutput();
            // Judged by the words on standard output alone; a reader that prints both still counts
            // once.
            read_failures += said.contains("damaged") || said.contains("malformed") ? 1 : 0;
            ++reads;
        }
        // No event loop runs here, so these waits are what let QProcess notice that a writer has
        // ended; without them writing() could stay true for good. One millisecond each keeps the
        // next round of readers close behind.
        for (auto& writer : running) {
            writer->waitForFinished(1);
        }
    }
    int failed_writers = 0;
    for (auto& writer : running) {
        failed_writers += writer->exitCode() == 0 ? 0 : 1;
        if (writer->exitCode() != 0) {
            std::printf("writer failed: %s\n", writer->readAllStandardError().constData());
        }
    }
    // Includes the last round of readers, which may outlast the last writer, so the rate printed
    // below can come out slightly low.
    const double seconds = clock.elapsed() / 1000.0;
    const QString checked = check(path);
    std::printf("%d writers x %d records (poking the file between records), %d command lines "
                "reading at a time\n",
                writers, records, readers);
    std::printf("  %.1f s, %.0f records/s, %d reads (%d saw damage), %d writer(s) failed\n",
                seconds, writers * records / seconds, reads, read_failures, failed_writers);
    std::printf("  integrity check, operations, boards: %s (expected ok %d %d)\n",
                qPrintable(checked), writers * records, writers * records);
    // Both counts must equal writers times records, which holds only if every record is for a
    // board of its own. arg() fills both %1 places: 8 writers with 2000 records expect "ok 16000
    // 16000".
    const bool whole = checked == QStringLiteral("ok %1 %1").arg(writers * records);
    return whole && failed_writers == 0 && read_failures == 0 ? 0 : 1;
}
