/*
 * Keeps one static table of chip profiles and answers lookups from it: the profile for an id, the
 * selector's choices, the bootloader address, and the id behind a name that a tool prints. The id
 * is the key, and lookups scan the table in order. Unknown ids are treated in two ways:
 * chip_profile falls back to the default chip's profile, while tool_chip_id passes the id on, so
 * for such an id the two describe different chips.
 */
#include "core/chip_profiles.h"

#include <QRegularExpression>

#include "core/constants.h"

namespace skarvel {

namespace {

// Fills in what the XTS chips have in common. The initialisers are positional, so they must follow
// the field order of ChipProfile; the nullopt is flash_crypt_config.
ChipProfile xts_profile(const char* label, quint32 bootloader, const char* jtag_efuse,
                        bool usb_jtag) {
    return ChipProfile{QString::fromUtf8(label),
                       bootloader,
                       QStringLiteral("xts"),
                       QStringLiteral("BLOCK_KEY0"),
                       QStringLiteral("XTS_AES_128_KEY"),
                       QStringLiteral("SPI_BOOT_CRYPT_CNT"),
                       std::nullopt,
                       QStringLiteral("DIS_DOWNLOAD_MODE"),
                       QString::fromLatin1(jtag_efuse),
                       usb_jtag};
}

}  // namespace

const QList<ChipProfileEntry>& CHIP_PROFILES() {
    // Built on the first call and kept until the program ends, so the references that chip_profile
    // hands out stay valid.
    static const QList<ChipProfileEntry> table = {
        {QStringLiteral("esp32"),
         ChipProfile{QStringLiteral("ESP32 (classic)"), 0x1000, QStringLiteral("esp32"),
                     QStringLiteral("flash_encryption"), std::nullopt,
                     QStringLiteral("FLASH_CRYPT_CNT"), 0xF, QStringLiteral("UART_DOWNLOAD_DIS"),
                     QStringLiteral("JTAG_DISABLE"), false}},
        {QStringLiteral("esp32s2"), xts_profile("ESP32-S2", 0x1000, "HARD_DIS_JTAG", false)},
        {QStringLiteral("esp32s3"), xts_profile("ESP32-S3", 0x0, "HARD_DIS_JTAG", true)},
        {QStringLiteral("esp32c2"), xts_profile("ESP32-C2 (ESP8684)", 0x0, "DIS_PAD_JTAG", false)},
        {QStringLiteral("esp32c3"), xts_profile("ESP32-C3", 0x0, "DIS_PAD_JTAG", true)},
        {QStringLiteral("esp32c6"), xts_profile("ESP32-C6", 0x0, "DIS_PAD_JTAG", true)},
        {QStringLiteral("esp32h2"), xts_profile("ESP32-H2", 0x0, "DIS_PAD_JTAG", true)},
        {QStringLiteral("esp32p4"), xts_profile("ESP32-P4", 0x2000, "DIS_PAD_JTAG", true)},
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
