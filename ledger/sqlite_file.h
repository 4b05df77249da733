#pragma once

// A SQLite ledger as a file on this station. SQLite's rules for sharing one
// file between processes decide what is here:
// - its locks are POSIX locks, held per process and dropped when any
//   descriptor of the file in that process is closed, so Skarvel keeps no
//   connection open between calls and opens the file through SQLite only;
// - the file is opened by one canonical path, so that every process finds
//   the same -wal and -shm beside it;
// - WAL mode needs shared memory on one machine: no network file system;
// - nothing moves the file or its -wal and -shm while a connection is open.

#include <QDateTime>
#include <QList>
#include <QString>

namespace skarvel::sqlite_file {

// The path with its folder's (and, where it exists, its own) links
// resolved. The folder must exist; otherwise the path as given.
QString canonical_path(const QString& path);

// Why a SQLite ledger cannot live on a file system of this type (as
// /proc/self/mountinfo names it: "nfs4", "cifs", "fuse.sshfs"); empty where
// it can.
QString file_system_problem(const QByteArray& type, const QString& path);
// The same for the file system that holds `path`'s folder.
QString file_system_problem(const QString& path);

// A process that holds the database: it has a connection open.
struct Holder {
    qint64 pid = 0;
    QString program;  // its name, where it can be read
};

// Every other process that holds a lock on the file or its -shm (read from
// /proc/locks; empty where the system does not say).
QList<Holder> holders(const QString& path);
// "skarvel (process 4242), pellmark_cli_v3 (process 4250)".
QString holders_text(const QList<Holder>& holders);

// The file, its -wal and its -shm, moved aside together under
// "<name>.damaged-<UTC time>" while no process holds them; nothing is
// overwritten or deleted. `moved_to` is the file's new name; `problem` says
// why it was not done (the processes to close, where they are known).
struct SetAside {
    QString moved_to;
    QString problem;
};
SetAside set_aside(const QString& path, const QDateTime& now = QDateTime::currentDateTimeUtc());

}  // namespace skarvel::sqlite_file
