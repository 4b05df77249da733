#pragma once

// The keys of the persisted settings, in one place with their defaults.

#include <QString>
#include <QVariant>

namespace skarvel::settings_keys {

inline constexpr char KEY_FILE[] = "key_file";
inline constexpr char ESPTOOL_PATH[] = "esptool_path";
inline constexpr char ESPEFUSE_PATH[] = "espefuse_path";
// The device tools chosen (a path as --tools takes it); empty: the best found.
inline constexpr char TOOLS[] = "tools";
inline constexpr char FLASH_BAUD[] = "flash_baud";
inline constexpr char CHIP[] = "chip";
inline constexpr char PORT[] = "port";  // chosen again at start when it is listed
// The four firmware images, as the Firmware tab last held them.
inline constexpr char FW_BOOTLOADER[] = "firmware/bootloader";
inline constexpr char FW_PARTITION[] = "firmware/partition";
inline constexpr char FW_BOOT_APP0[] = "firmware/boot_app0";
inline constexpr char FW_APP[] = "firmware/app";
// The folder each kind of file dialog last chose in, so that it opens there.
inline constexpr char LAST_FOLDER_FIRMWARE[] = "last_folder/firmware";
inline constexpr char LAST_FOLDER_KEY[] = "last_folder/key";
inline constexpr char LAST_FOLDER_TOOLS[] = "last_folder/tools";
inline constexpr char LAST_FOLDER_LOG[] = "last_folder/log";
// Where the user left the line between a page's controls and its log.
inline constexpr char OPS_SPLITTER[] = "operations_splitter";
inline constexpr char FW_SPLITTER[] = "firmware_splitter";
inline constexpr char SAW_SAFETY_NOTICE[] = "saw_safety_notice";
inline constexpr char BOOT_WATCH[] = "boot_watch";
inline constexpr char BOOT_BAUD[] = "boot_baud";  // empty: as the chip prints its boot log
inline constexpr char KEY_MODE[] = "key_mode";      // "file" or "board"
inline constexpr char KEY_FOLDER[] = "key_folder";  // the folder of a key per board
// The Production tab's choices: operation, chip ("auto": found out on each
// board), firmware folder (a build folder, or one with a folder per chip)
// and key folder.
inline constexpr char PRODUCTION_OPERATION[] = "production/operation";
inline constexpr char PRODUCTION_CHIP[] = "production/chip";
inline constexpr char PRODUCTION_FIRMWARE[] = "production/firmware";
inline constexpr char PRODUCTION_KEYS[] = "production/keys";
// The protections the Production tab burns after each board's first boot.
inline constexpr char PRODUCTION_JTAG_DISABLE[] = "production/jtag_disable";
inline constexpr char PRODUCTION_UART_DISABLE[] = "production/uart_disable";
inline constexpr char PRODUCTION_RELEASE[] = "production/release";
// The device ledger: a postgresql:// URL or a SQLite file; empty: this
// station's file. Never a password (those come from ~/.pgpass).
inline constexpr char LEDGER[] = "ledger";

// The keys taken over from the legacy store, in this order.
inline constexpr const char* MIGRATED[] = {KEY_FILE, ESPTOOL_PATH, ESPEFUSE_PATH, FLASH_BAUD, CHIP};

// The legacy store's organisation and application names.
inline constexpr char LEGACY_ORGANISATION[] = "VESTRANE";
inline constexpr char LEGACY_APPLICATION[] = "Pellmark";

// The value a key takes when the store does not hold it. The key file's
// default is computed (and its folder created) by the caller; it is not here.
QVariant default_value(const char* key);

}  // namespace skarvel::settings_keys
