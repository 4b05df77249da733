// What the connection to a board tells each run: the stub kept after every
// esptool run that does not start the firmware, reused by the next run
// until an eFuse burn (then esptool resets, espefuse may still use it),
// never in Secure Download Mode; a reused run that failed loses it; the MAC
// of every run is held against the first.

#include <gtest/gtest.h>

#include "core/tools/board_link.h"
#include "tests/support/qt_print.h"

namespace skarvel {
namespace {

RunOutcome exited(bool success, const QString& out = {}) {
    RunOutcome outcome;
    outcome.success = success;
    CommandResult result;
    result.exit_code = success ? 0 : 2;
    result.stdout_text = out;
    outcome.result = result;
    return outcome;
}

const QString kMac = QStringLiteral("MAC:                48:27:e2:00:00:01\n");

struct LinkRun {
    const char* what;
    Tool tool;
    QStringList given;
    QStringList expected;  // the arguments the link gives the run
    bool success = true;
    bool burned = false;
    QString output = kMac;
};

TEST(BoardLink, EachRunIsToldWhatTheConnectionAllows) {
    const QStringList gsi{"--chip", "esp32c3", "-p", "P", "--after", "no-reset",
                          "get-security-info"};
    const QStringList summary{"--chip", "esp32c3", "-p", "P", "summary"};
    const QStringList burn{"--chip", "esp32c3", "-p", "P", "--do-not-confirm", "burn-efuse",
                           "SPI_BOOT_CRYPT_CNT", "1"};
    const QStringList write{"--chip", "esp32c3",      "-p",      "P", "--baud",
                            "460800", "--before", "default-reset", "--after", "no-reset",
                            "write-flash"};
    const QStringList restart{"--chip",         "esp32c3", "-p",         "P", "--before",
                              "default-reset", "--after", "hard-reset", "read-mac"};
    const QStringList kept_gsi{"--chip", "esp32c3", "-p", "P", "--after", "no-reset-stub",
                               "get-security-info"};
    const QStringList reused_gsi{"--chip",           "esp32c3", "-p",      "P",
                                 "--before",         "no-reset-no-sync",
                                 "--after",          "no-reset-stub",     "get-security-info"};
    const QStringList reused_summary{"--chip",  "esp32c3", "-p",     "P", "--baud", "460800",
                                     "--before", "no-reset-no-sync", "summary"};
    const QStringList reused_burn{"--chip",  "esp32c3", "-p", "P", "--baud", "460800", "--before",
                                  "no-reset-no-sync", "--do-not-confirm", "burn-efuse",
                                  "SPI_BOOT_CRYPT_CNT", "1"};
    const QStringList fresh_write{"--chip",   "esp32c3",       "-p",      "P",
                                  "--baud",   "460800",        "--before", "default-reset",
                                  "--after",  "no-reset-stub", "write-flash"};
    const QStringList reused_restart{"--chip",   "esp32c3",          "-p",      "P",
                                     "--before", "no-reset-no-sync", "--after", "hard-reset",
                                     "read-mac"};
    const struct {
        const char* name;
        QList<LinkRun> runs;
        bool in_bootloader;
    } sequences[] = {
        {"reads, a burn, the write and the restart",
         {
             {"the first read connects and keeps the stub", Tool::Esptool, gsi, kept_gsi},
             {"espefuse reads through it", Tool::Espefuse, summary, reused_summary},
             {"the next esptool run reuses it", Tool::Esptool, gsi, reused_gsi},
             {"a burn through the stub", Tool::Espefuse, burn, reused_burn, true, true},
             {"espefuse may still read through it", Tool::Espefuse, summary, reused_summary},
             {"esptool resets after the burn", Tool::Esptool, write, fresh_write},
             {"the restart reuses, and starts the firmware", Tool::Esptool, restart,
              reused_restart},
             {"the firmware runs: a read connects anew", Tool::Esptool, gsi, kept_gsi},
         },
         true},
        {"a failed run loses the stub",
         {
             {"kept", Tool::Esptool, gsi, kept_gsi},
             {"the reuse fails", Tool::Esptool, gsi, reused_gsi, false},
             {"so the next run connects anew", Tool::Esptool, gsi, kept_gsi},
         },
         true},
        {"Secure Download Mode has no stub",
         {
             {"the first read finds the mode", Tool::Esptool, gsi, kept_gsi, true, false,
              "Chip type:          ESP32-C3 in Secure Download Mode\n"},
             {"so every run is as given", Tool::Esptool, gsi, gsi},
             {"espefuse too", Tool::Espefuse, summary, summary},
         },
         true},
        {"a restart at the end leaves the firmware running",
         {
             {"kept", Tool::Esptool, gsi, kept_gsi},
             {"started", Tool::Esptool, restart, reused_restart},
         },
         false},
    };
    for (const auto& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        BoardLink link(QStringLiteral("P"), QStringLiteral("460800"));
        link.allow_reuse(true);
        for (const LinkRun& run : sequence.runs) {
            SCOPED_TRACE(run.what);
            const QStringList args = link.args(run.tool, run.given);
            EXPECT_EQ(args, run.expected);
            EXPECT_TRUE(link.ran(run.tool, args, exited(run.success, run.output), run.burned)
                            .isEmpty());
        }
        EXPECT_EQ(link.in_bootloader(), sequence.in_bootloader);
    }
}

// The MAC each esptool run reports is held against the first: another
// board is a problem, and the stub it answered with is not kept.
TEST(BoardLink, AnotherBoardOnThePortIsNamedAndItsStubNotKept) {
    BoardLink link(QStringLiteral("P"), QStringLiteral("460800"));
    link.allow_reuse(true);
    const QStringList gsi{"--chip", "esp32c3", "-p", "P", "get-security-info"};
    EXPECT_TRUE(link.ran(Tool::Esptool, link.args(Tool::Esptool, gsi), exited(true, kMac), false)
                    .isEmpty());
    const QString other = link.ran(Tool::Esptool, link.args(Tool::Esptool, gsi),
                                   exited(true, "MAC:                48:27:e2:00:00:02\n"), false);
    EXPECT_EQ(other, "the board on P is not the one this operation began with (MAC "
                     "48:27:e2:00:00:02, not 48:27:e2:00:00:01)");
    EXPECT_FALSE(BoardLink::reuses(link.args(Tool::Esptool, gsi)));
    // Runs on other ports, and espsecure, are left as they are.
    const QStringList elsewhere{"--chip", "esp32c3", "-p", "Q", "get-security-info"};
    EXPECT_EQ(link.args(Tool::Esptool, elsewhere), elsewhere);
    const QStringList offline{"encrypt-flash-data", "-p", "P"};
    EXPECT_EQ(link.args(Tool::Espsecure, offline), offline);
}

// Only tools that read a kept stub's answers without a sync keep one:
// esptool from 5.0.0 on (its development builds before it do not), with an
// espefuse of the same kind. Until the tools are known, runs are as given.
TEST(BoardLink, OnlyToolsThatCanTalkToAKeptStubKeepOne) {
    const struct {
        const char* esptool;
        const char* espefuse;
        bool keeps;
    } cases[] = {
        {"5.3.1", "5.3.1", true},   {"5.0.0", "5.0.0", true},    {"5.1.dev1", "5.1.dev1", true},
        {"5.0.dev1", "5.0.dev1", false}, {"4.8.1", "4.8.1", false}, {"4.7.0", "5.3.1", false},
        {"5.3.1", "4.7.0", false},  {"5.3.1", "", true},         {"", "", false},
        {"v5.3", "5.3.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.esptool) + " / " + c.espefuse);
        EXPECT_EQ(BoardLink::tools_keep_stub(c.esptool, c.espefuse), c.keeps);
    }
    BoardLink link(QStringLiteral("P"), QStringLiteral("460800"));
    const QStringList gsi{"--chip", "esp32c3", "-p", "P", "--after", "no-reset",
                          "get-security-info"};
    EXPECT_EQ(link.args(Tool::Esptool, gsi), gsi);
    EXPECT_TRUE(link.ran(Tool::Esptool, gsi, exited(true, kMac), false).isEmpty());
    EXPECT_EQ(link.args(Tool::Esptool, gsi), gsi);
}

}  // namespace
}  // namespace skarvel
