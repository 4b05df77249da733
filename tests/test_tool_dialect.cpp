// Every command line Skarvel writes, as a tool of each version spells it:
// version 4's underscores, its missing summary filter before 4.8, and
// espefuse's --after only from 5.3.

#include <gtest/gtest.h>

#include "core/tools/tool_dialect.h"
#include "tests/support/qt_print.h"

namespace skarvel {
namespace {

QStringList words(const char* line) {
    return QString::fromLatin1(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

TEST(ToolDialect, EachVersionSpellsWhatSkarvelWrites) {
    const ToolDialect v47 = dialect_of("4.7.0", 4);
    const ToolDialect v48 = dialect_of("4.8.1", 4);
    const ToolDialect v51 = dialect_of("5.1.0", 5);
    const ToolDialect v53 = dialect_of("5.3.1", 5);
    const ToolDialect dev1_efuse = dialect_of("5.0.dev1", 4);
    const struct {
        const char* name;
        Tool tool;
        ToolDialect dialect;
        const char* written;
        const char* spoken;
    } cases[] = {
        {"an on-chip encrypted write, version 4", Tool::Esptool, v47,
         "--chip esp32s3 -p P -b 460800 --before default-reset --after hard-reset write-flash "
         "--flash-mode dio --flash-freq 80m --flash-size 4MB --encrypt 0x0 /b.bin 0x8000 /p.bin",
         "--chip esp32s3 -p P -b 460800 --before default_reset --after hard_reset write_flash "
         "--flash_mode dio --flash_freq 80m --flash_size 4MB --encrypt 0x0 /b.bin 0x8000 /p.bin"},
        {"a pre-encrypted write, version 4", Tool::Esptool, v47,
         "--chip esp32 -p P write-flash --force --no-compress 0x10000 /a.enc.bin",
         "--chip esp32 -p P write_flash --force --no-compress 0x10000 /a.enc.bin"},
        {"the security information, version 4", Tool::Esptool, v48,
         "--chip esp32c3 -p P --after no-reset get-security-info",
         "--chip esp32c3 -p P --after no_reset get_security_info"},
        {"read, verify, erase, chip and flash id, version 4", Tool::Esptool, v47,
         "-p P --after no-reset-stub read-flash 0x0 4096 /r.bin",
         "-p P --after no_reset_stub read_flash 0x0 4096 /r.bin"},
        {"a batch of burns, version 4", Tool::Espefuse, v47,
         "--chip esp32c3 -p P --do-not-confirm burn-key BLOCK_KEY0 /k.bin XTS_AES_128_KEY "
         "burn-efuse SPI_BOOT_CRYPT_CNT 7 DIS_PAD_JTAG 1",
         "--chip esp32c3 -p P --do-not-confirm burn_key BLOCK_KEY0 /k.bin XTS_AES_128_KEY "
         "burn_efuse SPI_BOOT_CRYPT_CNT 7 DIS_PAD_JTAG 1"},
        {"the summary before 4.8 reads everything", Tool::Espefuse, v47,
         "--chip esp32c3 -p P summary SPI_BOOT_CRYPT_CNT RD_DIS --format json --file /f.json",
         "--chip esp32c3 -p P summary --format json --file /f.json"},
        {"the summary from 4.8 filters by name", Tool::Espefuse, v48,
         "--chip esp32c3 -p P summary SPI_BOOT_CRYPT_CNT RD_DIS --format json --file /f.json",
         "--chip esp32c3 -p P summary SPI_BOOT_CRYPT_CNT RD_DIS --format json --file /f.json"},
        {"the espefuse of a 5.0.dev1 set", Tool::Espefuse, dev1_efuse,
         "--chip esp32s3 -p P --do-not-confirm burn-efuse DIS_PAD_JTAG 1",
         "--chip esp32s3 -p P --do-not-confirm burn_efuse DIS_PAD_JTAG 1"},
        {"offline encryption, version 4", Tool::Espsecure, v47,
         "encrypt-flash-data --aes-xts --keyfile /k.bin --address 0x10000 --output /a.enc.bin /a.bin",
         "encrypt_flash_data --aes_xts --keyfile /k.bin --address 0x10000 --output /a.enc.bin "
         "/a.bin"},
        {"the classic ESP32's offline encryption, version 4", Tool::Espsecure, v47,
         "decrypt-flash-data --flash-crypt-conf 0xf --keyfile /k.bin --address 0x0 --output /o /i",
         "decrypt_flash_data --flash_crypt_conf 0xf --keyfile /k.bin --address 0x0 --output /o /i"},
        {"espefuse --after before 5.3", Tool::Espefuse, v51,
         "--chip esp32c3 -p P --after no-reset summary --format json --file /f.json",
         "--chip esp32c3 -p P summary --format json --file /f.json"},
        {"espefuse --after from 5.3", Tool::Espefuse, v53,
         "--chip esp32c3 -p P --after no-reset summary --format json --file /f.json",
         "--chip esp32c3 -p P --after no-reset summary --format json --file /f.json"},
        {"version 5 as written", Tool::Esptool, v51,
         "--chip esp32s3 -p P --before default-reset write-flash --flash-mode dio 0x0 /b.bin",
         "--chip esp32s3 -p P --before default-reset write-flash --flash-mode dio 0x0 /b.bin"},
        {"values are never respelled: a port and a file named like commands", Tool::Esptool, v47,
         "-p no-reset chip-id", "-p no-reset chip_id"},
        {"nor a positional after the sub-command", Tool::Esptool, v47,
         "-p P write-flash 0x0 write-flash", "-p P write_flash 0x0 write-flash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(spoken_args(c.tool, c.dialect, words(c.written)), words(c.spoken));
    }
}

TEST(ToolDialect, EachVersionsSwitches) {
    const struct {
        const char* version;
        int dialect;
        bool underscores;
        bool summary_filter;
        bool efuse_after;
    } cases[] = {
        {"4.5.1", 4, true, false, false}, {"4.7.0", 4, true, false, false},
        {"4.8.1", 4, true, true, false},  {"4.11.0", 4, true, true, false},
        {"5.0.dev1", 4, true, true, false}, {"5.0.dev1", 5, false, true, false},
        {"5.1.0", 5, false, true, false}, {"5.3.1", 5, false, true, true},
        {"6.0.0", 5, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " dialect " + std::to_string(c.dialect));
        const ToolDialect d = dialect_of(c.version, c.dialect);
        EXPECT_EQ(d.underscores, c.underscores);
        EXPECT_EQ(d.summary_filter, c.summary_filter);
        EXPECT_EQ(d.efuse_after, c.efuse_after);
    }
}

}  // namespace
}  // namespace skarvel
