#pragma once

// The table of supported chips. Every device-tool command line is built from
// the profile of the selected chip.

#include <QList>
#include <QString>
#include <optional>

namespace skarvel {

struct ChipProfile {
    QString label;                          // display name
    quint32 bootloader_addr;                // flash address of the bootloader image
    QString scheme;                         // "esp32" (classic AES) or "xts" (XTS-AES)
    QString key_block;                      // eFuse key block for burn-key
    std::optional<QString> key_purpose;     // absent on the classic chip
    QString crypt_cnt_efuse;                // burned to 1 to switch encryption on
    std::optional<int> flash_crypt_config;  // classic chip only
};

struct ChipChoice {
    QString id;
    QString label;
};

struct ChipProfileEntry {
    QString id;
    ChipProfile profile;
};

// All profiles, in the order of the chip selector.
const QList<ChipProfileEntry>& CHIP_PROFILES();

// The profile for a chip id. An empty id, or one that is not in the table,
// gives the profile of DEFAULT_CHIP. Only letter case is normalised.
const ChipProfile& chip_profile(const QString& chip = {});

QList<ChipChoice> chip_choices();

quint32 bootloader_addr(const QString& chip = {});

}  // namespace skarvel
