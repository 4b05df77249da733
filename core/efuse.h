#pragma once

// The only place that writes eFuses: the key burn with the switch that
// turns flash encryption on, the optional protections, the encryption
// status of a chip, and its eFuse summary. Every burn is irreversible.

#include <QString>
#include <optional>

#include "core/engine_options.h"

namespace skarvel {

struct EncryptionStatus {
    bool ok = false;                        // the status query ended with status 0
    bool key_programmed = false;            // a flash-encryption key is in eFuse
    bool flash_encryption_enabled = false;  // the chip encrypts its flash
    // Whether the chip's answer told whether encryption is enabled (false
    // when the query failed and nothing else could tell).
    bool encryption_state_known = false;
    QString text;  // the query's standard output followed by its standard error
};

// Burns the key file into the chip's key block and switches flash
// encryption on; then the protections that are asked for. True when every
// mandatory step succeeded. Once the key burn has started, the mandatory
// steps are never cancelled.
bool burn_key_to_efuse(const QString& key_file, const QString& port, const EngineOptions& options,
                       Protections protections = {});

// Burns the asked-for protections (disable UART download, disable JTAG). A
// protection that fails to burn leaves a warning that it is NOT active.
void burn_protections(const QString& port, const EngineOptions& options, Protections protections);

EncryptionStatus get_encryption_status(const QString& port, const EngineOptions& options);

// True when a key is programmed, or was burned now from `key_file`. Any
// protections are for the caller to burn after its flash has succeeded.
bool ensure_encryption_ready(const QString& port, const QString& key_file,
                             const EngineOptions& options);

void run_efuse_summary(const QString& port, const EngineOptions& options);

// What an espefuse summary says: whether the key block holds a
// read-protected key, and (classic ESP32) whether FLASH_CRYPT_CNT enables
// encryption. Absent values: the summary does not say.
struct SummaryKeyState {
    std::optional<bool> key_programmed;
    std::optional<bool> flash_encryption_enabled;
};
SummaryKeyState parse_efuse_summary(const QString& summary, const QString& key_block_line,
                                    const QString& crypt_cnt_efuse);

}  // namespace skarvel
