#include "core/chip_release.h"

#include <QHash>
#include <QRegularExpression>

#include "core/chip_profiles.h"

namespace skarvel {

namespace {

// What each release eFuse takes away, said once for every chip that has it.
const QString NO_ENCRYPTED_DOWNLOAD =
    QStringLiteral("encrypting firmware on the chip over serial (esptool --encrypt)");
const QString NO_DOWNLOAD_CACHE =
    QStringLiteral("reading the flash through the cache in download mode");
const QString NO_PAD_JTAG = QStringLiteral("JTAG debugging through the pins");
const QString NO_USB_JTAG = QStringLiteral("JTAG debugging over the chip's USB");
const QString NO_DIRECT_BOOT =
    QStringLiteral("booting code straight from flash, past the bootloader");
const QString DPA = QStringLiteral("nothing; it makes the key harder to find by power analysis");

ReleaseSet xts(const QString& jtag, QList<ReleaseBurn> extra, QList<ReleaseProtect> protects,
               bool usb_jtag, bool direct_boot = true) {
    ReleaseSet set{QStringLiteral("SPI_BOOT_CRYPT_CNT"), 0b111, {}, std::move(protects),
                   QStringLiteral("ENABLE_SECURITY_DOWNLOAD")};
    set.burns << ReleaseBurn{QStringLiteral("DIS_DOWNLOAD_MANUAL_ENCRYPT"), 1, NO_ENCRYPTED_DOWNLOAD};
    set.burns << extra;
    set.burns << ReleaseBurn{jtag, 1, NO_PAD_JTAG};
    if (usb_jtag) {
        set.burns << ReleaseBurn{QStringLiteral("DIS_USB_JTAG"), 1, NO_USB_JTAG};
    }
    if (direct_boot) {
        set.burns << ReleaseBurn{QStringLiteral("DIS_DIRECT_BOOT"), 1, NO_DIRECT_BOOT};
    }
    return set;
}

ReleaseBurn cache(const char* name) {
    return ReleaseBurn{QString::fromLatin1(name), 1, NO_DOWNLOAD_CACHE};
}

// DIS_ICACHE's write-protect bit, and what else of the release set it locks
// (espefuse's eFuse definitions, field wr_dis).
ReleaseProtect icache(QStringList shares, QStringList locks) {
    return ReleaseProtect{QStringLiteral("DIS_ICACHE"), std::move(shares), std::move(locks)};
}

QHash<QString, ReleaseSet> make_table() {
    QHash<QString, ReleaseSet> table;
    const QString manual = QStringLiteral("DIS_DOWNLOAD_MANUAL_ENCRYPT");
    const QString pad = QStringLiteral("DIS_PAD_JTAG");
    const QString usb = QStringLiteral("DIS_USB_JTAG");
    const QString serial = QStringLiteral("DIS_USB_SERIAL_JTAG");
    const QString force = QStringLiteral("DIS_FORCE_DOWNLOAD");
    const QString twai = QStringLiteral("DIS_TWAI");
    ReleaseSet classic{QStringLiteral("FLASH_CRYPT_CNT"), 0x7F, {}, {}, std::nullopt};
    classic.burns = {
        {QStringLiteral("DISABLE_DL_ENCRYPT"), 1, NO_ENCRYPTED_DOWNLOAD},
        {QStringLiteral("DISABLE_DL_DECRYPT"), 1,
         QStringLiteral("reading the flash decrypted over serial")},
        {QStringLiteral("DISABLE_DL_CACHE"), 1, NO_DOWNLOAD_CACHE},
        {QStringLiteral("JTAG_DISABLE"), 1, NO_PAD_JTAG},
        {QStringLiteral("CONSOLE_DEBUG_DISABLE"), 1, QStringLiteral("the ROM's debug console")},
    };
    // DIS_CACHE's bit locks MAC and others, none of the release set.
    classic.protects = {{QStringLiteral("DIS_CACHE"),
                         {},
                         {QStringLiteral("MAC"), QStringLiteral("DISABLE_APP_CPU"),
                          QStringLiteral("DISABLE_BT")}}};
    table.insert(QStringLiteral("esp32"), classic);

    ReleaseSet s2 = xts(QStringLiteral("HARD_DIS_JTAG"),
                        {cache("DIS_DOWNLOAD_ICACHE"), cache("DIS_DOWNLOAD_DCACHE")},
                        {icache({manual, QStringLiteral("DIS_DOWNLOAD_ICACHE"),
                                 QStringLiteral("DIS_DOWNLOAD_DCACHE"),
                                 QStringLiteral("DIS_BOOT_REMAP"), QStringLiteral("HARD_DIS_JTAG")},
                                {QStringLiteral("DIS_DCACHE"), force, QStringLiteral("DIS_USB"),
                                 twai, QStringLiteral("SOFT_DIS_JTAG")})},
                        false, false);
    s2.burns << ReleaseBurn{QStringLiteral("DIS_LEGACY_SPI_BOOT"), 1, NO_DIRECT_BOOT}
             << ReleaseBurn{QStringLiteral("DIS_BOOT_REMAP"), 1,
                            QStringLiteral("mapping RAM over the ROM")};
    table.insert(QStringLiteral("esp32s2"), s2);

    ReleaseSet s3 = xts(pad, {cache("DIS_DOWNLOAD_ICACHE"), cache("DIS_DOWNLOAD_DCACHE")},
                     {icache({manual, QStringLiteral("DIS_DOWNLOAD_ICACHE"),
                              QStringLiteral("DIS_DOWNLOAD_DCACHE"), pad, usb},
                             {QStringLiteral("DIS_DCACHE"), serial, force, twai,
                              QStringLiteral("DIS_USB_OTG"), QStringLiteral("DIS_APP_CPU")})},
                     true);
    // The S3's espefuse refuses DIS_USB_JTAG with DIS_USB_SERIAL_JTAG set,
    // which already takes the whole USB-JTAG away.
    for (ReleaseBurn& burn : s3.burns) {
        if (burn.efuse == usb) {
            burn.unless = serial;
        }
    }
    table.insert(QStringLiteral("esp32s3"), s3);
    // The C2's counter write-protect shares its bit with the encrypted
    // download's: it must come after that one.
    table.insert(QStringLiteral("esp32c2"),
                 xts(pad, {cache("DIS_DOWNLOAD_ICACHE")},
                     {{QStringLiteral("SPI_BOOT_CRYPT_CNT"),
                       {manual, QStringLiteral("SPI_BOOT_CRYPT_CNT")},
                       {QStringLiteral("XTS_KEY_LENGTH_256"),
                        QStringLiteral("SECURE_BOOT_EN (secure boot can never be switched on)")}}},
                     false));
    for (const char* chip : {"esp32c3", "esp32c6"}) {
        table.insert(QString::fromLatin1(chip),
                     xts(pad, {cache("DIS_DOWNLOAD_ICACHE")},
                         {icache({manual, QStringLiteral("DIS_DOWNLOAD_ICACHE"), pad, usb},
                                 {serial, force, twai})},
                         true));
    }
    ReleaseSet h2 = xts(pad, {},
                        {icache({manual, pad, usb},
                                {serial, force, twai, QStringLiteral("SPI_DOWNLOAD_MSPI_DIS")})},
                        true);
    h2.burns << ReleaseBurn{QStringLiteral("XTS_DPA_PSEUDO_LEVEL"), 1, DPA, std::pair{1, 2}};
    table.insert(QStringLiteral("esp32h2"), h2);
    ReleaseSet p4 = xts(pad, {cache("SPI_DOWNLOAD_MSPI_DIS")}, {}, true);
    p4.burns << ReleaseBurn{QStringLiteral("XTS_DPA_PSEUDO_LEVEL"), 1, DPA, std::pair{3, 0}};
    table.insert(QStringLiteral("esp32p4"), p4);
    return table;
}

}  // namespace

const ReleaseSet& release_set(const QString& chip) {
    static const QHash<QString, ReleaseSet> table = make_table();
    const auto found = table.constFind(tool_chip_id(chip));
    return found != table.cend() ? *found : *table.constFind(tool_chip_id());
}

std::optional<std::pair<int, int>> chip_revision(const QString& description) {
    static const QRegularExpression revision(QStringLiteral("\\(revision v(\\d+)\\.(\\d+)\\)"));
    const auto m = revision.match(description);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    return std::pair{m.captured(1).toInt(), m.captured(2).toInt()};
}

QString release_order_problem(const QString& chip, const QList<ReleaseOrderItem>& order) {
    QHash<QString, QString> locked_by;
    for (const ReleaseOrderItem& item : order) {
        if (const auto locker = locked_by.constFind(item.efuse); locker != locked_by.cend()) {
            return QStringLiteral("%1 would be burned after the write-protect of %2, which locks "
                                  "it")
                .arg(item.efuse, *locker);
        }
        if (!item.write_protect) {
            continue;
        }
        for (const ReleaseProtect& protect : release_set(chip).protects) {
            if (protect.efuse == item.efuse) {
                for (const QString& shared : protect.shares) {
                    locked_by.insert(shared, item.efuse);
                }
            }
        }
    }
    return {};
}

}  // namespace skarvel
