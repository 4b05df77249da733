// The device ledger at production size: 100,000 boards and 500,000
// operation records, in each backend. Measures what a station feels: a
// board looked up by its MAC, an operation recorded (with its board) into
// the ledger alone and as a run records it (into the station's record log,
// on the disk, then from the log into the ledger), and the Devices tab's
// first page (unfiltered and filtered).
//
//   ledger_scale [--boards N] [--postgres SOCKET_FOLDER DATABASE]
//
// The ledger is filled in bulk (one transaction per 10,000 rows) with the
// same tables Skarvel writes; the measured calls are Skarvel's own.

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/records/record_log.h"
#include "core/records/record_replay.h"
#include "ledger/sql_ledger.h"
#include "ui/devices_model.h"

using namespace skarvel;

namespace {

// Fixed prefix plus n as six upper-case hex digits: board 255 is 4827E20000FF. fill() and
// measure() both use this formula, which is why a random n below the board count names a board
// that was filled in. The result stays at twelve digits while n is at most 0xFFFFFF.
QString mac_of(int n) {
    return QStringLiteral("4827E2%1").arg(n, 6, 16, QLatin1Char('0')).toUpper();
}

// Boards lie seven seconds apart (board 10 is 70 seconds after board 0), so no two share a
// last_seen time.
QString time_of(int n) {
    return QDateTime::fromSecsSinceEpoch(1767225600LL + n * 7, Qt::UTC).toString(Qt::ISODateWithMs);
}

// Loads the rows over a second, plain Qt connection named "fill" and returns false at the first
// statement or commit that fails. MACs and operation ids depend only on n and k, so a second fill
// of the same database would produce the same ones again; it has to start empty.
bool fill(const LedgerLocation& location, int boards, int operations_per_board) {
    // The schema as Skarvel makes it.
    SqlLedger::open(location);
    QSqlDatabase db = QSqlDatabase::addDatabase(
        location.kind == LedgerLocation::Kind::SQLite ? "QSQLITE" : "QPSQL", "fill");
    db.setDatabaseName(location.kind == LedgerLocation::Kind::SQLite ? location.path
                                                                     : location.database);
    // For PostgreSQL this is the socket folder: libpq takes a host that begins with a slash as a
    // directory, not as a network name.
    db.setHostName(location.host);
    db.setUserName(location.user);
    if (!db.open()) {
        std::fprintf(stderr, "cannot open: %s\n", qPrintable(db.lastError().text()));
        return false;
    }
    QSqlQuery board(db);
    QSqlQuery op(db);
    // The five placeholders are bound by position, so the loop must add mac, first_seen,
    // last_seen, key_sha256 and key_path in exactly this order.
    board.prepare("INSERT INTO boards (mac, chip, chip_description, first_seen, last_seen, "
                  "key_sha256, key_path, key_station, encryption_on, protections, reflashes_left, "
                  "burn_finished, last_operation, last_success, last_message, last_station) "
                  "VALUES (?, 'esp32s3', 'ESP32-S3 (QFN56)', ?, ?, ?, ?, 'bench-1', 1, '', 1, 1, "
                  "'full', 1, 'Full process completed', 'bench-1')");
    op.prepare("INSERT INTO operations (id, mac, port, station, operation, started_at, ended_at, "
               "success, message, key_sha256) VALUES (?, ?, '/dev/ttyUSB0', 'bench-1', 'full', "
               "?, ?, 1, 'Full process completed', ?)");
    for (int n = 0; n < boards; ++n) {
        // At boards 0, 10000, 20000 and so on, the batch before is committed and a new one begun.
        // The count is of boards, so with five operations each a batch holds 60,000 inserts.
        if (n % 10000 == 0) {
            if (n > 0 && !db.commit()) {
                return false;
            }
            db.transaction();
        }
        const QString mac = mac_of(n);
        // Only shaped like a SHA-256 in hex, not a digest of anything: 255 becomes 62 times 'a'
        // followed by "ff".
        const QString sha = QString::number(n, 16).rightJustified(64, QLatin1Char('a'));
        board.addBindValue(mac);
        board.addBindValue(time_of(n));
        board.addBindValue(time_of(n));
        board.addBindValue(sha);
        board.addBindValue(QStringLiteral("/keys/%1.bin").arg(mac));
        if (!board.exec()) {
            std::fprintf(stderr, "%s\n", qPrintable(board.lastError().text()));
            return false;
        }
        for (int k = 0; k < operations_per_board; ++k) {
            op.addBindValue(QStringLiteral("%1-%2").arg(mac).arg(k));
            op.addBindValue(mac);
            op.addBindValue(time_of(n));
            op.addBindValue(time_of(n));
            op.addBindValue(sha);
            if (!op.exec()) {
                std::fprintf(stderr, "%s\n", qPrintable(op.lastError().text()));
                return false;
            }
        }
    }
    // The loop commits a batch only when the next one begins, so the last is still open here:
    // boards 90000 to 99999 of 100,000.
    const bool ok = db.commit();
    // Qt wants no query or database handle left on a connection when removeDatabase is called. The
    // queries go first, then the handle, and the name "fill" is free again for the other backend.
    board = QSqlQuery();
    op = QSqlQuery();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("fill");
    return ok;
}

struct Figures {
    double median_ms = 0;
    double p99_ms = 0;
};

// Takes the samples by value, so sorting leaves the caller's order alone, and needs at least one.
// Both figures are picked by index: 1000 samples give the sorted entries 500 and 990, while 20
// give 10 and 19, so there the p99 is simply the slowest.
Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

// Fills one ledger, then times lookups, records and pages on a single SqlLedger, in that order.
// The figures are printed together at the end, so a step that fails leaves early without any.
void measure(const char* name, const LedgerLocation& location, int boards) {
    QElapsedTimer timer;
    timer.start();
    if (!fill(location, boards, 5)) {
        return;
    }
    std::printf("%s: %d boards, %d operations filled in %.1f s\n", name, boards, boards * 5,
                timer.elapsed() / 1000.0);
    auto ledger = SqlLedger::open(location);
    if (!ledger->write_problem().isEmpty()) {
        std::printf("  %s\n", qPrintable(ledger->write_problem()));
        return;
    }
    std::vector<double> lookups;
    QString error;
    for (int i = 0; i < 1000; ++i) {
        const QString mac = mac_of(int(QRandomGenerator::global()->bounded(boards)));
        timer.start();
        const auto found = ledger->find_board(mac, &error);
        lookups.push_back(timer.nsecsElapsed() / 1e6);
        // Each MAC asked for was filled in, so finding nothing counts as a failure, not as a quick
        // sample. The time was already taken before this test.
        if (!found) {
            std::printf("  lookup failed: %s\n", qPrintable(error));
            return;
        }
    }
    std::vector<double> records;
    std::vector<double> logged;
    // The random name keeps records left in the log of an earlier run from being replayed into
    // this ledger.
    const QString log = QDir::temp().filePath(
        QStringLiteral("skarvel-bench-%1.jsonl").arg(QUuid::createUuid().toString(QUuid::Id128)));
    // The two ways of recording take turns, which gives 200 samples each and lets both meet the
    // ledger at nearly the same size.
    for (int i = 0; i < 400; ++i) {
        const QString mac = mac_of(int(QRandomGenerator::global()->bounded(boards)));
        OperationRecord op;
        op.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        op.mac = mac;
        op.station = "bench-1";
        op.operation = "encrypt_flash";
        op.started = op.ended = QDateTime::currentDateTimeUtc();
        op.success = true;
        op.images = {{0x10000, "app.bin", 917504, QString(64, 'c'), true}};
        BoardRecord board;
        board.mac = mac;
        board.last_seen = op.ended;
        board.encryption_on = true;
        timer.start();
        QString problem;
        if (i % 2 == 0) {
            problem = ledger->record(op, board);
            records.push_back(timer.nsecsElapsed() / 1e6);
        } else {
            // As a run keeps its record: the log first, then the ledger
            // from the log (from the mark it keeps).
            problem = record_log::append(log, ledger->name(), {{op, board}});
            // The sample covers both the append and the replay. Records still waiting after the
            // replay have not reached the ledger, so the replay's problem is taken over even
            // though the append succeeded.
            if (problem.isEmpty()) {
                const record_log::Replayed replayed = record_log::replay(log, *ledger);
                problem = replayed.waiting > 0 ? replayed.problem : QString();
            }
            logged.push_back(timer.nsecsElapsed() / 1e6);
        }
        if (!problem.isEmpty()) {
            std::printf("  record failed: %s\n", qPrintable(problem));
            return;
        }
    }
    QFile::remove(log);
    std::vector<double> pages;
    std::vector<double> filtered;
    DevicesModel model;
    for (int i = 0; i < 20; ++i) {
        timer.start();
        model.show(ledger.get(), {});
        pages.push_back(timer.nsecsElapsed() / 1e6);
        timer.start();
        // The filter text changes every round, from 4827E200 at i = 0 to 4827E285 at i = 19, so no
        // round repeats an earlier filter.
        model.show(ledger.get(), QStringLiteral("4827E2%1").arg(i * 7, 2, 16, QLatin1Char('0')));
        filtered.push_back(timer.nsecsElapsed() / 1e6);
    }
    const Figures lookup = figures(lookups);
    const Figures record = figures(records);
    const Figures through_log = figures(logged);
    const Figures page = figures(pages);
    const Figures filter = figures(filtered);
    std::printf("  board by MAC:        median %.3f ms, p99 %.3f ms (1000 lookups)\n",
                lookup.median_ms, lookup.p99_ms);
    std::printf("  record an operation: median %.2f ms, p99 %.2f ms (200 records)\n",
                record.median_ms, record.p99_ms);
    std::printf("  the same, log first: median %.2f ms, p99 %.2f ms (200 records)\n",
                through_log.median_ms, through_log.p99_ms);
    std::printf("  Devices first page:  median %.1f ms, p99 %.1f ms (%d rows)\n", page.median_ms,
                page.p99_ms, DevicesModel::PAGE);
    std::printf("  filtered first page: median %.1f ms, p99 %.1f ms\n", filter.median_ms,
                filter.p99_ms);
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the QApplication, whose constructor picks the platform plugin. A platform
    // the user has set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");  // the model needs no display
    }
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({"boards", "boards in the ledger", "N", "100000"});
    parser.addOption({"postgres", "socket folder of a PostgreSQL server", "FOLDER"});
    parser.addOption({"database", "an empty database on that server", "NAME", "skarvel_bench"});
    parser.process(app);
    const int boards = parser.value("boards").toInt();
    // Removed with the SQLite ledger when main returns; rows written to a PostgreSQL database stay
    // there.
    QTemporaryDir dir;
    // The ledgers made here are told to a record log of the benchmark's own.
    qputenv("SKARVEL_RECORD_LOG", QFile::encodeName(dir.filePath("station-records.jsonl")));
    LedgerLocation sqlite;
    sqlite.path = dir.filePath("ledger.sqlite");
    measure("SQLite", sqlite, boards);
    if (parser.isSet("postgres")) {
        LedgerLocation pg;
        pg.kind = LedgerLocation::Kind::PostgreSQL;
        pg.host = parser.value("postgres");
        pg.user = "skarvel";
        pg.database = parser.value("database");
        measure("PostgreSQL", pg, boards);
    }
    return 0;
}
