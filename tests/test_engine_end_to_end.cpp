// Every engine operation, one after another, on a simulated board of each
// chip, in both launch forms: the order a user follows from a fresh board
// to encrypted firmware.

#include <gtest/gtest.h>

#include "core/chip_info.h"
#include "core/efuse.h"
#include "core/flashing.h"
#include "core/key_files.h"
#include "core/offline_encryption.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"

namespace skarvel {
namespace {

using testing::LaunchForm;

const QString kPort = QStringLiteral("SIM-E2E");

class EndToEnd : public ::testing::TestWithParam<std::tuple<LaunchForm, const char*>> {
  protected:
    EndToEnd() : form_(std::get<0>(GetParam())), chip_(std::get<1>(GetParam())) {}

    EngineOptions options() {
        EngineOptions o;
        o.log_fn = log_.sink();
        o.chip = chip_;
        return o;
    }

    testing::ScopedLaunchForm form_;
    QString chip_;
    testing::SimBoards sim_;
    testing::TempTree tree_;
    testing::Log log_;
};

TEST_P(EndToEnd, FromAFreshBoardToEncryptedFirmware) {
    sim_.create(kPort, chip_);
    testing::ArduinoBuild build(tree_);

    ASSERT_TRUE(read_chip_info(kPort, options())) << log_.dump();

    // Boot test with plaintext first.
    ASSERT_EQ(flash_plaintext(kPort, build.set, "", options()), 4) << log_.dump();
    EXPECT_EQ(sim_.boots(kPort), std::make_pair(true, QString("boots: plaintext firmware, flash "
                                                              "encryption is disabled")));

    const QString key = generate_key_file(tree_.path("keys/"), log_.sink());
    ASSERT_EQ(encrypt_bins(key, build.set, options()), 4) << log_.dump();
    ASSERT_TRUE(burn_key_to_efuse(key, kPort, options())) << log_.dump();

    // The offline copies boot with the burned key.
    ASSERT_EQ(flash_bins(kPort, build.set, FlashOptions{}, options()), 4) << log_.dump();
    EXPECT_TRUE(sim_.boots(kPort).first) << sim_.boots(kPort).second.toStdString();

    // And so does the chip's own encryption, without a second burn.
    ASSERT_EQ(flash_encrypt_on_device(kPort, build.set, key, {}, "", options()), 4) << log_.dump();
    EXPECT_TRUE(sim_.boots(kPort).first) << sim_.boots(kPort).second.toStdString();
    EXPECT_EQ(log_.lines.count("Auto-burning key from: " + key), 0);

    // Plaintext is refused now.
    EXPECT_EQ(flash_plaintext(kPort, build.set, "", options()), 0);
    EXPECT_TRUE(sim_.boots(kPort).first);

    run_efuse_summary(kPort, options());
    const EncryptionStatus status = get_encryption_status(kPort, options());
    EXPECT_TRUE(status.key_programmed);
    EXPECT_TRUE(status.flash_encryption_enabled);
}

std::string name(const ::testing::TestParamInfo<EndToEnd::ParamType>& info) {
    return std::string(std::get<0>(info.param) == LaunchForm::Development ? "Development_"
                                                                          : "Installed_") +
           std::get<1>(info.param);
}

INSTANTIATE_TEST_SUITE_P(
    EveryChip, EndToEnd,
    ::testing::Combine(::testing::Values(LaunchForm::Development, LaunchForm::Installed),
                       ::testing::Values("esp32", "esp32s2", "esp32s3", "esp32c2", "esp32c3",
                                         "esp32c6", "esp32h2", "esp32p4")),
    name);

}  // namespace
}  // namespace skarvel
