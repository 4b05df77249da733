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

// Shows the dialog on `folder` until it has every file's icon and type,
// which is when a provider that reads files would have read them.
void list(QFileDialog& dialog, const QStringList& files) {
    dialog.setViewMode(QFileDialog::Detail);
    dialog.show();
    auto* model = dialog.findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    QElapsedTimer waited;
    waited.start();
    bool listed = false;
    while (!listed && waited.elapsed() < 15000) {
        listed = true;
        for (const QString& file : files) {
            const QModelIndex index = model->index(file);
            model->data(index, Qt::DecorationRole);
            listed = listed && index.isValid() && !model->type(index).isEmpty();
        }
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    ASSERT_TRUE(listed);
    QApplication::processEvents(QEventLoop::AllEvents, 200);
    dialog.close();
}

class FileDialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        QByteArray header("SQLite format 3");
        header.append('\0').append(QByteArray(4096 - 16, '\0'));
        database_ = tree_.write("ledger.sqlite", header);
        shm_ = tree_.write("ledger.sqlite-shm", QByteArray(32768, '\0'));
        tree_.write("Sketch.ino.bin", QByteArray(64, '\xe9'));
        held_database_ = lock_file(database_, 0x40000002, 510);
        held_shm_ = lock_file(shm_, 128, 1);
        ASSERT_TRUE(holds_lock(database_) && holds_lock(shm_));
    }
    void TearDown() override {
        ::close(held_database_);
        ::close(held_shm_);
    }

    testing::TempTree tree_;
    QString database_;
    QString shm_;
    int held_database_ = -1;
    int held_shm_ = -1;
};

TEST_F(FileDialogs, TheWindowsDialogsKeepTheLocksThatQtsOwnDialogDrops) {
    // The control: Qt's own dialog, with its own type guess, here.
    {
        QFileDialog dialog(nullptr, "Choose", tree_.path());
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        ASSERT_NO_FATAL_FAILURE(list(dialog, {database_, shm_}));
        if (holds_lock(database_) && holds_lock(shm_)) {
            GTEST_SKIP() << "this Qt guesses these files' types without reading them";
        }
    }
    ::close(held_database_);
    ::close(held_shm_);
    held_database_ = lock_file(database_, 0x40000002, 510);
    held_shm_ = lock_file(shm_, 128, 1);
    for (const auto kind : {dialogs::FileDialogKind::OpenFile, dialogs::FileDialogKind::SaveFile}) {
        const std::unique_ptr<QFileDialog> dialog(
            dialogs::make_file_dialog(nullptr, {kind, "Choose", tree_.path(), "All Files (*)"}));
        ASSERT_NO_FATAL_FAILURE(list(*dialog, {database_, shm_}));
        EXPECT_TRUE(holds_lock(database_)) << "the dialog dropped the lock on the database";
        EXPECT_TRUE(holds_lock(shm_)) << "the dialog dropped the lock on the -shm";
    }
}

}  // namespace
}  // namespace skarvel
