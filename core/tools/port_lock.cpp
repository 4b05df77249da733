#include "core/tools/port_lock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace skarvel {

namespace {

QString lock_dir() {
    const QString configured = qEnvironmentVariable("SKARVEL_LOCK_DIR");
    if (!configured.isEmpty()) {
        return configured;
    }
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return lock_folder_among({QStringLiteral("/run/lock"), QStringLiteral("/var/lock"),
                              QDir::tempPath(), runtime});
}

}  // namespace

QString lock_folder_among(const QStringList& candidates) {
    for (const QString& folder : candidates) {
        const QFileInfo info(folder);
        if (!folder.isEmpty() && info.isDir() && info.isWritable()) {
            return folder;
        }
    }
    return QDir::tempPath();
}

QString PortLock::refusal(const QString& port) const {
    return busy_ ? QStringLiteral("The port %1 is in use by %2: nothing was done.").arg(port, problem_)
                 : QStringLiteral("The port %1 cannot be locked for this run: %2. Nothing was "
                                  "done.")
                       .arg(port, problem_);
}

QString port_lock_path(const QString& port) {
    const QString resolved = QFileInfo(port).canonicalFilePath();
    QString name = resolved.isEmpty() ? port : resolved;
    // Not the serial port class's own "LCK..ttyUSB0": that one it takes itself.
    QString safe;
    for (const QChar c : name) {
        safe += c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('.')
                    ? c
                    : QChar(QLatin1Char('_'));
    }
    return QDir(lock_dir()).filePath(QStringLiteral("skarvel-port-%1.lock").arg(safe));
}

#ifdef Q_OS_UNIX

PortLock::PortLock(const QString& port, const QString& holder) : path_(port_lock_path(port)) {
    const QByteArray file = QFile::encodeName(path_);
    // Readable by everyone: another user's Skarvel must be able to say who
    // holds the port. Never removed: a file unlinked while another process
    // waits on it would let two processes hold "the" lock.
    const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    const int use = fd >= 0 ? fd : ::open(file.constData(), O_RDONLY | O_CLOEXEC);
    if (use < 0) {
        problem_ = QStringLiteral("the lock file %1 cannot be opened (%2)")
                       .arg(path_, QString::fromLocal8Bit(strerror(errno)));
        return;
    }
    if (::flock(use, LOCK_EX | LOCK_NB) != 0) {
        char buffer[512] = {};
        const ssize_t n = ::pread(use, buffer, sizeof buffer - 1, 0);
        const QString who = n > 0 ? QString::fromUtf8(buffer, int(n)).trimmed() : QString();
        problem_ = who.isEmpty() ? QStringLiteral("another Skarvel process")
                                 : QStringLiteral("another Skarvel process (%1)").arg(who);
        busy_ = true;
        ::close(use);
        return;
    }
    fd_ = use;
    if (fd >= 0) {
        const QByteArray text = QStringLiteral("pid %1, %2")
                                    .arg(QCoreApplication::applicationPid())
                                    .arg(holder)
                                    .toUtf8();
        if (::ftruncate(fd_, 0) == 0) {
            [[maybe_unused]] const ssize_t written = ::pwrite(fd_, text.constData(), text.size(), 0);
        }
    }
}

PortLock::~PortLock() {
    if (fd_ >= 0) {
        if (::ftruncate(fd_, 0) != 0) {
            // Leaving the old holder's name costs nothing: the lock itself is free.
        }
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

#else

PortLock::PortLock(const QString& port, const QString&) : path_(port_lock_path(port)) {
    fd_ = 0;  // other systems: their serial ports are opened exclusively anyway
}

PortLock::~PortLock() = default;

#endif

}  // namespace skarvel
