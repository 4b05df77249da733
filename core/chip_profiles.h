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
    // The optional protections' eFuses: the names differ between chips, and
    // espefuse refuses a name the chip does not have.
    QString download_disable_efuse;  // disables UART download mode
    QString jtag_disable_efuse;      // disables JTAG for good
    // The chip also has a USB-Serial/JTAG whose JTAG the option above leaves open.
    bool usb_jtag = false;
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

// The chip id that goes onto a tool command line: the given id lower-cased,
// or DEFAULT_CHIP when it is empty. An id without a profile is passed on as
// given (lower-cased), so the tool itself refuses what it does not know.
QString tool_chip_id(const QString& chip = {});

// The chip id of a chip as the tools name it ("ESP32-C3" -> "esp32c3"); empty
// for a name that has no profile.
QString chip_id_from_tool_name(const QString& name);

// A tool's refusal "This chip is ESP32-S3, not ESP32-S2." found in `text`:
// the chip on the board and the one asked for, as the tools name them, and
// the found chip's id (empty when it has no profile).
struct WrongChip {
    QString found;
    QString asked;
    QString found_id;
};
std::optional<WrongChip> wrong_chip_in(const QString& text);

}  // namespace skarvel
