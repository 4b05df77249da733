// The Help page and the About box.

#include <QTextEdit>
#include <QVBoxLayout>

#include "core/constants.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/theme.h"

namespace skarvel {

QString MainWindow::help_html() const {
    const ThemeColors& c = COLORS;
    const QString heading = QStringLiteral("<h2 style=\"color:%1\">%2</h2>");
    QString html = QStringLiteral("<div style=\"font-family:'%1', sans-serif; color:%2\">")
                       .arg(font_family, c.text_primary);
    html += heading.arg(c.accent_cyan, QStringLiteral("Select your chip first"));
    html += QStringLiteral(
        "<p>On the <b>Operations</b> tab choose your <b>Target Chip</b>. This sets the "
        "bootloader offset and the flash-encryption scheme automatically:</p>"
        "<ul>"
        "<li><b>ESP32 / ESP32-S2</b> &rarr; bootloader @ <code>0x1000</code></li>"
        "<li><b>ESP32-S3 / C2 / C3 / C6 / H2</b> &rarr; bootloader @ <code>0x0</code></li>"
        "<li><b>ESP32-P4</b> &rarr; bootloader @ <code>0x2000</code></li>"
        "</ul>"
        "<p>Original <b>ESP32</b> uses the AES-256 (FLASH_CRYPT_CONFIG) scheme; all newer "
        "chips use XTS-AES with a key in BLOCK_KEY0.</p>");
    html += heading.arg(c.accent_cyan, QStringLiteral("Arduino Workflow"));
    html += QStringLiteral(
        "<p>After compiling in Arduino IDE, flash all four binaries from the build folder "
        "(bootloader offset depends on the chip you selected):</p>"
        "<ul>"
        "<li><code>Sketch.ino.bootloader.bin</code> &rarr; bootloader offset</li>"
        "<li><code>Sketch.ino.partitions.bin</code> &rarr; 0x8000</li>"
        "<li><code>boot_app0.bin</code> &rarr; the table's otadata, usually 0xE000 (OTA slot "
        "selector &mdash; required or app won't boot)</li>"
        "<li><code>Sketch.ino.bin</code> &rarr; the app partition the bootloader starts "
        "(ota_0, else factory), usually 0x10000</li>"
        "</ul>"
        "<p><b>Recommended order:</b></p>"
        "<ol>"
        "<li><b>Flash Plaintext (Test)</b> &mdash; flash unencrypted firmware first and confirm "
        "the chip boots.</li>"
        "<li>Generate &amp; burn the encryption key (Operations tab).</li>"
        "<li><b>Flash &amp; Encrypt</b> &mdash; encrypts on-chip during download.</li>"
        "<li>For boards that ship: <b>Release Mode</b> (or its tick beside the protections) "
        "&mdash; once the firmware is verified and seen to boot, the chip's release eFuses are "
        "burned, Secure Download Mode last. The board then takes only images encrypted with "
        "its key (<b>Flash Encrypted</b>): keep the key.</li>"
        "</ol>"
        "<p><b>Flash &amp; Encrypt</b> requires the encryption key in eFuse. Set the key file on "
        "Operations &mdash; the tool auto-burns it if needed.</p>");
    html += QStringLiteral(
                "<p style=\"color:%1\">Flashing without boot_app0.bin leaves otadata "
                "erased (0xFF) &mdash; the bootloader cannot select the app slot.</p>")
                .arg(c.warning);
    html += heading.arg(c.accent_cyan, QStringLiteral("Flash Addresses"));
    html += QStringLiteral(
        "<table cellpadding=\"6\">"
        "<tr><td>Bootloader</td><td><code>0x0 / 0x1000 / 0x2000</code> (chip-specific)</td></tr>"
        "<tr><td>Partition</td><td><code>0x8000</code></td></tr>"
        "<tr><td>OTA data (boot_app0)</td><td><code>0xE000</code> (where the partition table "
        "puts otadata)</td></tr>"
        "<tr><td>Application</td><td><code>0x10000</code> (the table's ota_0, else its factory "
        "partition)</td></tr>"
        "</table>");
    html += heading.arg(c.accent_cyan, QStringLiteral("What Encryption Covers"));
    html += QStringLiteral(
        "<p>Encrypted: the bootloader, the partition table, the app partitions and otadata. "
        "Every other partition only with the <code>encrypted</code> flag, and NVS never: with "
        "the Arduino core's tables, NVS (Preferences, Wi-Fi credentials), SPIFFS/LittleFS/FFat "
        "files and core dumps stay readable on the chip. The flash map and the question say "
        "which, for the table you give.</p>");
    html += heading.arg(c.accent_cyan, QStringLiteral("CLI"));
    html += QStringLiteral(
                "<pre style=\"color:%1\">pellmark_cli_v3 generate_key\n"
                "pellmark_cli_v3 full -p COM3 --chip esp32s3 -k key.bin -a app.bin</pre>")
                .arg(c.accent_green);
    html += heading.arg(c.accent_cyan, QStringLiteral("Free software"));
    html += QStringLiteral(
                "<p>%1 is free to use. If it saved you a board or an afternoon, you can "
                "support its development: <a href=\"%2\" style=\"color:%3\">%2</a></p>")
                .arg(APP_NAME, DONATE_URL.toHtmlEscaped(), c.accent_cyan);
    html += QStringLiteral(
                "<p>%1 is not affiliated with Espressif Systems. ESP32 is a trademark "
                "of Espressif Systems.</p>")
                .arg(APP_NAME);
    html += QStringLiteral("<p>%1 \u00b7 v%2</p>").arg(APP_NAME, VERSION);
    html += QStringLiteral("</div>");
    return html;
}

// The page is made without a parent: _tabs adds it to the tab widget, which then owns it. The text
// view scrolls by itself, so _tabs does not wrap this page in a scroll area.
QWidget* MainWindow::_help_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* text = new QTextEdit;
    text->setObjectName(QStringLiteral("log"));
    text->setReadOnly(true);
    text->setHtml(help_html());
    layout->addWidget(text);
    return page;
}

void MainWindow::_show_about() {
    // Each label is both a button's caption and the key its answer is compared with below, so the
    // two uses cannot drift apart.
    const QString donate = QStringLiteral("Donate");
    const QString site = QStringLiteral("Project site");
    dialogs::MessageBoxRequest about;
    about.title = QStringLiteral("About %1").arg(APP_NAME);
    about.text = QStringLiteral(
                     "<h3>%1 %2</h3><p>%3.</p><p>%1 generates flash-encryption keys, "
                     "burns them into eFuses and flashes encrypted firmware, with "
                     "Espressif's esptool doing the device work.</p><p>Not affiliated "
                     "with Espressif Systems.</p>")
                     .arg(APP_NAME, VERSION, TAGLINE);
    about.informative_text =
        QStringLiteral("If this tool helped, a donation keeps it updated for new chips.");
    about.text_format = Qt::RichText;
    about.action_buttons = {donate, site};
    about.standard_buttons = QMessageBox::Close;
    // Enter closes the box; opening a web page takes a deliberate click.
    about.default_button = QMessageBox::Close;
    const dialogs::MessageBoxAnswer answer = dialogs::show_message_box(this, about);
    // Close, or any other answer that matches neither label, opens nothing.
    if (answer.action == donate) {
        dialogs::open_url(QUrl(DONATE_URL));
    } else if (answer.action == site) {
        dialogs::open_url(QUrl(PROJECT_URL));
    }
}

}  // namespace skarvel
