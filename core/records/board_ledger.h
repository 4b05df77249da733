#pragma once

// The record of boards and of the operations run on them, as the engine
// sees it. The engine knows only this interface; the ledger itself (SQLite
// on a station, PostgreSQL shared by stations) lives in its own library, so
// that the engine and its tests stay free of databases.
//
// Nothing here ever holds key bytes: a key is its SHA-256 and where its
// file is.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace skarvel {

struct ImageRecord {
    quint32 address = 0;
    QString file_name;
    qint64 size = 0;
    QString sha256;
    bool verified = false;

    bool operator==(const ImageRecord&) const = default;
};

// One operation, appended once and never changed.
struct OperationRecord {
    QString id;         // unique; a replayed record with a known id is skipped
    QString mac;        // 12 upper-case hex digits; empty when none was read
    QString port;
    QString station;    // the host name of the computer that ran it
    QString operation;  // as the operation table names it
    QDateTime started;  // UTC
    QDateTime ended;    // UTC
    bool success = false;
    QString message;
    QString key_sha256;
    QList<ImageRecord> images;  // each image written
    // What the named eFuses that matter said before and after a burn, one
    // line each (never a key block's value); empty when not read.
    QString efuse_before;
    QString efuse_after;
    QString skarvel_version;
    QString tool_version;
    // Where the run writes flash: a record of its own says the write
    // started, before its first byte (`proof` STARTED, `run_id` the run's
    // id, no board), and the run's record says how it ended (`proof` DONE,
    // DONE_UNWATCHED or NOT_DONE). Empty for runs that write nothing, and
    // in records from before writes were proven this way.
    QString run_id;
    QString proof;
    // What flash encryption leaves readable of the partition table it wrote
    // ("Stays readable on the chip: nvs (...) at 0x9000, ..."); empty for
    // runs that wrote no table, or before this was recorded.
    QString coverage;

    bool operator==(const OperationRecord&) const = default;
};

// What the board's partition table leaves readable, as recorded with the
// newest successful run that wrote a table to it (`history` oldest first),
// saying when, and where a newer write of a table did not finish; that it
// is not known where that record says nothing of it; empty where no run
// wrote a table.
QString recorded_coverage(const QList<OperationRecord>& history);

namespace write_proof {
inline constexpr char STARTED[] = "started";
// Every image written and verified, and the first boot seen.
inline constexpr char DONE[] = "done";
// Every image written and verified; the first boot was not watched.
inline constexpr char DONE_UNWATCHED[] = "done, boot not watched";
// Started and not proven: failed, cancelled, unverified, boot not seen.
inline constexpr char NOT_DONE[] = "not done";
// Release mode's burns began on the board (its record says nothing of a
// write): a counter found at an even count afterwards is a release cut
// short, never encryption switched off on purpose.
inline constexpr char RELEASE_STARTED[] = "release started";
}  // namespace write_proof

// What is known of one board. Fields a run could not learn stay unset and
// leave the stored value as it was.
struct BoardRecord {
    QString mac;  // 12 upper-case hex digits
    QString chip;
    QString chip_description;  // esptool's "Chip type:" text
    QDateTime first_seen;
    QDateTime last_seen;
    QString key_sha256;  // the key burned into it
    QString key_path;    // where that key file is, on `key_station`
    QString key_station;
    std::optional<bool> encryption_on;
    QString protections;  // "JTAG disabled, UART download disabled"; empty: none
    std::optional<int> reflashes_left;
    std::optional<bool> burn_finished;
    // "development", "release", "release, NOT finished"; empty: no mode
    // known (no encryption yet, or the state could not be read).
    QString mode;
    // The flash's size as the board reported it; absent: not known.
    std::optional<qint64> flash_bytes;
    // From the ledger's side only: the last operation and who holds a claim.
    QString last_operation;
    bool last_success = false;
    QString last_message;
    QString last_station;
    QString claimed_by;
    QDateTime claimed_at;
};

// One record: an operation and, where the run learnt it, its board.
struct LedgerRecord {
    OperationRecord operation;
    std::optional<BoardRecord> board;
};

// How far into a station's record log a ledger holds every line of its own,
// with the fingerprint of the line that ends there (record_log::line_hash).
struct LogMark {
    QString log_id;
    qint64 bytes = 0;
    QByteArray tail;
    // The log was given every record the ledger held when it met it (a new
    // ledger, or a copy of an existing one): it can rebuild it whole.
    bool whole = false;
};

class BoardLedger {
  public:
    virtual ~BoardLedger() = default;

    // Why nothing can be recorded now (empty when records can be written):
    // cannot be opened, read-only, written by a newer Skarvel.
    virtual QString write_problem() = 0;
    // Where the ledger is, in words ("/path/ledger.sqlite", "postgresql
    // database skarvel on host db1").
    virtual QString where() const = 0;
    // The ledger's name in record logs: its kind and its one canonical
    // place ("sqlite:/srv/ledger.sqlite", "postgresql://db1:5432/skarvel").
    virtual QString name() const = 0;
    // The board recorded under `mac`; nullopt when unknown. `error` is set
    // when the lookup itself failed (and the result is then meaningless).
    virtual std::optional<BoardRecord> find_board(const QString& mac, QString* error) = 0;
    // The boards recorded with this key, by their MACs as the ledger keeps
    // them, in order; empty with `error` set when the lookup failed.
    virtual QStringList boards_with_key(const QString& key_sha256, QString* error) = 0;
    // Claims the board for one operation before its first burn, in one
    // transaction: empty when this operation holds it now, else why not
    // (another station's claim, or the ledger's failure). A claim older than
    // the ledger's limit is taken over, and `took_over` says whose it was.
    virtual QString claim(const QString& mac, const QString& operation_id,
                          const QString& station, QString* took_over) = 0;
    // Appends the operations it does not hold yet (a known id is skipped),
    // updates their boards (where given) and releases their claims, all in
    // one transaction; with `mark`, also notes how far into that record log
    // it now holds every line. Empty on success; `added` counts the
    // operations that were new.
    virtual QString record_all(const QList<LedgerRecord>& records,
                               const std::optional<LogMark>& mark = std::nullopt,
                               int* added = nullptr) = 0;
    QString record(const OperationRecord& operation, const std::optional<BoardRecord>& board) {
        return record_all({LedgerRecord{operation, board}});
    }
    // The mark record_all last noted for this record log (bytes 0 when
    // none); nullopt and `error` when it could not be read.
    virtual std::optional<LogMark> log_mark(const QString& log_id, QString* error) = 0;
    // Every operation recorded on the board, in the order they ended.
    virtual QList<OperationRecord> history(const QString& mac, QString* error) = 0;
};

// "48:27:E2:12:34:56", "4827e2123456" or "48-27-e2-12-34-56" as the ledger
// keeps it: "4827E2123456"; empty for anything that is not six bytes.
QString ledger_mac(const QString& text);
// "48:27:E2:12:34:56" from a stored MAC.
QString mac_display(const QString& mac);
// Stored MACs in a line: the first `named` shown, then "and 4 more".
QString macs_display(const QStringList& macs, int named);

// Times as the ledger and its journal keep them: ISO-8601 UTC text with
// milliseconds, which sorts as it reads; empty for no time.
QString ledger_time_text(const QDateTime& time);
QDateTime ledger_time(const QString& text);

// This computer's name, as records name their station: SKARVEL_STATION
// where it is set (at most 64 printable characters), else the host name.
QString station_name();

}  // namespace skarvel
