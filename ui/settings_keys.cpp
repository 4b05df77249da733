#include "ui/settings_keys.h"

#include <cstring>

#include "core/constants.h"
#include "core/tools/launch_config.h"

namespace skarvel::settings_keys {

QVariant default_value(const char* key) {
    if (std::strcmp(key, ESPTOOL_PATH) == 0 || std::strcmp(key, ESPEFUSE_PATH) == 0) {
        return QString();  // the bundled tools
    }
    if (std::strcmp(key, FLASH_BAUD) == 0) {
        return DEFAULT_FLASH_BAUD;
    }
    if (std::strcmp(key, CHIP) == 0) {
        return DEFAULT_CHIP;
    }
    if (std::strcmp(key, BOOT_WATCH) == 0) {
        // Needs its own entry, since the invalid QVariant below would read as false.
        return true;
    }
    if (std::strcmp(key, BOOT_BAUD) == 0) {
        return QString();
    }
    if (std::strcmp(key, PRODUCTION_OPERATION) == 0) {
        return QStringLiteral("full");
    }
    if (std::strcmp(key, PRODUCTION_CHIP) == 0) {
        return QStringLiteral("auto");
    }
    // Invalid, unlike the empty strings above: no default is defined here.
    return {};
}

}  // namespace skarvel::settings_keys
