#pragma once

// One board, one Skarvel: a lock per serial port, so that two Skarvel
// processes (two windows, a window and the command line) never drive one
// port at once. The lock is a file in the system's lock folder, keyed by the
// port's resolved device path and held with flock(): the kernel releases it
// when its holder dies, so a stale lock is simply taken over. The file
// names its holder, for the message the second process shows.

#include <QString>
#include <QStringList>
#include <memory>

namespace skarvel {

class PortLock {
  public:
    // Takes the lock for `port`; `holder` says who asks (program and
    // operation). Check held() afterwards.
    PortLock(const QString& port, const QString& holder);
    ~PortLock();
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    bool held() const { return fd_ >= 0; }
    // When not held: who holds it, or why it could not be taken.
    const QString& problem() const { return problem_; }
    const QString& lock_file() const { return path_; }
    // When not held, what a front end says: "The port COM3 is in use by
    // another Skarvel process (...): nothing was done.", or that the port
    // could not be locked and why.
    QString refusal(const QString& port) const;

  private:
    bool busy_ = false;  // another process holds it (else: the lock file failed)
    int fd_ = -1;
    QString path_;
    QString problem_;
};

// The lock file for a port: the resolved device path (links followed), made
// into a file name, in the lock folder (the first of /run/lock, /var/lock and
// the temporary folder that this user may write in; SKARVEL_LOCK_DIR
// overrides it).
QString port_lock_path(const QString& port);

// The first of the folders that exists and takes new files (some systems
// keep /run/lock for root alone); the temporary folder when none does.
QString lock_folder_among(const QStringList& candidates);

}  // namespace skarvel
