// Installed the normal way: the files `cmake --install` lays out beside the
// programs (desktop entry, AppStream metadata, manual page, licence), the
// programs run through a link, and the Debian package built from this tree.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <optional>

#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"
#include "tests/support/temp_tree.h"
#include "tests/support/unprivileged.h"

namespace skarvel {
namespace {

const QString kPrefix = QStringLiteral(SKARVEL_SIM_PREFIX);

struct Outcome {
    int status = -1;
    QString out;
    QString err;
};

Outcome run(const QString& program, const QStringList& args, const QString& cwd = {},
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(env);
    if (!cwd.isEmpty()) {
        process.setWorkingDirectory(cwd);
    }
    process.start(program, args);
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(240000)) << program.toStdString();
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

QString read_text(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return QString::fromUtf8(file.readAll());
}

TEST(Installed, DesktopEntryMetadataManualPageAndLicenceAreInPlaceAndValid) {
    const QString desktop = kPrefix + "/share/applications/skarvel.desktop";
    // The executable's absolute path: the entry works with the prefix off PATH.
    EXPECT_TRUE(read_text(desktop).contains("\nExec=" + kPrefix + "/bin/skarvel\n"))
        << read_text(desktop).toStdString();
    const Outcome entry = run("desktop-file-validate", {desktop});
    EXPECT_EQ(entry.status, 0) << entry.out.toStdString() << entry.err.toStdString();

    const QString metainfo = kPrefix + "/share/metainfo/org.skarvel.Skarvel.metainfo.xml";
    const Outcome appstream = run("appstreamcli", {"validate", "--no-net", metainfo});
    EXPECT_EQ(appstream.status, 0) << appstream.out.toStdString() << appstream.err.toStdString();
    EXPECT_TRUE(read_text(metainfo).contains("<launchable type=\"desktop-id\">skarvel.desktop"));

    // The manual page says what --help says.
    const QString manual = read_text(kPrefix + "/share/man/man1/pellmark_cli_v3.1");
    EXPECT_TRUE(manual.startsWith(".TH PELLMARK_CLI_V3 1"));
    for (const char* sub : {"generate_key", "burn_key", "erase_flash", "detect_chip"}) {
        EXPECT_TRUE(manual.contains(QString("\n  %1 ").arg(sub))) << sub;
    }
    EXPECT_TRUE(read_text(kPrefix + "/share/doc/skarvel/LICENSE")
                    .contains("GNU GENERAL PUBLIC LICENSE\n                       Version 2"));
}

TEST(Installed, TheCommandLineRunsThroughALinkWithItsOwnBundle) {
    testing::SimBoards sim;
    sim.create("SIM-LINKED", "esp32c3");
    testing::TempTree tree;
    const QString link = tree.path("pellmark");
    ASSERT_TRUE(QFile::link(kPrefix + "/bin/pellmark_cli_v3", link));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("PYTHONPATH");  // the bundle only
    const Outcome linked = run(link, {"detect_chip", "-p", "SIM-LINKED"}, tree.path(), env);
    EXPECT_EQ(linked.status, 0) << linked.out.toStdString();
    EXPECT_TRUE(linked.out.contains("Success: The board on SIM-LINKED is an ESP32-C3"))
        << linked.out.toStdString();
}

TEST(Installed, ACopiedReadOnlyPrefixRunsForAnotherUser) {
    // Made by whoever runs the suite: a copy of the installed prefix (plain
    // cp: new file times) that nobody may write to, and a simulated board
    // anyone may use. The other user is handed both (a build tree need not
    // be readable by that user).
    QString prefix = qEnvironmentVariable("SKARVEL_TEST_READONLY_PREFIX");
    std::optional<testing::TempTree> copy;
    std::optional<testing::SimBoards> sim;
    if (prefix.isEmpty()) {
        copy.emplace();
        prefix = copy->path("prefix");
        ASSERT_EQ(run("cp", {"-R", kPrefix, prefix}).status, 0);
        ASSERT_EQ(run("chmod", {"-R", "a-w,a+rX", prefix}).status, 0);
        ASSERT_EQ(run("chmod", {"a+rx", copy->path()}).status, 0);
        sim.emplace();
        sim->create("SIM-READONLY", "esp32s3");
        ASSERT_EQ(run("chmod", {"-R", "a+rwX", sim->dir()}).status, 0);
        qputenv("SKARVEL_TEST_READONLY_PREFIX", prefix.toUtf8());
    }
    if (testing::continue_unprivileged()) {
        testing::TempTree tree;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("PYTHONPATH");  // the copy's own bundle, which holds the simulator
        env.insert("SKARVEL_LOCK_DIR", tree.mkdir("locks"));  // this user's own
        const Outcome info = run(prefix + "/bin/pellmark_cli_v3",
                                 {"chip_info", "-p", "SIM-READONLY", "--chip", "esp32s3"},
                                 tree.path(), env);
        EXPECT_EQ(info.status, 0) << info.out.toStdString() << info.err.toStdString();
        EXPECT_TRUE(info.out.contains("Success: Chip info retrieved"));
    }
    if (copy) {
        qunsetenv("SKARVEL_TEST_READONLY_PREFIX");
        run("chmod", {"-R", "u+w", prefix});  // so that it can be removed
    }
}

// The package of this build, its bundle filled with the simulator's tools.
QString make_package(const testing::TempTree& tree) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SKARVEL_TOOL_SOURCES", QStringLiteral(SKARVEL_DEVICESIM_DIR));
    const Outcome packed = run("cpack", {"-G", "DEB", "-B", tree.path("out")},
                               QStringLiteral(SKARVEL_BUILD_DIR), env);
    EXPECT_EQ(packed.status, 0) << packed.out.toStdString() << packed.err.toStdString();
    const QString deb = tree.path("out/skarvel_4.1_amd64.deb");
    EXPECT_TRUE(QFileInfo::exists(deb)) << QDir(tree.path("out")).entryList().join(' ').toStdString();
    return deb;
}

TEST(DebianPackage, BuiltInstalledIntoAScratchRootAndRunItsBundledTools) {
    testing::TempTree tree;
    const QString deb = make_package(tree);
    ASSERT_TRUE(QFileInfo::exists(deb));

    const Outcome info = run("dpkg-deb", {"--info", deb});
    EXPECT_TRUE(info.out.contains(" Package: skarvel\n")) << info.out.toStdString();
    EXPECT_TRUE(info.out.contains(" Version: 4.1\n"));
    EXPECT_TRUE(info.out.contains(" Architecture: amd64\n"));
    for (const char* needed : {"libqt6widgets6", "libqt6serialport6", "libpython3.11",
                               "python3-serial", "python3-cryptography"}) {
        EXPECT_TRUE(info.out.contains(needed)) << needed;
    }
    const Outcome contents = run("dpkg-deb", {"--contents", deb});
    for (const char* file :
         {"./usr/bin/skarvel", "./usr/bin/pellmark_cli_v3", "./usr/share/applications/skarvel.desktop",
          "./usr/share/metainfo/org.skarvel.Skarvel.metainfo.xml",
          "./usr/share/man/man1/pellmark_cli_v3.1", "./usr/share/doc/skarvel/LICENSE",
          "./usr/share/skarvel/esptool/esptool/__pycache__/"}) {
        EXPECT_TRUE(contents.out.contains(file)) << file;
    }

    // Unpacked into a scratch root: the executable hosts the bundled tools.
    ASSERT_EQ(run("dpkg-deb", {"-x", deb, tree.path("root")}).status, 0);
    EXPECT_TRUE(read_text(tree.path("root/usr/share/applications/skarvel.desktop"))
                    .contains("\nExec=/usr/bin/skarvel\n"));
    QProcessEnvironment clean = QProcessEnvironment::systemEnvironment();
    clean.remove("PYTHONPATH");
    const Outcome tool = run(tree.path("root/usr/bin/skarvel"), {"--run-tool=esptool", "version"},
                         tree.path(), clean);
    EXPECT_EQ(tool.status, 0) << tool.out.toStdString() << tool.err.toStdString();
    EXPECT_TRUE(tool.out.contains("5.3.1")) << tool.out.toStdString();
}

// Every package the .deb depends on exists in Debian 12 (checked against
// the list of those it lacks, kept in the repository), and where apt's
// package lists are present apt resolves the package.
TEST(DebianPackage, EveryDependencyIsInDebian12AndAptResolvesIt) {
    testing::TempTree tree;
    const QString deb = make_package(tree);
    ASSERT_TRUE(QFileInfo::exists(deb));
    QStringList depends;
    for (const QString& clause : run("dpkg-deb", {"-f", deb, "Depends"}).out.split(',')) {
        for (const QString& alternative : clause.split('|')) {
            depends << alternative.section('(', 0, 0).trimmed();
        }
    }
    ASSERT_TRUE(depends.contains("libqt6core6")) << depends.join(' ').toStdString();
    QFile list(testing::fixture("debian12/missing-packages.txt"));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    for (const QString& line : QString::fromUtf8(list.readAll()).split('\n')) {
        const QString name = line.trimmed();
        if (!name.isEmpty() && !name.startsWith('#')) {
            EXPECT_FALSE(depends.contains(name)) << name.toStdString() << " is not in Debian 12";
        }
    }
    if (QDir("/var/lib/apt/lists").entryList({"*_Packages*"}, QDir::Files).isEmpty()) {
        GTEST_SKIP() << "apt's package lists are not here (apt-get update), so whether apt "
                        "resolves the package cannot be checked";
    }
    const Outcome simulated =
        run("apt-get", {"install", "--simulate", "--no-install-recommends", deb});
    EXPECT_EQ(simulated.status, 0) << simulated.out.toStdString() << simulated.err.toStdString();
}

}  // namespace
}  // namespace skarvel
