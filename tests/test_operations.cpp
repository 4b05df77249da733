// What every front end shares about operations: the rules checked before a
// start, the permission hint, and the operation table's edges.

#include <gtest/gtest.h>

#include <QDir>

#include "core/constants.h"
#include "core/operations/operation.h"
#include "core/operations/validation.h"
#include "core/sentence.h"
#include "core/tools/port_lock.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"
#include "tests/support/unprivileged.h"

namespace skarvel {
namespace {

using testing::TempTree;

TEST(OperationRules, RulesInOrderFirstFailureWins) {
    TempTree tree;
    testing::ArduinoBuild build(tree);
    const QString key = tree.write("key.bin", testing::test_key(1));
    // The message names what is missing.
    const auto all_four = [](const QString& missing) {
        return QStringLiteral("All four binaries are required (bootloader, partition, "
                              "boot_app0, app).\n\nMissing: %1.\n\n")
                   .arg(missing) +
               arduino_hint();
    };
    const QString none_given = all_four(
        "bootloader (none given); partition table (none given); application (none given)");
    OperationParams complete;
    complete.key_file = key;
    complete.port = "SIM-X";
    complete.bootloader = build.set.bootloader;
    complete.partition = build.set.partition;
    complete.boot_app0 = build.set.boot_app0;
    complete.app = build.set.app;

    const auto with = [&](auto change) {
        OperationParams p = complete;
        change(p);
        return p;
    };
    const auto no_firmware =
        with([](OperationParams& p) { p.bootloader = p.partition = p.boot_app0 = p.app = ""; });
    const auto no_key = with([](OperationParams& p) { p.key_file = ""; });
    const auto missing_key = with([&](OperationParams& p) { p.key_file = tree.path("nope.bin"); });
    const auto no_port = with([](OperationParams& p) { p.port = ""; });
    const auto no_boot_app0 = with([](OperationParams& p) { p.boot_app0 = ""; });
    const auto gone_bootloader =
        with([&](OperationParams& p) { p.bootloader = tree.path("gone/boot.bin"); });

    // Encrypted copies: only the bootloader's exists.
    tree.write("build/Sketch.ino.bootloader.enc.bin");
    const QString partition_copy = *encrypted_copy_name(build.set.partition);

    const struct {
        const char* mode;
        OperationParams params;
        std::optional<QString> message;
    } cases[] = {
        {"generate_key", OperationParams{}, std::nullopt},
        {"chip_info", OperationParams{}, std::nullopt},
        {"full", no_firmware, none_given},
        {"encrypt", no_firmware, none_given},
        // The table needs OTA data.
        {"flash_plain", no_boot_app0,
         all_four("boot_app0 (the partition table has OTA data) (none given)")},
        {"flash_plain", gone_bootloader,
         all_four("bootloader " + tree.path("gone/boot.bin") + " (no such file)")},
        {"full", no_key, "Please specify a key file"},
        {"burn_key", no_key, "Please specify a key file"},
        {"burn_key", missing_key, "Key file not found: " + tree.path("nope.bin")},
        {"encrypt", missing_key, "Key file not found: " + tree.path("nope.bin")},
        // A key file that does not exist yet is not a reason to ask for a port.
        {"full", with([&](OperationParams& p) {
             p.key_file = tree.path("nope.bin");
             p.port = "";
         }),
         "Please select a serial port"},
        {"encrypt_flash", no_key,
         "Set the encryption key file on the Operations tab (needed to burn key to eFuse)"},
        {"encrypt_flash", missing_key, std::nullopt},  // existence is not tested
        {"flash", no_key,
         "Missing encrypted file for partition: " + partition_copy +
             "\nRun 'Encrypt Offline' first."},
        {"flash", no_port, "Please select a serial port"},
        {"encrypt", no_port, std::nullopt},  // no port needed
        {"flash_plain", complete, std::nullopt},
        // Beyond the start rules of old: a new key only when asked for, a
        // baud rate the tools take, tool folders that exist.
        {"full", with([&](OperationParams& p) { p.key_file = tree.path("typo.bin"); }),
         "There is no key file at " + tree.path("typo.bin") +
             ": a new key is made there only when asked for"},
        {"full", with([&](OperationParams& p) {
             p.key_file = tree.path("typo.bin");
             p.new_key = true;
         }),
         std::nullopt},
        {"flash_plain", with([](OperationParams& p) { p.baud = "abc"; }),
         "The baud rate \"abc\" is not a positive whole number the tools accept (e.g. 115200, "
         "460800, 921600)"},
        {"encrypt_flash", with([](OperationParams& p) { p.baud = "-5"; }),
         "The baud rate \"-5\" is not a positive whole number the tools accept (e.g. 115200, "
         "460800, 921600)"},
        {"flash_plain", with([](OperationParams& p) { p.baud = "921600"; }), std::nullopt},
        {"chip_info", with([&](OperationParams& p) { p.espefuse_path = tree.path("gone"); }),
         "The espefuse folder does not exist: " + tree.path("gone")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(validate_operation(c.mode, c.params), c.message);
    }
}

TEST(OperationRules, EncryptedCopiesOfEveryGivenImageAreNeededAndOnlyThose) {
    TempTree tree;
    testing::ArduinoBuild build(tree);
    // Key file and boot_app0 stay empty: "flash" writes copies that are already encrypted, so it
    // asks for no key, and an image that was not given needs no copy.
    OperationParams params;
    params.port = "SIM-X";
    params.bootloader = build.set.bootloader;
    params.partition =
        tree.write("plain-table.bin", testing::partition_entry(1, 2, 0x9000, 0x5000, "nvs"));
    params.app = build.set.app;
    for (const QString& path : {params.bootloader, params.partition}) {
        // encrypted_copy_name gives a full path while write takes a name inside the tree, hence
        // the way back through relativeFilePath.
        tree.write(QDir(tree.path()).relativeFilePath(*encrypted_copy_name(path)));
    }
    EXPECT_EQ(validate_operation("flash", params),
              "Missing encrypted file for application: " + *encrypted_copy_name(params.app) +
                  "\nRun 'Encrypt Offline' first.");
    // With the third and last copy in place the same parameters pass, which proves that the
    // application's copy was the only thing wanting.
    tree.write(QDir(tree.path()).relativeFilePath(*encrypted_copy_name(params.app)));
    EXPECT_EQ(validate_operation("flash", params), std::nullopt);  // boot_app0 empty: not checked

    // An image whose name already ends in .enc.bin gets no special treatment. Its copy is named by
    // the same rule, already.enc.bin to already.enc.enc.bin, and that file is the one asked for.
    params.app = tree.write("already.enc.bin", testing::app_image(64, 1));
    EXPECT_TRUE(validate_operation("flash", params)->contains("already.enc.enc.bin"));
}

TEST(OperationRules, AnUnreadablePartitionTableIsAMessage) {
    // Root may read a file whatever its permission bits say, so the refusal tested here can only
    // be seen by an ordinary user.
    if (!testing::continue_unprivileged()) {
        return;
    }
    TempTree tree;
    testing::ArduinoBuild build(tree);
    QFile::setPermissions(build.set.partition, QFile::WriteOwner);
    // No boot_app0 is given, and whether one is needed depends on the table's content, so the
    // rules have to open the table. The port is empty as well: the read error must come ahead of
    // the port message.
    OperationParams params;
    params.bootloader = build.set.bootloader;
    params.partition = build.set.partition;
    params.app = build.set.app;
    const auto message = validate_operation("flash_plain", params);
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(message->startsWith("Cannot read the partition table: " + build.set.partition))
        << message->toStdString();
}

TEST(OperationRules, OnlyTheBurningOperationsAndTheEraseAreConfirmed) {
    for (const QString& name : operation_names()) {
        const bool burns =
            name == "burn_key" || name == "full" || name == "encrypt_flash" || name == "release";
        EXPECT_EQ(can_burn_efuses(name), burns) << name.toStdString();
        EXPECT_EQ(asks_first(name), burns || name == "erase_flash") << name.toStdString();
    }
}

TEST(PermissionHint, SerialPortWordsInAnyCaseElseThePathForThisPlatformAndFrontEnd) {
#ifdef Q_OS_WIN
    // Both the port text and the example path depend on the platform. These copies have to be
    // changed together with the texts that permission_hint returns.
    const QString port_hint =
        "Serial port is locked. Close Arduino Serial Monitor, PuTTY, or any "
        "other tool using that COM port, then retry.";
    const QString example = "C:\\Users\\...\\Documents\\kvr_firmware_keys\\flash_encryption_key.bin";
#else
    const QString port_hint =
        "The serial port is busy or not open to you. Close any other program using it (Arduino "
        "Serial Monitor, screen, minicom), check that your user may open it (on Debian, Ubuntu "
        "and Fedora: a member of the dialout group), then retry.";
    const QString example = "~/Documents/Skarvel/flash_encryption_key.bin";
#endif
    // The descriptions are system error texts or bare paths, and port tells which of the two hints
    // is due. "Computer" contains the letters of COM, so that key path gets the port hint although
    // no port is involved.
    const struct {
        const char* description;
        bool port;
    } cases[] = {
        {"could not open port COM5", true},
        {"[Errno 13] Permission denied: '/dev/ttyUSB0'", true},
        {"Port busy", true},
        {"C:\\Users\\me\\Computer\\key.bin", true},  // a plain substring test
        {"C:\\Program Files\\Skarvel\\flash_encryption_key.bin", false},
        {"/opt/keys/flash_encryption_key.bin", false},
    };
    for (const auto& c : cases) {
        const QString hint = permission_hint(c.description);
        EXPECT_EQ(hint == port_hint, c.port) << c.description;
        // The port hint is the same for both front ends; only the end of the path hint differs
        // between them.
        EXPECT_EQ(permission_hint(c.description, FrontEnd::CommandLine) == port_hint, c.port);
        if (!c.port) {
            const QString path_hint = "Cannot write that path. If you selected a folder, include "
                                      "a filename ending in .bin (e.g. " +
                                      example + "). ";
            EXPECT_EQ(hint, path_hint + "Or use Browse and pick a file name.");
            // The command line has no Browse button.
            EXPECT_EQ(permission_hint(c.description, FrontEnd::CommandLine),
                      path_hint + "Or give another path with -k/--key.");
        }
    }
}

#ifdef Q_OS_UNIX
TEST(PortLocks, ABusyPortAndALockThatCannotBeTakenAreToldApart) {
    TempTree tree;
    // The environment is shared by all tests in this process, so the value is kept for the last
    // line of the test to put back.
    const QByteArray saved = qgetenv("SKARVEL_LOCK_DIR");
    qputenv("SKARVEL_LOCK_DIR", tree.path().toUtf8());
    {
        // Both locks live in this block: the first has to be held while the second is tried, and
        // both are gone before the lock folder changes. The second is refused although the same
        // process holds the first, so a lock is not shared within a process.
        const PortLock first("COM9", "test burn_key");
        ASSERT_TRUE(first.held());
        const PortLock second("COM9", "test chip_info");
        EXPECT_FALSE(second.held());
        EXPECT_TRUE(second.refusal("COM9").startsWith(
            "The port COM9 is in use by another Skarvel process (pid "))
            << second.refusal("COM9").toStdString();
        // The refusal quotes the label of the holder, "test burn_key", not that of the lock that
        // was refused.
        EXPECT_TRUE(second.refusal("COM9").endsWith("test burn_key): nothing was done."));
    }
    // No lock file can be made: said as that, not as a port in use.
    qputenv("SKARVEL_LOCK_DIR", tree.path("missing/folder").toUtf8());
    // The port is free by now, so the only obstacle is the folder, which was never made.
    const PortLock broken("COM9", "test");
    EXPECT_FALSE(broken.held());
    // port_lock_path is called while the variable still points to the missing folder, so it gives
    // the very path that could not be opened.
    EXPECT_EQ(broken.refusal("COM9"),
              "The port COM9 cannot be locked for this run: the lock file " +
                  port_lock_path("COM9") +
                  " cannot be opened (No such file or directory). Nothing was done.");
    qputenv("SKARVEL_LOCK_DIR", saved);
}

TEST(PortLocks, TheLockFolderIsOneThisUserMayWriteIn) {
    // Some systems keep /run/lock for root: an ordinary user then locks
    // ports in the next folder instead of being refused on every port.
    if (!testing::continue_unprivileged()) {
        return;
    }
    TempTree tree;
    const QString closed = tree.path("closed");
    const QString open = tree.path("open");
    QDir().mkpath(closed);
    QDir().mkpath(open);
    // Read and enter, but no write: the folder exists and can be listed, so a test for existence
    // alone would wrongly choose it.
    QFile::setPermissions(closed, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther |
                                      QFile::ExeOther);
    // The first folder in the list that exists and can be written in wins. With open in front the
    // closed one does not matter, and when no entry will do, an empty name included, the system's
    // temporary folder is used.
    EXPECT_EQ(lock_folder_among({tree.path("missing"), closed, open}), open);
    EXPECT_EQ(lock_folder_among({open, closed}), open);
    EXPECT_EQ(lock_folder_among({QString(), closed}), QDir::tempPath());
}
#endif

TEST(OperationTable, UnknownNamesFinishWithoutALogLine) {
    QStringList lines;
    const OperationResult result =
        run_operation("erase", {}, {[&lines](const QString& l) { lines << l; }, nullptr});
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Unknown operation: erase");  // erase_flash is the name
    EXPECT_TRUE(lines.isEmpty());
    EXPECT_EQ(operation_names(),
              (QStringList{"generate_key", "burn_key", "encrypt", "flash", "flash_plain",
                           "encrypt_flash", "full", "release", "chip_info", "detect_chip",
                           "erase_flash"}));
}

// A refusal read as sentences: what a tool or a check worded on its own
// gets one full stop and a capital, never "?." or "..", never ". this".
TEST(OperationRules, ARefusalReadsAsSentences) {
    const struct {
        const char* detail;
        const char* sentence;
    } cases[] = {
        {"This chip is ESP32-S3, not ESP32-S2. Wrong chip argument?",
         "This chip is ESP32-S3, not ESP32-S2. Wrong chip argument?"},
        {"File /b.bin doesn't exist.", "File /b.bin doesn't exist."},
        {"this board's key is 1a2b (k.bin); the chosen key file is another one",
         "This board's key is 1a2b (k.bin); the chosen key file is another one."},
        {"  spaced  ", "Spaced."},
        {"", ""},
    };
    Plan plan;
    QStringList expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        EXPECT_EQ(as_sentence(QString::fromUtf8(c.detail)), QString::fromUtf8(c.sentence));
        plan.checks << PlanCheck{QStringLiteral("Check"), false, QString::fromUtf8(c.detail)};
        expected << QString::fromUtf8(c.sentence);
    }
    EXPECT_EQ(plan.refusal(), expected);
}

}  // namespace
}  // namespace skarvel
