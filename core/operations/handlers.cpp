// What each operation says first in its log.

#include "core/chip_profiles.h"
#include "core/operations/operation.h"

namespace skarvel {

QStringList operation_banner(const QString& name, const OperationParams& params) {
    const QString rule(60, QLatin1Char('='));
    QString title;
    QStringList after;
    if (name == QLatin1String("generate_key")) {
        title = QStringLiteral("GENERATING ENCRYPTION KEY");
    } else if (name == QLatin1String("burn_key")) {
        title = QStringLiteral("BURNING KEY TO EFUSE ON %1").arg(params.port);
    } else if (name == QLatin1String("encrypt")) {
        title = QStringLiteral("ENCRYPTING BINARY FILES");
    } else if (name == QLatin1String("flash")) {
        title = QStringLiteral("FLASHING PRE-ENCRYPTED FILES TO %1").arg(params.port);
    } else if (name == QLatin1String("flash_plain")) {
        title = QStringLiteral("FLASHING PLAINTEXT FIRMWARE TO %1").arg(params.port);
        after << QStringLiteral("No encryption \u2014 verify the firmware boots before encrypting.")
              << QString();
    } else if (name == QLatin1String("encrypt_flash")) {
        title = QStringLiteral("FLASH WITH ON-CHIP ENCRYPTION (RECOMMENDED)");
        after << QStringLiteral("Plaintext .bin files are encrypted by the chip during download.")
              << QString();
    } else if (name == QLatin1String("full")) {
        title = QStringLiteral("FULL FLASH ENCRYPTION PROCESS");
    } else if (name == QLatin1String("release")) {
        title = QStringLiteral("RELEASE MODE ON %1").arg(params.port);
        after << QStringLiteral("The firmware on the board is verified and seen to boot before "
                                "anything is burned.")
              << QString();
    } else if (name == QLatin1String("detect_chip")) {
        title = QStringLiteral("DETECTING THE CHIP ON %1").arg(params.port);
    } else if (name == QLatin1String("erase_flash")) {
        title = QStringLiteral("ERASING THE FLASH OF THE %1 ON %2")
                    .arg(chip_profile(params.chip).label, params.port);
    } else {
        title = QStringLiteral("%1 CHIP INFORMATION \u2014 %2")
                    .arg(chip_profile(params.chip).label, params.port);
    }
    return QStringList{rule, title, rule} + after;
}

}  // namespace skarvel
