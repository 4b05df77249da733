/*
 * Lays out small file trees for a test in a temporary folder. mkdir and write resolve names
 * through path() and return the full path, and copy reads the whole source and passes it to write.
 * Failed checks are recorded without stopping the test.
 */
#include "tests/support/temp_tree.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace skarvel::testing {

TempTree::TempTree() : dir_(QDir::tempPath() + QStringLiteral("/skarvel-test-XXXXXX")) {
    EXPECT_TRUE(dir_.isValid()) << "cannot create a temporary folder";
}

QString TempTree::path(const QString& relative) const {
    // An absolute argument comes back unchanged, outside the tree.
    return QDir(dir_.path()).filePath(relative);
}

QString TempTree::mkdir(const QString& relative) const {
    const QString target = path(relative);
    EXPECT_TRUE(QDir().mkpath(target)) << target.toStdString();
    return target;
}

QString TempTree::write(const QString& relative, const QByteArray& content) const {
    const QString target = path(relative);
    // Opening a file for writing does not create its parent folders.
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile file(target);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << target.toStdString();
    file.write(content);
    return target;
}

QString TempTree::copy(const QString& source, const QString& relative) const {
    QFile from(source);
    EXPECT_TRUE(from.open(QIODevice::ReadOnly)) << source.toStdString();
    return write(relative, from.readAll());
}

QString fixture(const QString& relative) {
    return QDir(QStringLiteral(SKARVEL_TEST_FIXTURES)).filePath(relative);
}

}  // namespace skarvel::testing
