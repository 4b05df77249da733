#include "core/chip_profiles.h"

#include <QRegularExpression>

#include "core/constants.h"

namespace skarvel {

namespace {

QStringList key_purposes() {
    QStringList names;
    for (int n = 0; n < 6; ++n) {
        names << QStringLiteral("KEY_PURPOSE_%1").arg(n);
    }
    return names;
}

// What every XTS chip shares; the JTAG eFuse and the rest of the own names
// differ from chip to chip.
ChipProfile xts_profile(const char* label, quint32 bootloader, const char* jtag_efuse,
                        bool usb_jtag, const QStringList& more,
                        const QList<std::pair<QString, QString>>& aliases = {}) {
    ChipEfuses efuses{QStringLiteral("MAC"),
                      QStringLiteral("SPI_BOOT_CRYPT_CNT"),
                      QStringLiteral("RD_DIS"),
                      QStringLiteral("DIS_DOWNLOAD_MODE"),
                      QString::fromLatin1(jtag_efuse),
                      QStringLiteral("DIS_DOWNLOAD_MANUAL_ENCRYPT"),
                      QStringLiteral("ENABLE_SECURITY_DOWNLOAD"),
                      std::nullopt,
                      std::nullopt,
                      QStringLiteral("KEY_PURPOSE_0"),
                      {},
                      aliases};
    efuses.own = QStringList{efuses.mac,          efuses.crypt_cnt,
                             efuses.rd_dis,       efuses.download_disable,
                             efuses.jtag_disable, efuses.manual_encrypt_disable,
                             *efuses.secure_download} +
                 more + key_purposes();
    return ChipProfile{QString::fromUtf8(label),
                       bootloader,
                       QStringLiteral("xts"),
                       QStringLiteral("BLOCK_KEY0"),
                       QStringLiteral("BLOCK_KEY0"),
                       QStringLiteral("XTS_AES_128_KEY"),
                       std::nullopt,
                       efuses,
                       usb_jtag};
}

ChipProfile classic_profile() {
    ChipEfuses efuses{QStringLiteral("MAC"),
                      QStringLiteral("FLASH_CRYPT_CNT"),
                      QStringLiteral("RD_DIS"),
                      QStringLiteral("UART_DOWNLOAD_DIS"),
                      QStringLiteral("JTAG_DISABLE"),
                      QStringLiteral("DISABLE_DL_ENCRYPT"),
                      std::nullopt,
                      QStringLiteral("FLASH_CRYPT_CONFIG"),
                      std::nullopt,
                      std::nullopt,
                      {},
                      {}};
    efuses.own = {efuses.mac,
                  efuses.crypt_cnt,
                  *efuses.flash_crypt_config,
                  efuses.rd_dis,
                  efuses.download_disable,
                  efuses.jtag_disable,
                  efuses.manual_encrypt_disable,
                  QStringLiteral("DISABLE_DL_DECRYPT"),
                  QStringLiteral("DISABLE_DL_CACHE"),
                  QStringLiteral("DIS_CACHE"),
                  QStringLiteral("CONSOLE_DEBUG_DISABLE")};
    return ChipProfile{QStringLiteral("ESP32 (classic)"),
                       0x1000,
                       QStringLiteral("esp32"),
                       QStringLiteral("flash_encryption"),
                       QStringLiteral("BLOCK1"),
                       std::nullopt,
                       0xF,
                       efuses,
                       false,
                       3};
}

// The C2: one key block whose length, not a purpose, makes it the key.
ChipProfile c2_profile() {
    ChipProfile profile = xts_profile(
        "ESP32-C2 (ESP8684)", 0x0, "DIS_PAD_JTAG", false,
        {QStringLiteral("DIS_DOWNLOAD_ICACHE"), QStringLiteral("DIS_DIRECT_BOOT"),
         QStringLiteral("XTS_KEY_LENGTH_256")});
    profile.efuses.key_purpose.reset();
    profile.efuses.key_length = QStringLiteral("XTS_KEY_LENGTH_256");
    for (const QString& purpose : key_purposes()) {
        profile.efuses.own.removeAll(purpose);
    }
    return profile;
}

}  // namespace

const QList<ChipProfileEntry>& CHIP_PROFILES() {
    const QString icache = QStringLiteral("DIS_DOWNLOAD_ICACHE");
    const QString dcache = QStringLiteral("DIS_DOWNLOAD_DCACHE");
    const QString direct = QStringLiteral("DIS_DIRECT_BOOT");
    const QString usb_jtag = QStringLiteral("DIS_USB_JTAG");
    const QString cache = QStringLiteral("DIS_ICACHE");
    const QString usb_serial = QStringLiteral("DIS_USB_SERIAL_JTAG");
    const QString mspi = QStringLiteral("SPI_DOWNLOAD_MSPI_DIS");
    const QString dpa = QStringLiteral("XTS_DPA_PSEUDO_LEVEL");
    const std::pair<QString, QString> legacy{QStringLiteral("DIS_LEGACY_SPI_BOOT"), direct};
    static const QList<ChipProfileEntry> table = {
        {QStringLiteral("esp32"), classic_profile()},
        {QStringLiteral("esp32s2"),
         xts_profile("ESP32-S2", 0x1000, "HARD_DIS_JTAG", false,
                     {icache, dcache, QStringLiteral("DIS_LEGACY_SPI_BOOT"),
                      QStringLiteral("DIS_BOOT_REMAP"), cache})},
        // HARD_DIS_JTAG is only another name of the S3's DIS_PAD_JTAG.
        {QStringLiteral("esp32s3"),
         xts_profile("ESP32-S3", 0x0, "DIS_PAD_JTAG", true,
                     {usb_jtag, icache, dcache, direct, cache, usb_serial},
                     {{QStringLiteral("HARD_DIS_JTAG"), QStringLiteral("DIS_PAD_JTAG")}, legacy})},
        {QStringLiteral("esp32c2"), c2_profile()},
        {QStringLiteral("esp32c3"),
         xts_profile("ESP32-C3", 0x0, "DIS_PAD_JTAG", true,
                     {usb_jtag, icache, direct, cache, usb_serial}, {legacy})},
        {QStringLiteral("esp32c6"),
         xts_profile("ESP32-C6", 0x0, "DIS_PAD_JTAG", true,
                     {usb_jtag, icache, direct, cache, usb_serial, mspi})},
        {QStringLiteral("esp32h2"),
         xts_profile("ESP32-H2", 0x0, "DIS_PAD_JTAG", true, {usb_jtag, direct, mspi, dpa, cache})},
        {QStringLiteral("esp32p4"),
         xts_profile("ESP32-P4", 0x2000, "DIS_PAD_JTAG", true, {usb_jtag, direct, mspi, dpa})},
    };
    return table;
}

const ChipProfile& chip_profile(const QString& chip) {
    const auto find = [](const QString& id) -> const ChipProfile* {
        for (const auto& entry : CHIP_PROFILES()) {
            if (entry.id == id) {
                return &entry.profile;
            }
        }
        return nullptr;
    };
    if (const ChipProfile* profile = find(chip.isEmpty() ? DEFAULT_CHIP : chip.toLower())) {
        return *profile;
    }
    // There is no null check here: the table must keep an entry for DEFAULT_CHIP.
    return *find(DEFAULT_CHIP);
}

QList<ChipChoice> chip_choices() {
    QList<ChipChoice> choices;
    for (const auto& entry : CHIP_PROFILES()) {
        choices.append({entry.id, entry.profile.label});
    }
    return choices;
}

quint32 bootloader_addr(const QString& chip) {
    return chip_profile(chip).bootloader_addr;
}

std::optional<int> major_revision(const QString& description) {
    static const QRegularExpression revision(QStringLiteral("\\(revision v(\\d+)\\.\\d+\\)"));
    const auto m = revision.match(description);
    return m.hasMatch() ? std::optional<int>(m.captured(1).toInt()) : std::nullopt;
}

bool chip_has_efuse(const QString& chip, const QString& name) {
    return chip_profile(chip).efuses.own.contains(name);
}

QString tool_chip_id(const QString& chip) {
    return chip.isEmpty() ? DEFAULT_CHIP : chip.toLower();
}

QString chip_id_from_tool_name(const QString& name) {
    // Only ids are compared, not labels: "ESP8684" becomes "esp8684" and finds nothing, although a
    // label mentions it.
    const QString id = name.trimmed().toLower().remove(QLatin1Char('-'));
    for (const auto& entry : CHIP_PROFILES()) {
        if (entry.id == id) {
            return id;
        }
    }
    return {};
}

std::optional<WrongChip> wrong_chip_in(const QString& text) {
    static const QRegularExpression refusal(
        QStringLiteral("This chip is ([\\w-]+), not ([\\w-]+)\\."));
    const QRegularExpressionMatch match = refusal.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return WrongChip{match.captured(1), match.captured(2),
                     chip_id_from_tool_name(match.captured(1))};
}

}  // namespace skarvel
