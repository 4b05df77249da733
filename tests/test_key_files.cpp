// Key files: where a typed path really leads, making a new key, and never
// losing an old one.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "core/errors.h"
#include "core/board/key_files.h"
#include "tests/support/qt_print.h"
#include "tests/support/temp_tree.h"
#include "tests/support/unprivileged.h"

namespace skarvel {
namespace {

using testing::TempTree;

// Expected paths go through this because the functions under test return paths with the platform's
// separators. On Linux it changes nothing; on Windows it turns each slash into a backslash.
QString native(const QString& path) {
    return QDir::toNativeSeparators(path);
}

// Spelled out by hand rather than taken from the code under test, so that the two can disagree.
// The home directory is looked up on each call, so the result follows HOME when a test changes it.
QString home_default() {
    return native(QDir::homePath() + "/Documents/Skarvel/flash_encryption_key.bin");
}

// EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT. If the file
// does not open, the test is marked failed and goes on with an empty array.
QByteArray read_all(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// Runs with the working directory inside a fresh temporary tree.
class KeyFiles : public ::testing::Test {
  protected:
    // The working directory belongs to the whole process, so the old one is saved before it is
    // changed. If the change fails, the ASSERT keeps the test body from running with relative
    // paths that lead elsewhere.
    void SetUp() override {
        saved_cwd_ = QDir::currentPath();
        tree_.mkdir("work");
        ASSERT_TRUE(QDir::setCurrent(tree_.path("work")));
        work_ = QDir::current().canonicalPath();
    }
    // Runs before the fixture's members are destroyed, so the process has left the temporary tree
    // by the time tree_ goes away.
    void TearDown() override { QDir::setCurrent(saved_cwd_); }

    // Lines in the order they were reported. Tests compare the whole list, so they clear it before
    // a step whose lines are to be checked alone.
    QStringList log_;
    // The returned function holds a pointer to this fixture and appends to the one shared log_, so
    // it must not outlive the test.
    LogFn sink() {
        return [this](const QString& line) { log_ << line; };
    }

    TempTree tree_;
    // Canonical, with symbolic links resolved: expected results for relative paths are built on
    // it, and a temporary directory reached through a link would otherwise compare unequal.
    QString work_;

  private:
    QString saved_cwd_;
};

// The path alone is not enough: after the call its folder must exist too, so that a key can be
// written there straight away.
TEST_F(KeyFiles, DefaultPathIsInDocumentsAndItsFolderExists) {
    const QString path = default_key_path();
    EXPECT_EQ(path, home_default());
    EXPECT_TRUE(QFileInfo(QFileInfo(path).absolutePath()).isDir());
}

TEST_F(KeyFiles, TheDefaultFolderIsTheUsersDocumentsUnlessKeysAreKeptInTheOldOne) {
    // HOME is shared by the whole process and home_default() depends on it, so the old value is
    // kept here and put back at the end for the tests that follow.
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", tree_.path("home").toUtf8());
    // The documents folder the desktop names (QStandardPaths), not a fixed one.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // An empty location would turn the expected path into one below the root folder.
    ASSERT_FALSE(documents.isEmpty());
    EXPECT_EQ(default_key_location(),
              native(documents + "/Skarvel/flash_encryption_key.bin"));
    // The folder keys were kept in before stays the default while it holds any.
    tree_.write("home/Documents/Skarvel/flash_encryption_key.bin", QByteArray(32, 'k'));
    EXPECT_EQ(default_key_location(),
              native(tree_.path("home/Documents/Skarvel/flash_encryption_key.bin")));
    // Naming the default made nothing.
    EXPECT_FALSE(QFileInfo::exists(documents + "/Skarvel") &&
                 documents != tree_.path("home/Documents"));
    qputenv("HOME", home);
}

// Each typed path is checked three ways: the absolute path returned, the exact log lines, and the
// state of the folder afterwards. The log repeats a folder path as typed, such as
// new_folder/flash_encryption_key.bin, while the result is absolute, so the two expectations
// differ.
TEST_F(KeyFiles, TypedPathsLeadToTheKeyFileTheyName) {
    tree_.mkdir("work/existing");
    tree_.mkdir("work/looks_like.bin");  // a folder, whatever its name says
    tree_.write("work/file.txt");
    const QString folder_line = QStringLiteral("Key path is a folder \u2014 writing file: %1");
    const QString suffix_line = QStringLiteral("No .bin extension \u2014 treating as folder: %1");
    // The rows pin down how a path is read. An existing folder or a trailing separator of either
    // kind means a folder, even for looks_like.bin. Otherwise a .bin or .key ending in any letter
    // case means a file, and anything else, key.pem for example, is a folder that gets the default
    // file name. A bare ".bin" has no name before the dot, so it counts as having no extension.
    const struct {
        QString typed;
        QString result;
        QStringList log;
    } cases[] = {
        {"", home_default(), {}},
        {"~/keys/k.bin", native(QDir::homePath() + "/keys/k.bin"), {}},
        {"~",
         native(QDir::homePath() + "/flash_encryption_key.bin"),
         {folder_line.arg(native(QDir::homePath() + "/flash_encryption_key.bin"))}},
        {"new_folder/",
         native(work_ + "/new_folder/flash_encryption_key.bin"),
         {folder_line.arg(native("new_folder/flash_encryption_key.bin"))}},
        {"win_folder\\",
         native(work_ + "/win_folder/flash_encryption_key.bin"),
         {folder_line.arg(native("win_folder/flash_encryption_key.bin"))}},
        {"existing",
         native(work_ + "/existing/flash_encryption_key.bin"),
         {folder_line.arg(native("existing/flash_encryption_key.bin"))}},
        {"looks_like.bin",
         native(work_ + "/looks_like.bin/flash_encryption_key.bin"),
         {folder_line.arg(native("looks_like.bin/flash_encryption_key.bin"))}},
        {"KEY.BIN", native(work_ + "/KEY.BIN"), {}},
        {"backup.Key", native(work_ + "/backup.Key"), {}},
        {"  spaced.bin  ", native(work_ + "/spaced.bin"), {}},
        {"keys/k.bin", native(work_ + "/keys/k.bin"), {}},
        {"key.pem",
         native(work_ + "/key.pem/flash_encryption_key.bin"),
         {suffix_line.arg(native("key.pem/flash_encryption_key.bin"))}},
        {"mykey",
         native(work_ + "/mykey/flash_encryption_key.bin"),
         {suffix_line.arg(native("mykey/flash_encryption_key.bin"))}},
        {".bin",
         native(work_ + "/.bin/flash_encryption_key.bin"),
         {suffix_line.arg(native(".bin/flash_encryption_key.bin"))}},
        // Below a regular file no folder can be made, whoever runs this.
        // It stays the path, with a warning, never another place.
        {"file.txt/sub/k.bin",
         native(work_ + "/file.txt/sub/k.bin"),
         {"WARNING: No key file can be made at: " + native(work_ + "/file.txt/sub/k.bin"),
          "  Its folder does not take new files. Choose another path before generating a "
          "key."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        // Without this, the lines of earlier rows would pile up and the comparison with c.log
        // would fail.
        log_.clear();
        EXPECT_EQ(key_field_path(c.typed, sink()), c.result);
        EXPECT_EQ(log_, c.log);
        // The probe made the folder (where one can be) and left nothing behind.
        const QFileInfo result(c.result);
        // Holds for both outcomes: the folder must exist for every row except the one below
        // file.txt, where it must not.
        EXPECT_EQ(QFileInfo(result.absolutePath()).isDir(), !c.typed.startsWith("file.txt"));
        EXPECT_FALSE(QFileInfo::exists(result.absolutePath() + "/.skarvel_write_probe"));
    }
}

TEST_F(KeyFiles, AKeyPathInAFolderWithoutWritePermissionIsKeptNeverSwapped) {
    // The window's key field keeps the path it was given: swapping in the
    // default would burn a key nobody chose.
    if (!testing::continue_unprivileged()) {
        // Root may write into a folder whatever its mode bits say, so the checks below mean
        // something only where the helper lets the test continue as an ordinary user.
        return;
    }
    const QString locked = tree_.mkdir("work/locked");
    // Made before the folder is locked, since no new file can be added afterwards.
    QFile existing(locked + "/existing.bin");
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    // Read and execute without write: the folder can still be listed and entered and its files
    // reached, but it takes no new ones.
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner);
    const QString kept = key_field_path("locked/existing.bin", sink());
    // Has to come before the next call, which adds the warning to the same log. A key that is
    // already there needs no new file, so it draws no warning.
    EXPECT_TRUE(log_.isEmpty()) << log_.join('\n').toStdString();
    const QString missing = key_field_path("locked/k.bin", sink());
    // Write permission comes back before the checks, because deleting existing.bin with the tree
    // needs it on the folder.
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(kept, native(work_ + "/locked/existing.bin"));
    EXPECT_EQ(missing, native(work_ + "/locked/k.bin"));
    EXPECT_EQ(log_, (QStringList{"WARNING: No key file can be made at: " + missing,
                                 "  Its folder does not take new files. Choose another path "
                                 "before generating a key."}));
    // The default is still the answer when nothing but blanks was typed; that is not a swap, as no
    // path was given.
    EXPECT_EQ(key_field_path("  ", sink()), home_default());
}

TEST_F(KeyFiles, NewKeyIs32OwnerOnlyBytesFingerprintedNeverShown) {
    const QString path = generate_key_file("keys/new.bin", sink());
    EXPECT_EQ(path, native(work_ + "/keys/new.bin"));
    const QByteArray key = read_all(path);
    ASSERT_EQ(key.size(), 32);
    // Masks out the owner's bits and expects nothing to be left, so any read or write right for
    // group or others fails the test.
    EXPECT_EQ(QFileInfo(path).permissions() &
                  (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());
    // Computed from the bytes read back from disk, so a match shows that the logged fingerprint
    // belongs to the file as stored.
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(log_, (QStringList{"Key file: " + path, "Key size: 32 bytes (256 bits: AES-256 on the classic ESP32, AES-128-XTS on the other chips)",
                                 "SHA-256: " + digest, "WARNING: Backup this key immediately!",
                                 "Without this key, firmware updates are impossible!"}));
    // Compared without regard to letter case, so upper-case hex would be caught as well.
    const QString hex = QString::fromLatin1(key.toHex());
    for (const QString& line : log_) {
        EXPECT_FALSE(line.contains(hex, Qt::CaseInsensitive)) << "key bytes in the log";
    }
    // Nothing but the key in its folder: no temporary file left behind.
    EXPECT_EQ(QDir(work_ + "/keys").entryList(QDir::Files | QDir::Hidden), QStringList{"new.bin"});
}

TEST_F(KeyFiles, ReplacingAKeyKeepsEveryEarlierKey) {
    const QString path = generate_key_file("k.bin");
    const QByteArray first = read_all(path);
    log_.clear();
    EXPECT_EQ(generate_key_file("k.bin", sink()), path);
    const QByteArray second = read_all(path);
    EXPECT_NE(first, second);

    // The first key is kept beside the new one, under a dated name, and the
    // log names that backup before the new key's lines.
    QStringList backups = QDir(work_).entryList({"k.replaced-*.bin"}, QDir::Files, QDir::Name);
    ASSERT_EQ(backups.size(), 1);
    // "k.replaced-" is 11 characters long and the stamp, such as 20260304-050607, is 15, hence
    // mid(11, 15). A counter after the stamp would be ignored here.
    EXPECT_TRUE(QDateTime::fromString(backups.first().mid(11, 15), "yyyyMMdd-HHmmss").isValid())
        << backups.first().toStdString();
    const QString first_backup = native(work_ + "/" + backups.first());
    EXPECT_EQ(read_all(first_backup), first);
    EXPECT_EQ(log_.first(), "Previous key kept as: " + first_backup);
    // One line for the backup plus the five that a new key reports.
    EXPECT_EQ(log_.size(), 6);

    // A third key in the same second: another backup, the earlier one untouched.
    generate_key_file("k.bin");
    // Two more keys in quick succession: each call sets the current key aside first, so the one
    // backup becomes three. When both calls fall in one second, the names need a counter to stay
    // apart.
    generate_key_file("k.bin");
    backups = QDir(work_).entryList({"k.replaced-*.bin"}, QDir::Files, QDir::Name);
    EXPECT_EQ(backups.size(), 3);
    EXPECT_EQ(read_all(first_backup), first);
    // A set drops duplicates, so a size of four (the current key and three backups) proves that no
    // backup was overwritten or filled with another key's bytes.
    QSet<QByteArray> keys{read_all(path)};
    for (const QString& name : backups) {
        keys.insert(read_all(work_ + "/" + name));
        EXPECT_EQ(
            QFileInfo(work_ + "/" + name).permissions() & (QFile::ReadOther | QFile::ReadGroup),
            QFile::Permissions());
    }
    EXPECT_EQ(keys.size(), 4);  // every key ever written still exists
}

TEST_F(KeyFiles, ACopyOfTheKeyIsWholeOwnerOnlyAndLosesNoOtherFile) {
    const QString key = generate_key_file("k.bin");
    const QByteArray bytes = read_all(key);
    tree_.mkdir("stick");

    // A new place: the same bytes, owner-only, nothing kept.
    const QString copy = tree_.path("stick/k.bin");
    // The return value is the path of whatever was set aside, and empty when nothing was.
    EXPECT_EQ(copy_key_file(key, copy), "");
    EXPECT_EQ(read_all(copy), bytes);
    EXPECT_EQ(QFileInfo(copy).permissions() & (QFile::ReadOther | QFile::ReadGroup),
              QFile::Permissions());
    // Copied again: already there, nothing to keep.
    EXPECT_EQ(copy_key_file(key, copy), "");
    // The target already held the same bytes, so a repeated copy must not litter the folder with
    // backups.
    EXPECT_TRUE(QDir(tree_.path("stick")).entryList({"*.replaced-*"}, QDir::Files).isEmpty());

    // Another key in the way is kept under a dated name first.
    const QString other = tree_.write("stick/other.bin", QByteArray(32, 'o'));
    const QString kept = copy_key_file(key, other);
    EXPECT_TRUE(QFileInfo(kept).fileName().startsWith("other.replaced-")) << kept.toStdString();
    EXPECT_EQ(read_all(kept), QByteArray(32, 'o'));
    EXPECT_EQ(read_all(other), bytes);

    // Refused, and nothing written: the key itself, a link, a file that is no key.
    const QString link = tree_.path("stick/link.bin");
    // The link dangles: target.bin is never created by the test. If it exists at the end,
    // something was written through the link.
    ASSERT_TRUE(QFile::link(tree_.path("stick/target.bin"), link));
    const QString not_a_key = tree_.write("notakey.bin", "short");
    const struct {
        const char* name;
        QString source;
        // Each row must throw before it touches the disk. The checks after the loop confirm it: no
        // target appeared for the link or the short source, and the key copied onto itself still
        // has its bytes.
        QString target;
    } refused[] = {{"onto itself", key, key},
                   {"through a symbolic link", key, link},
                   {"a source that is no key", not_a_key, tree_.path("stick/x.bin")},
                   {"a missing source", tree_.path("gone.bin"), tree_.path("stick/y.bin")}};
    for (const auto& c : refused) {
        EXPECT_THROW(copy_key_file(c.source, c.target), EngineError) << c.name;
    }
    EXPECT_FALSE(QFileInfo::exists(tree_.path("stick/target.bin")));
    EXPECT_FALSE(QFileInfo::exists(tree_.path("stick/x.bin")));
    EXPECT_EQ(read_all(key), bytes);
}

TEST_F(KeyFiles, BackupNamesTellWhenAndNeverCollide) {
    // A fixed time makes the names predictable: 4 March 2026, 05:06:07 becomes 20260304-050607.
    // The counter goes before the extension and starts at 2, as the first backup of a second
    // carries none.
    const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7));
    const struct {
        QString key;
        QStringList existing;
        QString backup;
    } cases[] = {
        {"k.bin", {}, "k.replaced-20260304-050607.bin"},
        {"flash_encryption_key.bin", {}, "flash_encryption_key.replaced-20260304-050607.bin"},
        {"k.bin", {"k.replaced-20260304-050607.bin"}, "k.replaced-20260304-050607-2.bin"},
        {"k.bin",
         {"k.replaced-20260304-050607.bin", "k.replaced-20260304-050607-2.bin"},
         "k.replaced-20260304-050607-3.bin"},
        {"my.key", {}, "my.replaced-20260304-050607.key"},
    };
    for (const auto& c : cases) {
        // A fresh tree for each row, so that backups from one row do not raise the counter in the
        // next. The key itself is not created, as the name depends only on its path and on the
        // names already taken.
        TempTree tree;
        for (const QString& name : c.existing) {
            tree.write(name);
        }
        EXPECT_EQ(backup_name_for(tree.path(c.key), when), native(tree.path(c.backup)));
    }
}

TEST_F(KeyFiles, ANewKeyGoesWhereItWasAskedOrNowhere) {
    tree_.write("work/file.txt");
    tree_.write("work/victim.txt", "not a key");
    // Writing through this link would overwrite victim.txt, which is read again after the loop to
    // show that it did not happen.
    QFile::link(work_ + "/victim.txt", work_ + "/link.bin");
    const struct {
        const char* name;
        QString typed;
        const char* error;
    } cases[] = {
        {"below a regular file", "file.txt/k.bin", "Cannot create the key folder"},
        {"a symbolic link", "link.bin", "is a symbolic link"},
        {"a name longer than the system takes", QString(300, 'k') + ".bin",
         "Cannot write the key file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A plain try block instead of EXPECT_THROW, because the message has to be checked as
        // well. The 304-character name exceeds the 255 that common file systems allow.
        try {
            generate_key_file(c.typed, sink());
            ADD_FAILURE() << "a key was written";
        } catch (const EngineError& e) {
            EXPECT_TRUE(e.description().contains(c.error)) << e.description().toStdString();
        }
        // Never at a fallback place instead.
        EXPECT_FALSE(QFileInfo::exists(home_default()));
    }
    EXPECT_EQ(read_all(work_ + "/victim.txt"), "not a key");
    // Nothing but blanks and separators: the default place, never the root folder.
    for (const QString& typed : {QString(" / "), QString("//"), QString("\\")}) {
        EXPECT_EQ(resolve_key_path(typed), home_default()) << typed.toStdString();
    }
}

TEST_F(KeyFiles, AKeyMadeReadOnlyIsKeptEvenByRoot) {
    // Whoever runs this, root included (who may write any file): the mode
    // bits say the owner meant to keep it.
    const QString path = generate_key_file("k.bin");
    const QByteArray original = read_all(path);
    // No write bit for anyone. An attempt to open the file would not reveal this to root, so the
    // refusal has to come from reading the mode.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    EXPECT_THROW(generate_key_file("k.bin"), PermissionDenied);
    EXPECT_EQ(read_all(path), original);
    // The refusal must come before the old key is set aside; otherwise a failed attempt would
    // leave a backup behind.
    EXPECT_TRUE(QDir(work_).entryList({"k.replaced-*"}).isEmpty());
    // The same obstacle can be asked for as text, without trying to write a key.
    EXPECT_TRUE(key_target_problem(path).contains("is read-only"));
}

// The wording depends on the chip: AES-256 for the classic ESP32, AES-128-XTS for the others. The
// key purpose is named for the ESP32-S3 row but not for the ESP32-C2 row. Texts are compared
// whole, so any change of wording shows up here.
TEST(KeyUse, EachChipSaysWhatItsKeyIsFor) {
    const struct {
        const char* chip;
        const char* says;
    } cases[] = {
        {"esp32", "256 bits, for AES-256 flash encryption on the ESP32 (classic)"},
        {"esp32s3", "256 bits, for AES-128-XTS (key purpose XTS_AES_128_KEY) on the ESP32-S3"},
        {"esp32c2", "256 bits, for AES-128-XTS on the ESP32-C2 (ESP8684)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key_use_text(c.chip), c.says) << c.chip;
    }
}

TEST(KeyFileProblems, WhatIsNotAUsableKeyIsNamed) {
    TempTree tree;
    // 16 bytes twice give a key of the right length, 32, whose halves match. The good key below
    // differs from it in its last character alone, X instead of f, which is enough to pass.
    QByteArray halves = QByteArray("0123456789abcdef").repeated(2);
    const struct {
        const char* name;
        QString path;
        QString chip;
        const char* problem;  // empty: usable
    } cases[] = {
        {"a good key", tree.write("good.bin", QByteArray("0123456789abcdef0123456789abcdeX")),
         "esp32s3", ""},
        {"missing", tree.path("none.bin"), "esp32s3", "Key not found"},
        {"a folder", tree.mkdir("folder.bin"), "esp32s3", "is not a regular file"},
        {"16 bytes", tree.write("short.bin", QByteArray(16, 'a')), "esp32s3",
         "is 16 bytes long, not 32"},
        {"33 bytes", tree.write("long.bin", QByteArray(33, 'a')), "esp32s3",
         "is 33 bytes long, not 32"},
        {"all zero", tree.write("zero.bin", QByteArray(32, '\0')), "esp32", "is all 0x00 bytes"},
        {"all 0xFF", tree.write("ff.bin", QByteArray(32, char(0xFF))), "esp32c3",
         "is all 0xff bytes"},
        {"equal halves on an XTS chip", tree.write("halves.bin", halves), "esp32c6",
         "has two equal halves"},
        {"equal halves on the classic ESP32", tree.path("halves.bin"), "esp32", ""},
    };
    // Equal halves matter only for XTS, so the last row expects the same file to pass on the
    // classic ESP32. It reuses halves.bin, which the row before it wrote, so their order matters.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString problem = key_file_problem(c.path, c.chip);
        // Needed beside the next check: every string contains the empty one, so for a usable key
        // contains() would pass even if a problem were reported.
        EXPECT_EQ(problem.isEmpty(), QString(c.problem).isEmpty()) << problem.toStdString();
        EXPECT_TRUE(problem.contains(c.problem)) << problem.toStdString();
    }
}

// The ordinary user's side of the read-only rule: besides the exception and the untouched key, it
// checks the advice logged before the throw, which names the refused path and suggests the default
// one.
TEST_F(KeyFiles, ReadOnlyKeyFileIsNeverReplaced) {
    if (!testing::continue_unprivileged()) {
        return;
    }
    const QString path = generate_key_file("k.bin");
    const QByteArray original = read_all(path);
    QFile::setPermissions(path, QFile::ReadOwner);
    log_.clear();
    EXPECT_THROW(generate_key_file("k.bin", sink()), PermissionDenied);
    EXPECT_EQ(read_all(path), original);
    EXPECT_TRUE(QDir(work_).entryList({"k.replaced-*"}).isEmpty());
#ifdef Q_OS_WIN
    const QString pick = "  Pick a writable folder (e.g. Documents), not Program Files.";
#else
    const QString pick = "  Pick a folder you can write to (e.g. your Documents folder).";
#endif
    EXPECT_EQ(log_, (QStringList{"ERROR: Permission denied writing key to: " + path, pick,
                                 "  Suggested path: " + home_default()}));
}

TEST_F(KeyFiles, DefaultFolderThatCannotBeMadeIsReported) {
    const QString documents = QDir::homePath() + "/Documents";
    // Deletes Documents in the current home with everything in it, so this test needs a throwaway
    // home directory.
    QDir(documents).removeRecursively();
    QFile blocker(documents);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder belongs
    blocker.close();
    // A regular file now has the folder's name, so the folder below it cannot be created, and the
    // call has to throw rather than return a path that cannot be used.
    EXPECT_THROW(default_key_path(), EngineError);
    QFile::remove(documents);
    // With the blocking file gone the same call succeeds and makes the folders anew, so an earlier
    // failure is not remembered.
    EXPECT_EQ(default_key_path(), home_default());
}

}  // namespace
}  // namespace skarvel
