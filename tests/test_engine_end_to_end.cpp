// Every operation, one after another, on a simulated board of each chip,
// with the tools started as an installed Skarvel starts them: the order a
// user follows from a fresh board to encrypted firmware. (The other board
// suites start them from the source tree.)

#include <gtest/gtest.h>

#include "core/board/efuse_state.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"

namespace skarvel {
namespace {

using testing::LaunchForm;

const QString kPort = QStringLiteral("SIM-E2E");

class EndToEnd : public ::testing::TestWithParam<const char*> {
  protected:
    EndToEnd() : form_(LaunchForm::Installed), chip_(GetParam()) {}

    // Runs an operation; true when it succeeded.
    bool run(const QString& operation) {
        log_.lines.clear();
        const OperationResult result = run_operation(operation, params_, {log_.sink(), nullptr});
        if (!result.success) {
            ADD_FAILURE() << operation.toStdString() << ": " << result.message.toStdString()
                          << "\n"
                          << log_.dump();
        }
        return result.success;
    }

    OperationParams params_;
    testing::ScopedLaunchForm form_;
    QString chip_;
    testing::SimBoards sim_;
    testing::TempTree tree_;
    testing::Log log_;
};

TEST_P(EndToEnd, FromAFreshBoardToEncryptedFirmware) {
    sim_.create(kPort, chip_);
    const testing::ArduinoBuild build(tree_, "build", 1, chip_);
    params_ = testing::operation_params(kPort, chip_, tree_.path("keys/"), build.set);

    ASSERT_TRUE(run("chip_info"));

    // Boot test with plaintext first.
    ASSERT_TRUE(run("flash_plain"));
    EXPECT_EQ(sim_.boots(kPort), std::make_pair(true, QString("boots: plaintext firmware, flash "
                                                              "encryption is disabled")));

    ASSERT_TRUE(run("generate_key"));
    params_.key_file = tree_.path("keys/flash_encryption_key.bin");
    ASSERT_TRUE(run("encrypt"));
    ASSERT_TRUE(run("burn_key"));

    // The offline copies boot with the burned key.
    ASSERT_TRUE(run("flash"));
    EXPECT_TRUE(sim_.boots(kPort).first) << sim_.boots(kPort).second.toStdString();

    // And so does the chip's own encryption, without a second burn.
    const qsizetype burns = sim_.burns(kPort).size();
    ASSERT_TRUE(run("encrypt_flash"));
    EXPECT_TRUE(sim_.boots(kPort).first) << sim_.boots(kPort).second.toStdString();
    EXPECT_EQ(sim_.burns(kPort).size(), burns);

    // Plaintext is refused now.
    EXPECT_FALSE(run_operation("flash_plain", params_, {}).success);
    EXPECT_TRUE(sim_.boots(kPort).first);

    EngineOptions options;
    options.chip = chip_;
    const StateRead read = read_efuse_state(kPort, options);
    ASSERT_TRUE(read.state) << read.failure.toStdString();
    EXPECT_EQ(int(read.state->phase()), int(BoardPhase::Encrypted));
}

INSTANTIATE_TEST_SUITE_P(EveryChip, EndToEnd,
                         ::testing::Values("esp32", "esp32s2", "esp32s3", "esp32c2", "esp32c3",
                                           "esp32c6", "esp32h2", "esp32p4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

}  // namespace
}  // namespace skarvel
