// The window's file dialogs read no file they list. Qt's own type guess
// opens a file whose name says nothing (a ledger's .sqlite and -shm) and
// closing it drops this process's POSIX locks on it: SQLite's, which other
// processes count on to leave a ledger's live -wal and -shm alone.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tests/support/temp_tree.h"
#include "ui/dialogs.h"

namespace skarvel {
namespace {

// Whether this process holds a POSIX lock on the file, by /proc/locks.
bool holds_lock(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return false;
    }
    const QByteArray name = QStringLiteral("%1:%2:%3")
                                .arg(major(info.st_dev), 2, 16, QLatin1Char('0'))
                                .arg(minor(info.st_dev), 2, 16, QLatin1Char('0'))
                                .arg(quint64(info.st_ino))
                                .toLatin1();
    QFile locks("/proc/locks");
    if (!locks.open(QIODevice::ReadOnly)) {
        return false;
    }
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 6 && fields[4].toLongLong() == ::getpid() && fields[5] == name) {
            return true;
        }
    }
    return false;
}

// A read lock on the file, as a SQLite connection holds one.
int lock_file(const QString& path, off_t start, off_t length) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    EXPECT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
    return fd;
}

TEST(FileDialogs, AListedFolderKeepsTheLocksThisProcessHoldsOnItsFiles) {
    testing::TempTree tree;
    QByteArray header("SQLite format 3");
    header.append('\0').append(QByteArray(4096 - 16, '\0'));
    const QString database = tree.write("ledger.sqlite", header);
    const QString shm = tree.write("ledger.sqlite-shm", QByteArray(32768, '\0'));
    tree.write("Sketch.ino.bin", QByteArray(64, '\xe9'));
    const int held_database = lock_file(database, 0x40000002, 510);
    const int held_shm = lock_file(shm, 128, 1);
    ASSERT_TRUE(holds_lock(database) && holds_lock(shm));

    for (const auto kind : {dialogs::FileDialogKind::OpenFile, dialogs::FileDialogKind::SaveFile}) {
        const std::unique_ptr<QFileDialog> dialog(
            dialogs::make_file_dialog(nullptr, {kind, "Choose", tree.path(), "All Files (*)"}));
        dialog->setViewMode(QFileDialog::Detail);
        dialog->show();
        auto* model = dialog->findChild<QFileSystemModel*>();
        ASSERT_NE(model, nullptr);
        // Until the dialog has every file's icon and type, which is when Qt's
        // own provider would have read them.
        QElapsedTimer waited;
        waited.start();
        bool listed = false;
        while (!listed && waited.elapsed() < 15000) {
            listed = true;
            for (const QString& file : {database, shm}) {
                const QModelIndex index = model->index(file);
                model->data(index, Qt::DecorationRole);
                listed = listed && index.isValid() && !model->type(index).isEmpty();
            }
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        ASSERT_TRUE(listed);
        QApplication::processEvents(QEventLoop::AllEvents, 200);
        EXPECT_TRUE(holds_lock(database)) << "the dialog dropped the lock on the database";
        EXPECT_TRUE(holds_lock(shm)) << "the dialog dropped the lock on the -shm";
        dialog->close();
    }
    ::close(held_database);
    ::close(held_shm);
}

}  // namespace
}  // namespace skarvel
