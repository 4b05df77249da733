// The process runner with real child processes: the simulated board's tools,
// run in both launch forms, play back scripted output; plus programs that do
// not exist or may not be run.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <thread>

#include "core/cancel_token.h"
#include "core/tools/launch_config.h"
#include "core/tools/process_runner.h"
#include "core/tools/tool_commands.h"
#include "core/tools/tool_run.h"
#include "core/tools/tool_workspace.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"
#include "tests/support/scoped_env.h"

namespace skarvel {
namespace {

using testing::LaunchForm;
using testing::SimBoards;
using testing::TempTree;

// Runs real child processes through run_cmd and run_tool and checks what comes back: the logged
// lines, the stored output, the exit status and how long the run took. The Runner tests first
// queue a script of output, pauses and an exit status on a simulated board, then launch a tool at
// that board's port, so the child plays the script back. Most scenarios run both captured and
// streamed, because the two modes store and report output differently. The RunnerStart tests need
// no board, since their programs never start.
const QString kPort = QStringLiteral("SIM-RUNNER");

// One step of a scripted tool run.
QJsonObject out(const QByteArray& bytes) {
    // Hex carries the bytes through JSON unchanged, so a script can hold invalid UTF-8, half a
    // character or escape codes.
    return {{"stdout_hex", QString::fromLatin1(bytes.toHex())}};
}
QJsonObject err(const QByteArray& bytes) {
    return {{"stderr_hex", QString::fromLatin1(bytes.toHex())}};
}
// Fractions count: 0.3 separates two writes, while 60 outlasts the limits under test, so a child
// in that pause ends early only if it is stopped.
QJsonObject pause(double seconds) {
    return {{"sleep", seconds}};
}
QJsonObject status(int code) {
    return {{"exit", code}};
}

// Each test gets a fresh simulated ESP32-S3 on kPort and runs once per launch form. Members are
// built in declaration order, so form_ is in force before sim_ exists and is undone only after
// sim_ is gone.
class Runner : public ::testing::TestWithParam<LaunchForm> {
  protected:
    Runner() : form_(GetParam()) {}
    void SetUp() override { sim_.create(kPort, "esp32s3"); }

    // Makes the board's next tool runs play back `steps`.
    void script(const QJsonArray& steps) { sim_.script(kPort, steps); }

    // What a run returned, next to the lines it logged, in order. The two are kept apart because
    // filtering and trimming change the log but not the stored output.
    struct Logged {
        RunOutcome outcome;
        QStringList lines;
    };

    // Runs chip-id on the board and collects its log. The two limits are separate: timeout bounds
    // the whole run, silence bounds the gap between outputs and is off unless given. The cancel
    // token is only borrowed, so it must outlive the call.
    Logged run(bool stream, std::optional<int> timeout = 30, const CancelToken* cancel = nullptr,
               bool ignore_cancel = false, std::optional<int> silence = std::nullopt) {
        const ToolCommand command = build_esptool_cmd({"-p", kPort, "chip-id"});
        Logged logged;
        RunOptions options;
        // Captures a local by reference, which is sound because the callback is used only while
        // run_cmd is running, before logged is returned.
        options.log_fn = [&logged](const QString& line) { logged.lines << line; };
        options.timeout = timeout;
        options.silence = silence;
        // The environment belongs to the command just as argv does; passing one without the other
        // would not launch the tool as build_esptool_cmd meant it.
        options.env = command.env;
        options.stream = stream;
        options.cancel = cancel;
        options.ignore_cancel = ignore_cancel;
        logged.outcome = run_cmd(command.argv, options);
        return logged;
    }

    testing::ScopedLaunchForm form_;
    SimBoards sim_;
};

// Supplies the LaunchForm that GetParam() hands to the fixture; a TEST_P suite has no tests to run
// until it is instantiated.
SKARVEL_BOTH_LAUNCH_FORMS(Runner);

TEST_P(Runner, DrivesTheSimulatedBoardEndToEnd) {
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "captured");
        const Logged logged = run(stream);
        ASSERT_TRUE(logged.outcome.success) << logged.lines.join('\n').toStdString();
        EXPECT_TRUE(logged.lines.contains("Connected to ESP32-S3 on SIM-RUNNER:"))
            << logged.lines.join('\n').toStdString();
        EXPECT_TRUE(logged.lines.contains("Hard resetting via RTS pin..."));
    }
    const auto history = sim_.history(kPort);
    // One entry per pass of the loop above, so each launch reached the board exactly once. The
    // recorded command starts with plain "esptool" in either launch form.
    ASSERT_EQ(history.size(), 2);
    EXPECT_EQ(history.first(), (QStringList{"esptool", "-p", kPort, "chip-id"}));
}

// One scripted run and what must come of it. The log and the stored texts have separate
// expectations because the same output line can appear in one and not in the other.
struct OutputCase {
    const char* name;
    QJsonArray steps;
    bool stream;
    bool success;
    int exit_code;
    QStringList log;
    const char* stdout_text;  // nullptr: not checked
    const char* stderr_text;
};

// The table pins how the modes differ. Captured text is stored as printed, final newline included,
// with standard error apart. Streamed text is the lines joined by newlines with no final one, and
// standard error is merged in, so stderr_text stays empty. For "\n  \nx\n\n" the streamed result
// is "  \nx": empty lines vanish, while the line of two spaces is stored but not logged.
TEST_P(Runner, LogsFilteredTrimmedLinesAndJudgesByExitStatus) {
    const OutputCase cases[] = {
        {"surrounding spaces are trimmed, captured",
         {out("  Chip is ESP32-S2  \n"), status(0)},
         false,
         true,
         0,
         {"Chip is ESP32-S2"},
         "  Chip is ESP32-S2  \n",
         ""},
        {"surrounding spaces are trimmed, streamed",
         {out("  Chip is ESP32-S2  \n"), status(0)},
         true,
         true,
         0,
         {"Chip is ESP32-S2"},
         "  Chip is ESP32-S2  ",
         ""},
        {"DEPRECATED in any case is not logged, captured",
         {out("Warning: DEPRECATED flag\nkeep\nDeprecated: old spelling\n"), status(0)},
         false,
         true,
         0,
         {"keep"},
         "Warning: DEPRECATED flag\nkeep\nDeprecated: old spelling\n",
         ""},
        {"DEPRECATED lines stay in the streamed result",
         {out("Warning: DEPRECATED flag\nkeep\nDeprecated: old spelling\n"), status(0)},
         true,
         true,
         0,
         {"keep"},
         "Warning: DEPRECATED flag\nkeep\nDeprecated: old spelling",
         ""},
        {"standard error with status 0 is kept, not logged",
         {out("out line\n"), err("err line\n"), status(0)},
         false,
         true,
         0,
         {"out line"},
         "out line\n",
         "err line\n"},
        {"status 2, captured: output lines, then standard error as errors",
         {out("first\nsecond\n"), err("\nA fatal error occurred: broken\n"), status(2)},
         false,
         false,
         2,
         {"first", "second", "ERROR: A fatal error occurred: broken"},
         nullptr,
         nullptr},
        {"status 2, streamed: output lines, then the exit code",
         {out("first\n"), err("A fatal error occurred: broken\n"), status(2)},
         true,
         false,
         2,
         {"first", "A fatal error occurred: broken", "ERROR: esptool exited with code 2"},
         nullptr,
         ""},
        {"empty output, captured", {status(0)}, false, true, 0, {}, "", ""},
        {"empty output, streamed", {status(0)}, true, true, 0, {}, "", ""},
        {"blank lines are neither logged nor collected",
         {out("\n  \nx\n\n"), status(0)},
         true,
         true,
         0,
         {"x"},
         "  \nx",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.steps);
        const Logged logged = run(c.stream);
        EXPECT_EQ(logged.outcome.success, c.success);
        // A result is present even for exit status 2: the child ran to its end, so there is a
        // status to report. Checking it here also guards the dereferences below.
        ASSERT_TRUE(logged.outcome.result.has_value());
        EXPECT_EQ(logged.outcome.result->exit_code, c.exit_code);
        EXPECT_EQ(logged.lines, c.log);
        if (c.stdout_text != nullptr) {
            EXPECT_EQ(logged.outcome.result->stdout_text, QString::fromUtf8(c.stdout_text));
        }
        if (c.stderr_text != nullptr) {
            EXPECT_EQ(logged.outcome.result->stderr_text, QString::fromUtf8(c.stderr_text));
        }
    }
}

// The leading "\r" and the "\n\r" pair create empty lines, which must not be logged, and "\r\n"
// must count as one line end. The progress bytes therefore give exactly four lines.
TEST_P(Runner, EveryKindOfLineEndEndsALine) {
    // Progress redrawn with carriage returns, as write-flash prints it into a pipe.
    const QByteArray progress =
        "\rWriting at 0x10000 10%\rWriting at 0x10000 20%\n"
        "\rWriting at 0x10000 30%\r\nWrote 1 bytes\r\n";
    const QStringList lines{"Writing at 0x10000 10%", "Writing at 0x10000 20%",
                            "Writing at 0x10000 30%", "Wrote 1 bytes"};
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "captured");
        script({out(progress), status(0)});
        const Logged logged = run(stream);
        EXPECT_EQ(logged.lines, lines);
        const QString text = logged.outcome.result->stdout_text;
        EXPECT_FALSE(text.contains('\r'));
        // Only the streamed text can be compared whole: captured text keeps its final newline, so
        // it would not equal the joined lines.
        if (stream) {
            EXPECT_EQ(text, lines.join('\n'));
        }
    }
}

// The pause makes the two bytes arrive in separate reads. Decoding each read on its own would turn
// both halves into replacement characters, so the decoder has to carry the unfinished byte over to
// the next read.
TEST_P(Runner, ACharacterSplitAcrossReadsArrivesWhole) {
    // "café" with the two bytes of "é" written a moment apart.
    script({out("caf\xc3"), pause(0.3), out("\xa9 ok\n"), status(0)});
    const Logged logged = run(true);
    EXPECT_EQ(logged.lines, QStringList{QString::fromUtf8("caf\u00e9 ok")});
}

// A captured run is decoded as a whole, so one bad byte fails it: no result, and even the valid
// line "good" is not logged, only a single error. A streamed run goes on, and each of the three
// bad bytes becomes one replacement character.
TEST_P(Runner, UndecodableOutputFailsCapturedRunsAndIsReplacedWhenStreamed) {
    script({out("good\n\xff\xfe bad \x80\n"), status(0)});
    const Logged captured = run(false);
    EXPECT_FALSE(captured.outcome.success);
    EXPECT_FALSE(captured.outcome.result.has_value());
    ASSERT_EQ(captured.lines.size(), 1);
    EXPECT_TRUE(captured.lines.first().startsWith("ERROR: "))
        << captured.lines.first().toStdString();

    const Logged streamed = run(true);
    EXPECT_TRUE(streamed.outcome.success);
    const QString replacement(QChar::ReplacementCharacter);
    EXPECT_EQ(streamed.lines,
              (QStringList{"good", replacement + replacement + " bad " + replacement}));
}

// The sample mixes colour codes with cursor-up and erase-line codes, so stripping colours alone
// would not pass.
TEST_P(Runner, EscapeCodesNeverReachTheLogButStayInTheResult) {
    const QByteArray coloured =
        "\x1b[0;33mWarning:\x1b[0m careful\n"
        "\x1b[1A\x1b[2KConnected to ESP32-S3 on X:\n";
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "captured");
        script({out(coloured), status(0)});
        const Logged logged = run(stream);
        EXPECT_EQ(logged.lines, (QStringList{"Warning: careful", "Connected to ESP32-S3 on X:"}));
        EXPECT_TRUE(logged.outcome.result->stdout_text.contains("\x1b[0;33m"));
    }
}

// The last case matters for streaming: the end of the output is not the end of the process, so the
// limit must still apply while waiting for a child that has closed its output. The 10 s bound is
// generous for slow machines yet far below the 60 s pause.
TEST_P(Runner, ASilentChildIsKilledAtItsLimit) {
    const struct {
        const char* name;
        QJsonArray steps;
        bool stream;
    } cases[] = {
        {"captured", {pause(60)}, false},
        {"streamed, never prints", {pause(60)}, true},
        {"streamed, prints then stalls", {out("Connecting...\n"), pause(60)}, true},
        {"streamed, closes its output and keeps running",
         {out("bye\n"), QJsonObject{{"close_output", true}}, pause(60)},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.steps);
        QElapsedTimer clock;
        clock.start();
        const Logged logged = run(c.stream, 1);
        EXPECT_LT(clock.elapsed(), 10000);
        EXPECT_FALSE(logged.outcome.success);
        // Unlike a non-zero exit, a killed child leaves no result at all, so callers must test for
        // one before reading it.
        EXPECT_FALSE(logged.outcome.result.has_value());
        ASSERT_FALSE(logged.lines.isEmpty());
        EXPECT_EQ(logged.lines.last(), "ERROR: Command timed out (1s limit)");
    }
    // The killed children released the board: the next run is not refused as busy.
    sim_.fault(kPort, "none");
    EXPECT_TRUE(run(false).outcome.success);
}

TEST_P(Runner, AChildThatStopsTalkingIsStoppedAtItsSilenceLimit) {
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "captured");
        script({out("Connecting....\n"), pause(60)});
        QElapsedTimer clock;
        clock.start();
        // The overall limit of 60 s is far away, so only the silence limit of 1 s can end this run
        // early.
        const Logged silent = run(stream, 60, nullptr, false, 1);
        EXPECT_LT(clock.elapsed(), 10000);
        EXPECT_EQ(silent.outcome.end, RunEnd::Silent);
        EXPECT_EQ(silent.outcome.limit_seconds, 1);
        ASSERT_FALSE(silent.lines.isEmpty());
        EXPECT_EQ(silent.lines.last(),
                  "ERROR: The tool printed nothing for 1 s (silence limit) and was stopped.");

        // One that keeps printing is left alone, however long it takes.
        QJsonArray talking;
        for (int i = 0; i < 6; ++i) {
            talking << out("Writing at 0x10000...\n") << pause(0.4);
        }
        talking << status(0);
        script(talking);
        EXPECT_TRUE(run(stream, 60, nullptr, false, 1).outcome.success);
    }
}

// Calls run_cmd directly instead of run(), so that the log lines are counted rather than held in
// memory.
TEST_P(Runner, AFloodKeepsOnlyItsStartAndItsEnd) {
    // About 4 MB of output: far more than is kept.
    sim_.control({"fault", kPort, "flood", "--lines", "100000"});
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "captured");
        qsizetype logged = 0;
        RunOptions options;
        options.log_fn = [&logged](const QString&) { ++logged; };
        options.stream = stream;
        const ToolCommand command = build_esptool_cmd({"-p", kPort, "chip-id"});
        options.env = command.env;
        const RunOutcome outcome = run_cmd(command.argv, options);
        ASSERT_TRUE(outcome.result);
        const CommandResult& result = *outcome.result;
        EXPECT_TRUE(result.truncated);
        // The limits are in bytes and size() counts UTF-16 units; the factor of two leaves room
        // for the cut marker and for whole lines at the edges.
        EXPECT_LT(result.stdout_text.size(), 2 * (KEEP_HEAD_BYTES + KEEP_TAIL_BYTES));
        EXPECT_TRUE(result.stdout_text.contains("Flood line 0 from the simulated board"));
        EXPECT_TRUE(result.stdout_text.contains("\n[output cut]\n"));
        // The end is kept whole, from the first complete line on.
        EXPECT_TRUE(result.stdout_text.contains("Flood line 99999 from the simulated board"));
        EXPECT_TRUE(result.stdout_text.contains("Hard resetting via RTS pin..."));
        if (stream) {
            // More than 100000 because the tool's own lines, such as the reset message, come on
            // top of the flood lines.
            EXPECT_GT(logged, 100000);  // every line still reached the log as it came
        }
    }
}

// Goes through run_tool, with settings planted in three places: a file in the current folder, a
// file in the home folder, and ESPTOOL_ variables, one of which points at the second file. The
// child must report none of them.
TEST_P(Runner, ToolsSeeOnlyWhatSkarvelGivesThem) {
    // The user's current folder, home and environment all hold esptool
    // settings that would change what a command does.
    TempTree user;
    const QByteArray settings = "[esptool]\nconnect_attempts = 1\n";
    user.write("work/esptool.cfg", settings);
    user.write("home/esptool.cfg", settings);
    const testing::ScopedEnv home("HOME", user.path("home"));
    const testing::ScopedEnv baud("ESPTOOL_BAUD", "9600");
    const testing::ScopedEnv chip("ESPTOOL_CHIP", "esp32");
    const testing::ScopedEnv config("ESPTOOL_CFGFILE", user.path("home/esptool.cfg"));
    const QString cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(user.path("work")));
    const RunOutcome outcome = run_tool({Tool::Esptool, {"version"}}, EngineOptions{});
    // The current folder is shared by the whole process, so it is restored straight after the run,
    // before any check can leave the test early and while the temporary folder still exists.
    QDir::setCurrent(cwd);
    EXPECT_TRUE(outcome.success);
    const QJsonObject seen = sim_.environment().last();
    // Compared in canonical form, so that a symbolic link in the path does not make the same
    // folder look different.
    EXPECT_EQ(seen["cwd"].toString(), QDir(tool_working_dir()).canonicalPath());
    EXPECT_TRUE(seen["cwd_entries"].toArray().isEmpty());
    EXPECT_TRUE(seen["esptool_variables"].toObject().isEmpty());
    EXPECT_EQ(seen["config_file"].toString(), tool_config_file());
    EXPECT_TRUE(seen["config_settings"].toArray().isEmpty());
}

// The key is printed on both streams and the run exits with status 2, because a failed run also
// copies standard error into the log and the failure text. All of these places are searched at
// once.
TEST_P(Runner, KeyBytesAToolPrintsNeverReachALogOrAResult) {
    const QByteArray key = "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff "
                           "0f 1e 2d 3c 4b 5a 69 78 87 96 a5 b4 c3 d2 e1 f0";
    script({out(" - BLOCK_KEY0 -> [" + key + "]\n"), err("\nA fatal error: " + key + "\n"),
            status(2)});
    QStringList lines;
    EngineOptions options;
    options.log_fn = [&lines](const QString& line) { lines << line; };
    const RunOutcome outcome = run_tool({Tool::Espefuse, {"-p", kPort, "summary"}}, options);
    ASSERT_TRUE(outcome.result);
    const QString everything = lines.join('\n') + outcome.result->stdout_text +
                               outcome.result->stderr_text + failure_text(outcome);
    EXPECT_FALSE(everything.contains("aa bb cc")) << everything.toStdString();
    // The first check looks for bytes from the first half of the key, this one for the start of
    // the second, so masking only part of it would be caught.
    EXPECT_FALSE(everything.contains("0f 1e 2d"));
    // Only the bytes are masked; the block's name must survive so that the line stays useful.
    EXPECT_TRUE(lines.join('\n').contains("BLOCK_KEY0 -> [?? ??"));
}

// The child is cancelled 700 ms in, during its 60 s pause, so the runner has to notice the request
// while nothing is being printed.
TEST_P(Runner, CancelKillsTheChildWithinHalfASecond) {
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "captured");
        script({out("working\n"), pause(60)});
        CancelToken cancel;
        QElapsedTimer clock;
        qint64 raised_at = 0;
        clock.start();
        testing::CancelAfter canceller(cancel, 700, [&] { raised_at = clock.elapsed(); });
        const Logged logged = run(stream, 60, &cancel);
        // Taken before join(), so that waiting for the canceller is not counted. raised_at is
        // written by the canceller's callback and is therefore read only after join().
        const qint64 ended_at = clock.elapsed();
        canceller.join();
        EXPECT_LT(ended_at - raised_at, 500);
        EXPECT_FALSE(logged.outcome.success);
        EXPECT_FALSE(logged.outcome.result.has_value());
        ASSERT_FALSE(logged.lines.isEmpty());
        // This also rules out a run that ended before the cancel, which would make the time
        // difference negative and pass the check above.
        EXPECT_EQ(logged.lines.last(), "ERROR: Cancelled");
    }
}

// The request is raised before the run starts, and the pause leaves half a second in which it
// could take effect. "Successful." is printed after that pause, so seeing it shows that the child
// was left to finish.
TEST_P(Runner, AnUninterruptibleRunIgnoresTheCancelRequest) {
    script({out("burning\n"), pause(0.5), out("Successful.\n"), status(0)});
    CancelToken cancel;
    cancel.request();
    const Logged logged = run(false, 60, &cancel, /*ignore_cancel=*/true);
    EXPECT_TRUE(logged.outcome.success);
    EXPECT_EQ(logged.lines, (QStringList{"burning", "Successful."}));
}

// A program that never starts has no exit status, so there is no result, only error lines, and
// both modes must word them alike. A folder counts as refused rather than missing, since the path
// exists but cannot be executed.
TEST(RunnerStart, MissingProgramAndRefusedProgramGiveTheirOwnLines) {
    TempTree tree;
    const QString not_executable = tree.write("tool.sh", "#!/bin/sh\necho hi\n");
    // Leaves no execute permission for anyone, so the file exists and is readable but cannot be
    // started.
    QFile::setPermissions(not_executable, QFile::ReadOwner | QFile::WriteOwner);
    const struct {
        const char* name;
        QString program;
        QStringList log;
    } cases[] = {
        {"does not exist",
         tree.path("no-such-program"),
         {"ERROR: No such file or directory: " + tree.path("no-such-program")}},
        {"may not be run",
         not_executable,
         {"ERROR: Permission denied: " + not_executable,
          "  If this is a COM port: close Arduino Serial Monitor / PuTTY / other tools using "
          "that port, then retry."}},
        {"a folder",
         tree.path(),
         {"ERROR: Permission denied: " + tree.path(),
          "  If this is a COM port: close Arduino Serial Monitor / "
          "PuTTY / other tools using that port, then retry."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool stream : {false, true}) {
            QStringList lines;
            RunOptions options;
            options.log_fn = [&lines](const QString& line) { lines << line; };
            options.stream = stream;
            const RunOutcome outcome = run_cmd({c.program, "--version"}, options);
            EXPECT_FALSE(outcome.success);
            EXPECT_FALSE(outcome.result.has_value());
            EXPECT_EQ(lines, c.log);
        }
    }
}

// Both calls fail with no log function set, so the runner must cope with having nowhere to send
// its error line.
TEST(RunnerStart, WithoutALogSinkTheOutcomeIsTheSame) {
    TempTree tree;
    const RunOutcome missing = run_cmd({tree.path("no-such-program")});
    EXPECT_FALSE(missing.success);
    EXPECT_FALSE(missing.result.has_value());
    // An empty command has no program name to take; it must come back as a failed run.
    const RunOutcome empty = run_cmd({});
    EXPECT_FALSE(empty.success);
}

}  // namespace
}  // namespace skarvel
