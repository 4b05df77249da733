#pragma once

// Records that could not reach the ledger wait in a journal file beside the
// key files, one JSON object per line, and go into the ledger the next time
// it can be written. Replaying is safe to repeat: a record whose operation
// id the ledger knows is skipped.

#include <QString>
#include <optional>

#include "core/board_ledger.h"

namespace skarvel {

inline constexpr char JOURNAL_NAME[] = "skarvel-ledger-journal.jsonl";

struct JournalEntry {
    OperationRecord operation;
    std::optional<BoardRecord> board;
};

// Appends the entry to `folder`'s journal (made owner-only); empty on
// success, else why it could not be written.
QString append_to_journal(const QString& folder, const JournalEntry& entry);

struct Replay {
    int written = 0;  // records now in the ledger
    int waiting = 0;  // records still in the journal
    QString problem;  // why some are still waiting
    // The ledger refused a record (not a damaged line): later records wait
    // behind it, in their order.
    bool ledger_failed = false;
};

// Writes the journal's records into the ledger; those written leave the
// journal, which is removed once empty.
Replay replay_journal(const QString& folder, BoardLedger& ledger);

// The entry as one line of JSON, and back (nullopt for a damaged line).
QByteArray journal_line(const JournalEntry& entry);
std::optional<JournalEntry> journal_entry(const QByteArray& line);

}  // namespace skarvel
