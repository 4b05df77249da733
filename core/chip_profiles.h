#pragma once

// The table of supported chips. Every device-tool command line is built from
// the profile of the selected chip, and every eFuse name Skarvel passes to a
// tool or looks up in its answer is spelled here, once per chip: the
// chip's own name, which espefuse's summary matches (it leaves any other
// name out of its answer without a word).

#include <QList>
#include <QString>
#include <optional>

namespace skarvel {

// The eFuses Skarvel reads and burns on one chip, by their own names.
struct ChipEfuses {
    QString mac;               // MAC
    QString crypt_cnt;         // burned to 1 to switch encryption on
    QString rd_dis;            // read protection of the key blocks
    // The optional protections; the names differ between chips, and
    // espefuse refuses a name the chip does not have.
    QString download_disable;  // disables UART download mode
    QString jtag_disable;      // disables JTAG through the pins for good
    QString manual_encrypt_disable;  // refuses encrypted writes over serial
    std::optional<QString> secure_download;     // Secure Download Mode; not on the classic chip
    std::optional<QString> flash_crypt_config;  // the classic chip only
    std::optional<QString> key_length;          // the ESP32-C2's key length
    std::optional<QString> key_purpose;         // KEY_PURPOSE_0; none on the classic chip and C2
    // Every own name of the chip among those that matter here: a name not
    // in it does not exist on the chip, and is never asked for.
    QStringList own;
    // Other names burn-efuse takes for an own name; the summary leaves them out.
    QList<std::pair<QString, QString>> aliases;
};

struct ChipProfile {
    QString label;                          // display name
    quint32 bootloader_addr;                // flash address of the bootloader image
    QString scheme;                         // "esp32" (classic AES) or "xts" (XTS-AES)
    // The key block as burn-key takes it, and by its own name. The classic
    // chip's burn-key needs "flash_encryption": that name, not BLOCK1, makes
    // espefuse reverse the key's bytes and read-protect the block.
    QString key_block;
    QString key_block_own;
    std::optional<QString> key_purpose;     // the purpose value; absent on the classic chip
    std::optional<int> flash_crypt_config;  // the value burned; the classic chip only
    ChipEfuses efuses;
    // The chip also has a USB-Serial/JTAG whose JTAG the option above leaves open.
    bool usb_jtag = false;
    // The first chip revision on which burning the download-disable eFuse
    // takes effect (the classic ESP32: 3); none: every revision.
    std::optional<int> download_disable_since = std::nullopt;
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

// The major revision in a "Chip type:" description ("ESP32-D0WD-V3
// (revision v3.1)" gives 3); none where it says none.
std::optional<int> major_revision(const QString& description);

// Whether the chip has an eFuse by this own name.
bool chip_has_efuse(const QString& chip, const QString& name);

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
