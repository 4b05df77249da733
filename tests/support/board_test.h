#pragma once

// A test against a simulated board, run once per launch form: the
// development form (`python3 -m <tool>` with the simulator on the path) and
// an installed build whose bundled tool folder holds the simulator.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QStringList>
#include <chrono>
#include <functional>
#include <thread>

#include "core/cancel_token.h"
#include "core/engine_options.h"
#include "core/firmware/firmware_set.h"
#include "core/tools/launch_config.h"
#include "core/operations/operation.h"
#include "serial/boot_listener.h"
#include "tests/support/sim_boards.h"
#include "tests/support/temp_tree.h"

namespace skarvel::testing {

enum class LaunchForm { Development, Installed };

std::string launch_form_name(const ::testing::TestParamInfo<LaunchForm>& info);

// Makes code under test use `form` while it exists.
class ScopedLaunchForm {
  public:
    explicit ScopedLaunchForm(LaunchForm form);
    ~ScopedLaunchForm();

  private:
    LaunchConfig saved_;
};

// Collects log lines.
struct Log {
    QStringList lines;
    LogFn sink() {
        return [this](const QString& line) { lines << line; };
    }
    bool contains(const QString& line) const { return lines.contains(line); }
    // Index of the first line holding `text`, or -1.
    qsizetype find(const QString& text) const;
    std::string dump() const { return lines.join('\n').toStdString(); }
};

// Raises `token` after `ms` milliseconds from another thread, as a Cancel
// button or Ctrl+C would; joins when it goes out of scope.
class CancelAfter {
  public:
    CancelAfter(CancelToken& token, int ms, std::function<void()> just_before = {})
        : thread_([&token, ms, just_before] {
              std::this_thread::sleep_for(std::chrono::milliseconds(ms));
              if (just_before) {
                  just_before();
              }
              token.request();
          }) {}
    ~CancelAfter() { join(); }
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::thread thread_;
};

// A small Arduino build for a chip: bootloader, partition table with an
// OTA-data entry, boot_app0 and application, as images the simulated boards
// of that chip can boot.
struct ArduinoBuild {
    explicit ArduinoBuild(const TempTree& tree, const QString& folder = QStringLiteral("build"),
                          int seed = 1, const QString& chip = QStringLiteral("esp32s3"));
    FirmwareSet set;
};

// An application-like image for a chip: magic 0xE9, segment count, flash
// mode, 4 MB flash, the chip's id at bytes 12-13, data.
QByteArray app_image(int size, int seed, const QString& chip = QStringLiteral("esp32s3"));
// One 32-byte partition-table entry.
QByteArray partition_entry(quint8 type, quint8 subtype, quint32 offset, quint32 size,
                           const QByteArray& label, quint16 magic = 0x50AA);
QByteArray partition_table_with_otadata();
// 32 key bytes (not random: tests compare what the boards do with them).
QByteArray test_key(int seed);

// A tool folder in `tree` whose esptool is version 4 and answers only its
// version (older than 4.5, which Skarvel does not speak), in both launch
// forms; returns the folder.
QString old_tool_folder(const TempTree& tree);

// The parameters of an operation on `port` for `chip`, with `key` and the
// images of `build` (either may be empty); the first boot is not watched.
OperationParams operation_params(const QString& port, const QString& chip, const QString& key,
                                 const FirmwareSet& build = {});

class BoardTest : public ::testing::TestWithParam<LaunchForm> {
  protected:
    BoardTest() : form_(GetParam()) {}

    EngineOptions options(const QString& chip) {
        EngineOptions o;
        o.log_fn = log_.sink();
        o.chip = chip;
        return o;
    }

    // Runs an operation as the front ends do; its lines go to log_ (cleared first).
    OperationResult run(const QString& operation, const OperationParams& params,
                        const CancelToken* cancel = nullptr) {
        log_.lines.clear();
        OperationContext context{log_.sink(), cancel};
        context.listen_boot = listen_for_boot;
        return run_operation(operation, params, context);
    }

    ScopedLaunchForm form_;
    SimBoards sim_;
    TempTree tree_;
    Log log_;
};

// The launch form changes only how a tool is started (this interpreter with
// the source tree on its path, or the installed `skarvel --run-tool`).
// Suites about starting, stopping and reading tools run in both forms; the
// end-to-end suite runs every operation in the installed form; suites about
// what an operation does with the board run in the development form once.
#define SKARVEL_DEVELOPMENT_FORM(suite)                                                     \
    INSTANTIATE_TEST_SUITE_P(OneLaunchForm, suite,                                          \
                             ::testing::Values(::skarvel::testing::LaunchForm::Development), \
                             ::skarvel::testing::launch_form_name)

#define SKARVEL_BOTH_LAUNCH_FORMS(suite)                                                    \
    INSTANTIATE_TEST_SUITE_P(BothLaunchForms, suite,                                        \
                             ::testing::Values(::skarvel::testing::LaunchForm::Development, \
                                               ::skarvel::testing::LaunchForm::Installed),  \
                             ::skarvel::testing::launch_form_name)

}  // namespace skarvel::testing
