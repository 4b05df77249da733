// `skarvel --run-tool=<tool> ...` in an installed layout made by
// `cmake --install`, whose share/skarvel/esptool holds small fixture
// packages: esptool (behaviour picked by its first argument), espefuse (its
// dependency is missing) and no espsecure at all.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "tests/support/qt_print.h"
#include "tests/support/temp_tree.h"

namespace skarvel {
namespace {

// Runs the installed program as a real child process and judges it by its exit status, its two
// output streams and the files it leaves behind. Most tests go through run_skarvel, which waits
// for the end and returns a ToolRun; the handshake test drives its own process because it must
// answer while the tool runs. Special environments are built per test and handed to the child, so
// the test process keeps its own. The prefix is compiled in, so the installed tree has to exist
// there before the tests start.
const QString kPrefix = QStringLiteral(SKARVEL_TEST_PREFIX);

QString installed_executable() {
    return kPrefix + QStringLiteral("/bin/skarvel");
}

// The canonical path has links and dot parts resolved, so it can be compared as text with a path
// the child reports. Qt returns an empty string for a folder that does not exist, so the path
// checks below rely on the layout being in place.
QString bundled_dir() {
    return QFileInfo(kPrefix + QStringLiteral("/share/skarvel/esptool")).canonicalFilePath();
}

struct ToolRun {
    int exit_code = -1;
    QString out;
    QString err;
};

// Starts the program, ends its input and collects its output once it has exited. The checks are
// non-fatal because a function that returns a value cannot use gtest's ASSERT macros, so after a
// failed start or a timeout the caller's own comparisons still run.
ToolRun run_skarvel(const QStringList& args,
                    const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(installed_executable(), args);
    EXPECT_TRUE(process.waitForStarted(10000)) << process.errorString().toStdString();
    // A tool that reads its input now meets end of file instead of waiting until the time limit
    // below.
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(60000)) << "tool did not end";
    ToolRun run;
    // Qt's exit code has no meaning after a crash, so -1 stands for one; no status expected in
    // these tests has that value.
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// No display at all, where a window or the application object behind it
// would abort, and an empty home folder of its own.
QProcessEnvironment without_display(const testing::TempTree& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    // Naming xcb also replaces a headless platform the test run may have inherited, which would
    // hide an unwanted use of the display.
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("HOME", home.path());
    // This variable takes precedence over HOME for configuration, so an inherited value would send
    // files outside the folder that is checked afterwards.
    env.insert("XDG_CONFIG_HOME", home.path(".config"));
    return env;
}

// Text that is not valid JSON gives an empty object, so bad output shows up as missing values in
// the caller's comparisons rather than as a crash.
QJsonObject json_of(const QString& text) {
    return QJsonDocument::fromJson(text.trimmed().toUtf8()).object();
}

// Starts nothing, so a failure here points to the installed tree and not to the program's
// behaviour.
TEST(ToolHosting, InstalledLayoutIsInPlace) {
    ASSERT_TRUE(QFileInfo(installed_executable()).isExecutable());
    ASSERT_TRUE(QFileInfo(bundled_dir() + "/esptool/__init__.py").isFile());
}

TEST(ToolHosting, ToolGetsItsNameAndTheArgumentsAfterTheFlag) {
    const ToolRun run = run_skarvel({"--run-tool=esptool", "echo", "--chip", "esp32s2",
                                     "--run-tool=espsecure", "", "Schl\u00fcssel"});
    EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
    // A missing "argv" turns into an empty list, which fails the comparison below.
    const QStringList argv = json_of(run.out).value("argv").toVariant().toStringList();
    EXPECT_EQ(argv, (QStringList{"esptool", "echo", "--chip", "esp32s2", "--run-tool=espsecure", "",
                                 "Schl\u00fcssel"}));
    EXPECT_EQ(run.err, "");
}

TEST(ToolHosting, AToolFolderOfTheUsersOwnComesBeforeTheBundle) {
    testing::TempTree tree;
    // Both the text and the status 3 differ from the bundled package, whose echo prints JSON and
    // ends with 0, so either one tells which package ran.
    tree.write("custom/esptool/__init__.py",
               "def _main():\n    print('custom esptool')\n    return 3\n");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SKARVEL_TOOL_DIR", tree.path("custom"));
    const ToolRun custom = run_skarvel({"--run-tool=esptool", "echo"}, env);
    EXPECT_EQ(custom.exit_code, 3) << custom.err.toStdString();
    EXPECT_EQ(custom.out, "custom esptool\n");
    // A tool the folder does not hold still comes from the bundle.
    const ToolRun bundled = run_skarvel({"--run-tool=espsecure"}, env);
    // The fixture bundle has no espsecure, so its "not bundled" message is the expected sign that
    // the lookup did not stop at the custom folder.
    EXPECT_TRUE(bundled.err.contains("not bundled")) << bundled.err.toStdString();
}

TEST(ToolHosting, ExitStatusFollowsTheToolsResult) {
    // The rows follow Python's own exit rules: None counts as success and an uncaught exception
    // gives 1. Having both 2 and 7 tells a status that is passed through from one fixed failure
    // code.
    const struct {
        const char* name;
        QStringList args;
        int status;
    } cases[] = {
        {"returns 0", {"exit", "0"}, 0},        {"returns 2", {"exit", "2"}, 2},
        {"returns 7", {"exit", "7"}, 7},        {"returns None", {"none"}, 0},
        {"SystemExit(2)", {"sysexit", "2"}, 2}, {"SystemExit(0)", {"sysexit", "0"}, 0},
        {"uncaught exception", {"raise"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = run_skarvel(QStringList{"--run-tool=esptool"} << c.args);
        EXPECT_EQ(run.exit_code, c.status) << run.err.toStdString();
    }
}

TEST(ToolHosting, StandardStreamsAreTheProcesssOwn) {
    const ToolRun run = run_skarvel({"--run-tool=esptool", "exit", "2"});
    EXPECT_EQ(run.exit_code, 2);
    // Exact comparison of both streams catches a line sent to the wrong one as well as any extra
    // line from the host program.
    EXPECT_EQ(run.out, "to stdout\n");
    EXPECT_EQ(run.err, "to stderr\n");

    // An uncaught exception gives Python's own report, like the stand-alone tool.
    const ToolRun crash = run_skarvel({"--run-tool=esptool", "raise"});
    EXPECT_TRUE(crash.err.contains("Traceback")) << crash.err.toStdString();
    EXPECT_TRUE(crash.err.contains("RuntimeError: fixture failure")) << crash.err.toStdString();
}

TEST(ToolHosting, InterpreterIsIsolatedUtf8AndUnbuffered) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Neither the user's Python settings nor a non-UTF-8 locale may leak in.
    env.insert("PYTHONPATH", "/nonexistent-skarvel-test");
    // Python lets this variable override the stream encoding even in UTF-8 mode unless it is told
    // to ignore the environment. Latin-1 has no check mark, so the text run below could not print
    // its line if the setting leaked in.
    env.insert("PYTHONIOENCODING", "latin-1");
    env.insert("LC_ALL", "C");
    const ToolRun run = run_skarvel({"--run-tool=esptool", "env"}, env);
    ASSERT_EQ(run.exit_code, 0) << run.err.toStdString();
    const QJsonObject info = json_of(run.out);
    // The first entry of Python's module path has to be the bundle, so that its packages win over
    // others of the same name.
    EXPECT_EQ(QFileInfo(info.value("path0").toString()).canonicalFilePath(), bundled_dir());
    EXPECT_EQ(info.value("utf8_mode").toInt(), 1);
    EXPECT_EQ(info.value("isolated").toInt(), 1);
    // Write-through means that the text layer holds nothing back, which the handshake test below
    // relies on.
    EXPECT_TRUE(info.value("write_through").toBool());
    EXPECT_TRUE(info.value("dont_write_bytecode").toBool());
    EXPECT_EQ(info.value("encoding").toString().toLower(), "utf-8");

    const ToolRun text = run_skarvel({"--run-tool=esptool", "text"}, env);
    EXPECT_EQ(text.out, "Schl\u00fcssel \u2713\n");
}

TEST(ToolHosting, OutputReachesTheParentWhileTheToolStillRuns) {
    // run_skarvel does not fit here: it closes the input right after the start and reads the
    // output only after the end.
    QProcess process;
    process.start(installed_executable(), {"--run-tool=esptool", "handshake"});
    ASSERT_TRUE(process.waitForStarted(10000));
    // With buffered output "ready" would only arrive once the tool ended,
    // which it does only after our answer.
    ASSERT_TRUE(process.waitForReadyRead(30000)) << "no output while the tool runs";
    // The first read may bring only part of a line, such as "rea". The loop waits until a line
    // feed has arrived, or gives up after 10 seconds without new data, and then the comparison
    // below fails.
    while (!process.canReadLine() && process.waitForReadyRead(10000)) {
    }
    EXPECT_EQ(process.readLine(), "ready\n");
    process.write("hello\n");
    // Qt closes the channel only after the pending "hello" has been written, so this order loses
    // nothing.
    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_EQ(process.readAllStandardOutput(), "got hello\n");
}

TEST(ToolHosting, UnknownToolNamesEndWithOneLineAndNonZeroStatus) {
    // An empty name must be refused like a wrong one and not fall through to an ordinary start of
    // the application; ESPTOOL shows that case counts.
    for (const char* flag : {"--run-tool=", "--run-tool=python", "--run-tool=ESPTOOL"}) {
        SCOPED_TRACE(flag);
        const ToolRun run = run_skarvel({flag, "summary"});
        EXPECT_NE(run.exit_code, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.count('\n'), 1) << run.err.toStdString();
    }
}

TEST(ToolHosting, ToolThatCannotBeImportedEndsWithStatus2AndOneClearLine) {
    // The two rows keep an absent package apart from one that is present but fails on import:
    // status and form are the same, yet the reason has to name the real cause.
    const struct {
        const char* tool;
        const char* reason;  // what the line must say besides tool and folder
    } cases[] = {
        {"espsecure", "not bundled"},                        // no package at all
        {"espefuse", "skarvel_fixture_missing_dependency"},  // a dependency is missing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        const ToolRun run = run_skarvel({QStringLiteral("--run-tool=") + c.tool, "summary"});
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "");
        // One line feed means one finished line, which rules out a traceback or a usage text
        // around the message.
        EXPECT_EQ(run.err.count('\n'), 1) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(c.tool)) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(c.reason)) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(bundled_dir())) << run.err.toStdString();
        EXPECT_FALSE(run.err.contains("Traceback")) << run.err.toStdString();
    }
}

TEST(ToolHosting, NeedsNoDisplayAndCreatesNothingOfTheApplication) {
    testing::TempTree home;
    const QProcessEnvironment env = without_display(home);

    const ToolRun run = run_skarvel({"--run-tool=esptool", "exit", "0"}, env);
    EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, "to stdout\n");
    // No settings store, no key folder, nothing at all in the home folder.
    EXPECT_TRUE(QDir(home.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        << QDir(home.path())
               .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
               .join(' ')
               .toStdString();
}

TEST(ToolHosting, TheBundlesBytecodeIsCheckedByHashSoACopiedTreeStaysCompiled) {
    // Every module of the bundle has its bytecode, flagged "hash-based,
    // unchecked" (flags 0b01 after the magic): file times, which a copy
    // changes, do not matter, and no start compiles the tools again.
    const QDir cache(bundled_dir() + "/esptool/__pycache__");
    const QStringList compiled = cache.entryList({"*.pyc"}, QDir::Files);
    // With an empty list the loop below would pass without having checked anything.
    ASSERT_FALSE(compiled.isEmpty()) << cache.path().toStdString();
    for (const QString& name : compiled) {
        QFile pyc(cache.filePath(name));
        ASSERT_TRUE(pyc.open(QIODevice::ReadOnly));
        const QByteArray header = pyc.read(8);
        ASSERT_EQ(header.size(), 8);
        // The header starts with four magic bytes, followed by the flags as a little-endian
        // number, so its lowest byte is at index 4. A value of 0x00 would mean a check by file
        // time, and 0x03 a hash that is checked against the source at import.
        EXPECT_EQ(quint8(header[4]), 0x01) << name.toStdString();
    }
}

TEST(ToolHosting, HelpAndVersionAnswerWithoutADisplayOrAWindow) {
    testing::TempTree home;
    const QProcessEnvironment env = without_display(home);
    // In the last row -h comes after a Qt option and its value, so help must be recognised in a
    // later position too.
    const struct {
        QStringList args;
        const char* says;
    } cases[] = {
        {{"--version"}, "skarvel 4.1\n"},
        {{"-v"}, "skarvel 4.1\n"},
        {{"--help"}, "Usage: "},
        {{"-platform", "offscreen", "-h"}, "Usage: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const ToolRun run = run_skarvel(c.args, env);
        EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
        // Only the start is compared because the help text goes on. The version rows include the
        // line feed, so "skarvel 4.10" would not pass for 4.1.
        EXPECT_TRUE(run.out.startsWith(c.says)) << run.out.toStdString();
        if (c.args.contains("--help")) {
            EXPECT_TRUE(run.out.contains("--version")) << run.out.toStdString();
            EXPECT_TRUE(run.out.contains("pellmark_cli_v3 --help"));
        }
    }
    EXPECT_TRUE(QDir(home.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

}  // namespace
}  // namespace skarvel
