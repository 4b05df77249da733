#include "core/firmware/flashing.h"

#include <QFileInfo>

#include "core/chip_profiles.h"
#include "core/constants.h"
#include "core/tools/tool_run.h"

namespace skarvel {

namespace {

constexpr int WRITE_SILENCE_SECONDS = 60;
constexpr qint64 MAX_BAUD = 10000000;

QString rate_of(const QString& baud) {
    return baud.isEmpty() ? QString::number(DEFAULT_FLASH_BAUD) : baud;
}

}  // namespace

QString baud_problem(const QString& baud) {
    bool digits = !baud.isEmpty();
    for (const QChar c : baud) {
        digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    }
    const qint64 value = digits && baud.size() <= 9 ? baud.toLongLong() : 0;
    if (value <= 0 || value > MAX_BAUD) {
        return QStringLiteral("The baud rate \"%1\" is not a positive whole number the tools "
                              "accept (e.g. 115200, 460800, 921600)")
            .arg(baud);
    }
    return {};
}

int write_timeout_seconds(qint64 bytes, const QString& baud) {
    const qint64 rate = qMax<qint64>(1, rate_of(baud).toLongLong());
    // Ten bits per byte on the line (start, eight data, stop).
    return int(qMin<qint64>(120 + 2 * (bytes * 10 + rate - 1) / rate, 24 * 3600));
}

PlanStep write_step(const QString& chip, const QString& port, const WriteRequest& request) {
    PlanStep step{StepKind::WriteFlash, {}};
    step.images = request.images;
    step.tool = Tool::Esptool;
    const bool after_reset = request.restart;
    QStringList args{QStringLiteral("--chip"),
                     tool_chip_id(chip),
                     QStringLiteral("-p"),
                     port,
                     QStringLiteral("--baud"),
                     rate_of(request.baud),
                     QStringLiteral("--before"),
                     QStringLiteral("default-reset"),
                     QStringLiteral("--after"),
                     after_reset ? QStringLiteral("hard-reset") : QStringLiteral("no-reset"),
                     QStringLiteral("write-flash")};
    switch (request.mode) {
        // No --compress: esptool compresses where its stub runs, and in
        // Secure Download Mode, where none can, the ROM takes only
        // uncompressed writes.
        case WriteMode::Plain:
            args << QStringLiteral("--flash-size") << QStringLiteral("detect");
            step.title = QStringLiteral("Write %1 plaintext image(s)").arg(request.images.size());
            break;
        case WriteMode::PreEncrypted:
            args << QStringLiteral("--force") << QStringLiteral("--no-compress");
            step.title =
                QStringLiteral("Write %1 pre-encrypted image(s)").arg(request.images.size());
            break;
        case WriteMode::EncryptOnChip:
            step.title = QStringLiteral("Write %1 image(s) with on-chip encryption")
                             .arg(request.images.size());
            break;
    }
    if (request.mode != WriteMode::Plain) {
        args << QStringLiteral("--flash-mode") << QStringLiteral("keep")
             << QStringLiteral("--flash-freq") << QStringLiteral("keep")
             << QStringLiteral("--flash-size")
             << (request.flash_size.isEmpty() ? QStringLiteral("keep") : request.flash_size);
    }
    if (request.mode == WriteMode::EncryptOnChip) {
        args << QStringLiteral("--encrypt");
    }
    for (const FlashImage& image : request.images) {
        args << hex_address(image.address) << tool_file(image.path);
        step.bytes += QFileInfo(image.path).size();
    }
    step.args = args;
    return step;
}

PlanStep restart_step(const QString& chip, const QString& port, bool secure_download) {
    PlanStep step{StepKind::Restart, QStringLiteral("Restart the board into its firmware")};
    step.tool = Tool::Esptool;
    step.args = QStringList{QStringLiteral("--chip"),   tool_chip_id(chip),
                            QStringLiteral("-p"),       port,
                            QStringLiteral("--before"), QStringLiteral("default-reset"),
                            QStringLiteral("--after"),  QStringLiteral("hard-reset"),
                            secure_download ? QStringLiteral("get-security-info")
                                            : QStringLiteral("read-mac")};
    return step;
}

RunOutcome run_write(const PlanStep& step, const EngineOptions& options) {
    for (const FlashImage& image : step.images) {
        log_line(options, QStringLiteral("  %1: %2 @ %3")
                              .arg(image.label, image.path, hex_address(image.address)));
    }
    const QString rate = step.args.value(step.args.indexOf(QStringLiteral("--baud")) + 1);
    if (rate != QLatin1String("115200")) {
        log_line(options, QStringLiteral("Using baud %1. If you hit 'Cannot configure port' on "
                                         "native USB,")
                              .arg(rate));
        log_line(options, QStringLiteral("  set Flash baud back to %1 (USB-OTG re-enumerates on "
                                         "baud change).")
                              .arg(DEFAULT_FLASH_BAUD));
    }
    if (step.args.contains(QStringLiteral("--encrypt"))) {
        log_line(options, QStringLiteral("Using Arduino-style flash: --compress --encrypt (live "
                                         "progress below)"));
    }
    const int limit = write_timeout_seconds(step.bytes, rate);
    log_line(options, QStringLiteral("Flashing %1 bytes \u2014 time limit %2 s at %3 baud, or %4 s "
                                     "without output...")
                          .arg(step.bytes)
                          .arg(scaled_seconds(limit))
                          .arg(rate)
                          .arg(scaled_seconds(WRITE_SILENCE_SECONDS)));
    ToolRun run{Tool::Esptool, step.args, limit};
    run.silence = WRITE_SILENCE_SECONDS;
    run.stream = true;
    const RunOutcome outcome = run_tool(run, options);
    if (outcome.success) {
        log_line(options, QString());
        log_line(options, QStringLiteral("Successfully flashed %1 image(s)").arg(step.images.size()));
    }
    return outcome;
}

}  // namespace skarvel
