#pragma once

// What a board's eFuses say about flash encryption, read with the tools
// (never by reading a key block's value: its read protection, its purpose
// and the crypt counter tell everything that matters), and what that state
// means for the burn sequence.
//
// Sources per chip: get-security-info for the key purpose and the crypt
// counter where the chip has it (all but the classic ESP32); the eFuse
// summary as JSON, for named eFuses only, for everything else: the classic
// ESP32's counter and configuration, the ESP32-C2's key length, every
// chip's read protection, protections and MAC.

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/engine_options.h"
#include "core/tools/tool_output.h"

namespace skarvel {

enum class BoardPhase {
    Fresh,         // no key, encryption off
    HalfBurned,    // key burned and protected, crypt counter still 0
    Encrypted,     // key burned, crypt counter odd: encryption on
    Disabled,      // key burned, counter even and not 0: switched off on purpose
    PartialKey,    // key block protection and purpose disagree: a burn stopped midway
    Inconsistent,  // anything else (encryption on without a key, an odd configuration)
};

struct EfuseState {
    QString chip;                // the chip id this was read as
    QString mac;                 // the board's 6-byte base MAC, lower case; may be empty
    QString chip_description;    // esptool's "Chip type:" text; may be empty
    bool key_protected = false;  // the key block is read-protected
    bool needs_purpose = true;   // false on the classic ESP32, whose key block has none
    bool key_purpose = false;    // the purpose (C2: key length) that makes it the key
    quint32 crypt_count = 0;     // raw value of the crypt counter
    int crypt_count_width = 3;   // its bits: 7 on the classic ESP32, 3 elsewhere
    bool counter_write_protected = false;  // no bit can be added: no reflash left
    std::optional<int> flash_crypt_config;  // classic ESP32 only
    bool download_disabled = false;
    bool jtag_disabled = false;
    bool manual_encrypt_disabled = false;  // encrypted writes over serial refused
    bool secure_download = false;          // Secure Download Mode
    // False in Secure Download Mode, where espefuse cannot read the eFuses:
    // only what get-security-info shows (purpose, counter) is known, and the
    // key's protection is taken from its purpose.
    bool summary_read = true;
    // Release mode: each release eFuse of the chip as the summary gave its
    // value, the write-protects of the release set that are burned, and the
    // release eFuses it gave no readable answer for (unknown, never "off").
    QMap<QString, quint32> release;
    QStringList write_protected;
    QStringList release_unknown;
    // Release eFuses of some chip revisions only, that the summary did not
    // list at all: espefuse knows them only for those revisions (or, being
    // older, not at all). Needed only where the chip's revision asks.
    QStringList release_absent;

    int crypt_bits() const;
    bool encryption_on() const { return crypt_bits() % 2 == 1; }
    bool key_complete() const { return key_protected && (!needs_purpose || key_purpose); }
    bool key_absent() const { return !key_protected && (!needs_purpose || !key_purpose); }
    // The classic ESP32 takes encrypted writes only with its configuration at 0xF.
    bool config_needed() const { return flash_crypt_config && *flash_crypt_config != 0xF; }
    // Plaintext reflashes left, as the bootloader counts them: each
    // switch-off burns one more bit of the counter (two bits a reflash), and
    // none is left once the counter is write-protected.
    int plaintext_flashes_left() const;
    BoardPhase phase() const;

    // Lines saying what is on the chip, for the log and for messages.
    QStringList describe() const;

    bool operator==(const EfuseState&) const = default;
};

// A state read, or why it could not be had.
struct StateRead {
    std::optional<EfuseState> state;
    QString failure;  // e.g. "get-security-info timed out after 60 s"
};

StateRead read_efuse_state(const QString& port, const EngineOptions& options);

// "1 plaintext reflash left", "2 plaintext reflashes left", "no plaintext
// reflash left".
QString reflashes_left_text(int left);

// The named eFuses the summary is asked for on a chip.
QStringList state_efuse_names(const QString& chip);

// Parsers of tool output (outside input: each refuses what it does not
// understand instead of guessing). Both fill `state` and return an empty
// text, or return what is wrong.
QString parse_security_info(const QString& text, const QString& chip, EfuseState* state);
QString parse_state_json(const QByteArray& json, const QString& chip, EfuseState* state);
// One named entry of a summary's JSON as a number: 5.3's raw value, else its
// value (a number, a boolean, or a number in words); none where it says no
// number or is not there.
std::optional<quint64> summary_number(const QJsonObject& entries, const QString& name);

// The chip's description from esptool's connect lines: version 5's
// "Chip type: ESP32-S3 (QFN56) (revision v0.2)", version 4's "Chip is ..."
// ("ESP32-S3 in Secure Download Mode" in both where the ROM says so);
// empty when there is none.
QString chip_type_from_output(const QString& text);

}  // namespace skarvel
