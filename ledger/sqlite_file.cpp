#include "ledger/sqlite_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace skarvel::sqlite_file {

namespace {

// File systems whose locks or shared memory do not reach every machine
// that uses them (network, cluster and virtual-machine shares).
constexpr const char* NETWORK_TYPES[] = {
    "nfs",        "nfs4",       "cifs",     "smb3",         "smbfs",       "9p",
    "afs",        "ceph",       "glusterfs", "lustre",      "gpfs",        "ocfs2",
    "gfs2",       "davfs",      "ncpfs",    "coda",         "vboxsf",      "fuse.sshfs",
    "fuse.glusterfs", "fuse.s3fs", "fuse.rclone", "fuse.vmhgfs-fuse", "fuse.ceph",
    "fuse.davfs2",
};

// SQLite's lock bytes: the pending byte, the reserved byte and the range
// of shared locks that follow it.
constexpr qint64 PENDING_BYTE = 0x40000000;
constexpr qint64 LOCK_BYTES = 2 + 510;

QStringList companions(const QString& path) {
    return {path + QStringLiteral("-wal"), path + QStringLiteral("-shm"),
            path + QStringLiteral("-journal")};
}

#ifdef Q_OS_UNIX
// The file as /proc/locks names it: "fe:00:10952885".
QString lock_name(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return {};
    }
    return QStringLiteral("%1:%2:%3")
        .arg(major(info.st_dev), 2, 16, QLatin1Char('0'))
        .arg(minor(info.st_dev), 2, 16, QLatin1Char('0'))
        .arg(quint64(info.st_ino));
}
#endif

}  // namespace

QString canonical_path(const QString& path) {
    const QFileInfo info(path);
    if (info.exists()) {
        return info.canonicalFilePath();
    }
    const QString folder = QDir(info.absolutePath()).canonicalPath();
    return folder.isEmpty() ? path : QDir(folder).filePath(info.fileName());
}

QString file_system_problem(const QByteArray& type, const QString& path) {
    for (const char* network : NETWORK_TYPES) {
        if (type == network) {
            return QStringLiteral(
                       "the ledger %1 is on a network file system (%2): SQLite keeps a "
                       "ledger's locks and shared memory on one machine, and across a network "
                       "they do not hold, so the file gets damaged. Keep a SQLite ledger on "
                       "this station's own disk; stations that share one ledger share it in "
                       "PostgreSQL (postgresql://user@host/database).")
                .arg(path, QString::fromLatin1(type));
        }
    }
    return {};
}

QString file_system_problem(const QString& path) {
    const QStorageInfo storage(QFileInfo(path).absolutePath());
    return storage.isValid() ? file_system_problem(storage.fileSystemType(), path) : QString();
}

QList<Holder> holders(const QString& path) {
    QList<Holder> found;
#ifdef Q_OS_LINUX
    QStringList names;
    for (const QString& file : {path, path + QStringLiteral("-shm")}) {
        if (const QString name = lock_name(file); !name.isEmpty()) {
            names << name;
        }
    }
    QFile locks(QStringLiteral("/proc/locks"));
    if (names.isEmpty() || !locks.open(QIODevice::ReadOnly)) {
        return found;
    }
    const qint64 self = ::getpid();
    for (const QByteArray& line : locks.readAll().split('\n')) {
        // "1: POSIX  ADVISORY  READ 4263 fe:00:10952885 128 128"
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || !names.contains(QString::fromLatin1(fields.at(5)))) {
            continue;
        }
        const qint64 pid = fields.at(4).toLongLong();
        if (pid <= 0 || pid == self ||
            std::any_of(found.cbegin(), found.cend(),
                        [pid](const Holder& holder) { return holder.pid == pid; })) {
            continue;
        }
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        const QString program =
            comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll()).trimmed() : QString();
        found << Holder{pid, program};
    }
#else
    Q_UNUSED(path);
#endif
    return found;
}

QString holders_text(const QList<Holder>& holders) {
    QStringList said;
    for (const Holder& holder : holders) {
        said << (holder.program.isEmpty()
                     ? QStringLiteral("process %1").arg(holder.pid)
                     : QStringLiteral("%1 (process %2)").arg(holder.program).arg(holder.pid));
    }
    return said.join(QStringLiteral(", "));
}

SetAside set_aside(const QString& path, const QDateTime& now) {
    SetAside result;
    if (!QFileInfo::exists(path)) {
        result.problem = QStringLiteral("there is no file %1").arg(path);
        return result;
    }
    // One name free for the file and each companion that is there.
    const QString stamp = now.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target;
    for (int n = 1; target.isEmpty(); ++n) {
        const QString candidate = QStringLiteral("%1.damaged-%2%3")
                                      .arg(path, stamp, n == 1 ? QString() : QStringLiteral("-%1").arg(n));
        bool free = !QFileInfo::exists(candidate);
        for (const QString& companion : companions(candidate)) {
            free = free && !QFileInfo::exists(companion);
        }
        if (free) {
            target = candidate;
        }
    }
#ifdef Q_OS_UNIX
    // SQLite's exclusive lock, held while the files move: a connection that
    // is open, or opening, keeps them where they are. This process holds no
    // connection of its own to the file now, so closing this descriptor
    // drops nobody's locks but this one.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        result.problem = QStringLiteral("%1 cannot be opened to be set aside: %2")
                             .arg(path, QString::fromLocal8Bit(strerror(errno)));
        return result;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = PENDING_BYTE;
    lock.l_len = LOCK_BYTES;
    if (::fcntl(fd, F_SETLK, &lock) != 0) {
        ::close(fd);
        const QList<Holder> open = holders(path);
        result.problem =
            open.isEmpty()
                ? QStringLiteral("another program has %1 open: close it, then try again").arg(path)
                : QStringLiteral("%1 has %2 open: close %3, then try again")
                      .arg(holders_text(open), path,
                           open.size() == 1 ? QStringLiteral("it") : QStringLiteral("them"));
        return result;
    }
#endif
    // The -wal and -shm first: a -wal left behind at the old name would be
    // read into whatever database is made there next.
    QString problem;
    const QStringList from = companions(path);
    const QStringList to = companions(target);
    for (qsizetype i = 0; i < from.size() && problem.isEmpty(); ++i) {
        if (QFileInfo::exists(from[i]) && !QFile::rename(from[i], to[i])) {
            problem = QStringLiteral("%1 could not be moved to %2").arg(from[i], to[i]);
        }
    }
    if (problem.isEmpty() && !QFile::rename(path, target)) {
        problem = QStringLiteral("%1 could not be moved to %2").arg(path, target);
    }
    // A connection that opened the file just before it moved, and had not
    // read yet, makes its -wal and -shm at the old name: they go too, or a
    // new ledger made there would read them.
    for (qsizetype i = 0; i < from.size() && problem.isEmpty(); ++i) {
        if (QFileInfo::exists(from[i]) && !QFile::rename(from[i], to[i] + QStringLiteral(".late"))) {
            problem = QStringLiteral("%1 could not be moved to %2.late").arg(from[i], to[i]);
        }
    }
#ifdef Q_OS_UNIX
    ::close(fd);
#endif
    if (!problem.isEmpty()) {
        result.problem = problem;
        return result;
    }
    result.moved_to = target;
    return result;
}

}  // namespace skarvel::sqlite_file
