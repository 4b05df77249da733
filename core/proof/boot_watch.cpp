#include "core/proof/boot_watch.h"

#include <QRegularExpression>
#include <QStringDecoder>

namespace skarvel {

namespace {

// A line is text when it decodes and nearly all of it is printable: a wrong
// baud rate gives bytes that are neither.
bool readable(const QByteArray& raw, QString* text) {
    QStringDecoder decode(QStringDecoder::Utf8);
    *text = decode(raw);
    if (decode.hasError() || text->isEmpty()) {
        return false;
    }
    int printable = 0;
    for (const QChar c : *text) {
        printable += (c.unicode() >= 0x20 && c.unicode() < 0x7F) || c == QLatin1Char('\t') ? 1 : 0;
    }
    return printable * 10 >= text->size() * 9;
}

// What the ROM prints before it starts the bootloader.
bool rom_line(const QString& line) {
    static const char* const starts[] = {"ESP-ROM:", "ets ",   "Build:", "rst:",   "configsip:",
                                         "clk_drv:", "mode:",  "load:",  "entry ", "SPIWP:",
                                         "Saved PC:", "boot:", "ho ",    "waiting for download"};
    for (const char* start : starts) {
        if (line.startsWith(QLatin1String(start))) {
            return true;
        }
    }
    return false;
}

// What the second-stage bootloader prints (its log tags).
bool bootloader_line(const QString& line) {
    static const QRegularExpression tag(QStringLiteral(
        "^[IWEDV] \\(\\d+\\) (boot|boot\\.[\\w-]+|esp_image|flash_encrypt|qio_mode|bootloader_\\w+|"
        "secure_boot\\w*|efuse):"));
    return tag.match(line).hasMatch();
}

bool loop_sign(const QString& line) {
    static const char* const signs[] = {"invalid header",         "flash read err",
                                        "invalid magic number",   "Failed to verify partition table",
                                        "Guru Meditation Error",  "Rebooting...",
                                        "ota data partition invalid"};
    for (const char* sign : signs) {
        if (line.contains(QLatin1String(sign))) {
            return true;
        }
    }
    return false;
}

}  // namespace

BootReport judge_boot_log(const QByteArray& bytes) {
    BootReport report;
    int resets = 0;
    bool looped = false;
    bool started = false;  // the ROM handed over to the bootloader
    bool application = false;
    QString encryption;
    QString first_sign;
    for (QByteArray raw : bytes.split('\n')) {
        while (raw.endsWith('\r')) {
            raw.chop(1);
        }
        if (raw.trimmed().isEmpty()) {
            continue;
        }
        QString line;
        if (!readable(raw, &line)) {
            ++report.unreadable;
            continue;
        }
        report.lines << line;
        if (line.startsWith(QLatin1String("rst:"))) {
            ++resets;
        }
        if (loop_sign(line)) {
            looped = true;
            first_sign = first_sign.isEmpty() ? line.trimmed() : first_sign;
        }
        if (line.contains(QLatin1String("flash encryption is enabled ("))) {
            encryption = line.mid(line.indexOf(QLatin1String("flash encryption is enabled"))).trimmed();
        }
        if (line.startsWith(QLatin1String("entry ")) || bootloader_line(line)) {
            started = true;
        } else if (!rom_line(line) && (started || !encryption.isEmpty())) {
            application = true;
        }
    }
    if (looped || resets > 1) {
        report.verdict = BootVerdict::BootLoop;
        report.summary =
            QStringLiteral("The board does NOT boot: it restarts in a loop (%1). The firmware in "
                           "flash is damaged or missing, or (with flash encryption on) not "
                           "encrypted with the key burned into the board.")
                .arg(first_sign.isEmpty() ? QStringLiteral("the ROM started %1 times").arg(resets)
                                          : first_sign);
        return report;
    }
    if (!encryption.isEmpty() || application || started) {
        report.verdict = BootVerdict::Boots;
        report.summary = !encryption.isEmpty()
                             ? QStringLiteral("The board boots: %1.").arg(encryption)
                         : application
                             ? QStringLiteral("The board boots: its application is running.")
                             : QStringLiteral("The board boots: its bootloader started and it did "
                                              "not restart while it was watched.");
        return report;
    }
    report.verdict = BootVerdict::Silent;
    if (report.lines.isEmpty() && report.unreadable > 0) {
        report.summary = QStringLiteral(
            "The boot was NOT seen: only unreadable bytes were heard. The boot log's baud rate is "
            "probably another (an ESP32-C2 with a 26 MHz crystal prints at 74880), or the line is "
            "noisy.");
    } else if (report.lines.isEmpty()) {
        report.summary = QStringLiteral(
            "The boot was NOT seen: nothing was heard. The port may not carry the board's boot "
            "log (a native-USB port that did not come back in time, or a UART on other pins), or "
            "the board did not start.");
    } else {
        report.summary = QStringLiteral(
            "The boot was NOT seen: the board printed something, but neither its bootloader nor "
            "its application was heard.");
    }
    return report;
}

qint32 boot_log_baud(const QString& chip, const QString& tool_output, const QString& setting) {
    bool ok = false;
    const qint32 chosen = setting.trimmed().toInt(&ok);
    if (ok && chosen > 0) {
        return chosen;
    }
    static const QRegularExpression crystal(
        QStringLiteral("^\\s*Crystal frequency:\\s*26\\s*MHz"), QRegularExpression::MultilineOption);
    if (chip.compare(QLatin1String("esp32c2"), Qt::CaseInsensitive) == 0 &&
        crystal.match(tool_output).hasMatch()) {
        return BOOT_LOG_BAUD_C2_26MHZ;
    }
    return BOOT_LOG_BAUD;
}

}  // namespace skarvel
