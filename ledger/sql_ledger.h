#pragma once

// The ledger in a SQL database through Qt SQL: one schema and one set of
// queries for SQLite (a file on this station) and PostgreSQL (shared by
// stations). Each thread that uses it gets its own connection, as Qt SQL
// requires; every write is one transaction.

#include <QAtomicInteger>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <memory>

#include "core/records/board_ledger.h"
#include "ledger/ledger_location.h"

namespace skarvel {

// How long a claim holds before another station may take it over (saying so).
inline constexpr int CLAIM_HOURS = 12;

// The schema this Skarvel writes.
inline constexpr int LEDGER_SCHEMA_VERSION = 4;

// One page of boards, newest first; `after` continues from the last row of
// the page before (keyset paging: no page costs more than its rows).
struct BoardPageKey {
    QString last_seen;
    QString mac;
};

class SqlLedger : public BoardLedger {
  public:
    // Opens (and creates or upgrades) the ledger. It always returns a
    // ledger; one that could not be opened says why in write_problem() and
    // refuses every read and write with that reason.
    //
    // `look_only` (a dry run) neither creates nor upgrades anything: a
    // SQLite file that does not exist yet stands in as an empty ledger in a
    // temporary folder, and a database whose schema is not this Skarvel's
    // is read-only.
    static std::unique_ptr<SqlLedger> open(const LedgerLocation& location, bool look_only = false);
    // A ledger that refuses everything, saying `problem` (a name that was
    // refused, a lost ledger): so that nothing burns without a ledger that
    // was asked for. `awaits_fresh`: it refuses only until the user chooses
    // a fresh ledger.
    static std::unique_ptr<SqlLedger> unavailable(const QString& problem,
                                                  const std::optional<LedgerLocation>& location = {},
                                                  bool awaits_fresh = false);
    bool awaits_fresh_choice() const { return awaits_fresh_; }
    // SQLite's own check of the whole file; a damaged one makes lost() true.
    // Empty when it is whole (or not SQLite), else what the check found.
    QString check_whole();
    ~SqlLedger() override;

    QString write_problem() override;
    QString where() const override { return location_.describe(); }
    QString name() const override { return location_.name(); }
    std::optional<BoardRecord> find_board(const QString& mac, QString* error) override;
    QStringList boards_with_key(const QString& key_sha256, QString* error) override;
    QString claim(const QString& mac, const QString& operation_id, const QString& station,
                  QString* took_over) override;
    QString record_all(const QList<LedgerRecord>& records,
                       const std::optional<LogMark>& mark = std::nullopt,
                       int* added = nullptr) override;
    std::optional<LogMark> log_mark(const QString& log_id, QString* error) override;
    // Notes whether that record log holds every record of the ledger.
    QString set_log_whole(const QString& log_id, bool whole);
    // How many operations it holds; -1 and `error` when that cannot be read.
    qint64 operation_count(QString* error);

    // Read-only use: what prevents it, or empty.
    QString read_problem() const { return open_problem_; }
    // A call found the SQLite file damaged, or gone from its place: the
    // ledger must be opened again (which sets a damaged file aside).
    bool lost() const { return lost_; }
    // What its opening had to say besides a problem (a record log that
    // could not learn of it), for the front end to show.
    const QStringList& notes() const { return notes_; }
    // True for a ledger written by a newer Skarvel: it is read, not written.
    bool read_only() const { return !read_only_reason_.isEmpty(); }
    const LedgerLocation& location() const { return location_; }

    // Boards newest first, `limit` of them after `after`, whose MAC, chip,
    // key fingerprint or station contains `filter`.
    QList<BoardRecord> boards(const QString& filter, const std::optional<BoardPageKey>& after,
                              int limit, QString* error);
    static BoardPageKey page_key(const BoardRecord& board);
    // Every operation on a board, in the order they ended, with its images.
    QList<OperationRecord> history(const QString& mac, QString* error) override;
    // Whether an operation with this id is recorded.
    std::optional<bool> has_operation(const QString& id, QString* error);
    // Gives up the claim on a board, whoever holds it; what it was, or why not.
    QString release(const QString& mac, QString* released_from);
    // Every board, `batch` at a time, for export; stops when `each` says false.
    QString for_each_board(const std::function<bool(const BoardRecord&)>& each);

  private:
    // The connection for the calling thread: kept for the thread that opened
    // the ledger, made for one call (and closed after it) on any other, since
    // a Qt SQL connection belongs to the thread that made it.
    class Connection {
      public:
        explicit Connection(SqlLedger& ledger);
        ~Connection();
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;
        QSqlDatabase& db() { return db_; }
        // After a failed read: the kept connection is made again next time
        // (a server restarted since would otherwise fail every read).
        QString failed(const QString& error);

      private:
        SqlLedger& ledger_;
        QSqlDatabase db_;
        QString owned_;  // the name of a connection made for this call
    };

    // Every change's start: the ledger takes writes, and a write
    // transaction is open on the calling thread's connection.
    class Write;

    explicit SqlLedger(LedgerLocation location);
    bool sqlite() const { return location_.kind == LedgerLocation::Kind::SQLite; }
    QSqlDatabase make_connection(const QString& name) const;
    // A driver's error in words; notes a damaged or vanished SQLite file.
    QString error_text(const QString& driver_text) const;
    void settle(QSqlDatabase& db) const;  // a new connection's settings
    QString prepare();
    // One record inside a write transaction; `known` when it was held already.
    QString insert(QSqlDatabase& db, const OperationRecord& operation,
                   const std::optional<BoardRecord>& board, bool* known);
    // The station's record log learns of the ledger (sql_ledger_seed.cpp):
    // made new here (`made_from` 0), or an existing ledger whose records the
    // log lacks (copied into it); -1: the schema was already this version.
    void tell_record_log(int made_from);
    QString seed_record_log(const QString& log);
    // The schema's version in `db`; 0 where there is none yet.
    int schema_version(QSqlDatabase& db, QString* problem) const;

    LedgerLocation location_;
    QString base_name_;
    void* home_thread_ = nullptr;
    QAtomicInteger<quint64> made_ = 0;  // connections made for other threads
    QString open_problem_;
    QString read_only_reason_;
    bool look_only_ = false;
    // Look-only, and no schema at all: every read finds nothing (there are
    // no tables to ask), every write is refused.
    bool unmade_ = false;
    bool creating_ = false;  // the preparation may make the SQLite file
    bool prepared_ = false;  // the preparation is over
    QStringList notes_;
    bool awaits_fresh_ = false;
    mutable std::atomic<bool> lost_ = false;
    std::unique_ptr<QTemporaryDir> stand_in_;  // a look-only ledger's empty stand-in
    QString stand_in_path_;
    // The SQLite file the connections open: the stand-in where there is one.
    QString sqlite_file() const { return stand_in_ ? stand_in_path_ : location_.path; }
};

// Why a database error happened, in words a user can act on.
QString ledger_error_text(const QString& driver_text, const LedgerLocation& location);
// Whether SQLite's error says the file is damaged.
bool is_damage(const QString& driver_text);

}  // namespace skarvel
