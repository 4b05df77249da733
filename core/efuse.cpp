/*
 * Burns the flash-encryption key and the eFuses around it through espefuse, and finds out whether
 * a chip already has them. ensure_encryption_ready ties the two halves together: it queries the
 * status first and goes on to burn_key_to_efuse only when no key was found and a key file exists.
 * A key burn runs in a fixed order: key, crypt counter, FLASH_CRYPT_CONFIG on the classic chip,
 * then the protections. The status comes from get-security-info, with the eFuse summary as a
 * second source on two chips. Chip, log function and cancel token travel in EngineOptions.
 */
#include "core/efuse.h"

#include <QFileInfo>
#include <QRegularExpression>

#include "core/cancel_token.h"
#include "core/chip_profiles.h"
#include "core/tool_output.h"
#include "core/tool_run.h"

namespace skarvel {

namespace {

constexpr int BURN_TIMEOUT_SECONDS = 120;

// Finding one of these anywhere in the get-security-info text counts as a programmed key. Both
// spellings, with underscores and with hyphens, are looked for.
const char* const KEY_MARKERS[] = {"XTS_AES_128", "XTS_AES_256", "XTS-AES-128", "XTS-AES-256"};
// Picks the lines of the status text that are worth logging; it has no influence on the status
// itself.
const char* const STATUS_WORDS[] = {"Flash Encryption", "Key Purposes", "BLOCK_KEY",
                                    "SPI Boot Crypt", "SPI_BOOT_CRYPT"};

// The tail starts with the espefuse command, so the global options have to come before it. Without
// --do-not-confirm espefuse would wait for a typed confirmation.
QStringList burn_args(const QString& chip, const QString& port, const QStringList& tail) {
    return QStringList{QStringLiteral("--chip"), chip, QStringLiteral("-p"), port,
                       QStringLiteral("--do-not-confirm")} +
           tail;
}

// All burns in this code pass through here, which gives them the same time limit and marks the run
// as a burn.
bool burn(const QString& chip, const QString& port, const QStringList& tail,
          const EngineOptions& options) {
    ToolRun run{Tool::Espefuse, burn_args(chip, port, tail), BURN_TIMEOUT_SECONDS};
    run.burn = true;
    return run_tool(run, options).success;
}

// The line of the summary that starts the key block's entry, e.g.
// "BLOCK1 (BLOCK1)" on the classic ESP32 and "BLOCK_KEY0 (BLOCK3)" on the C2.
QString key_block_line_for(const QString& chip_id) {
    return chip_id == QLatin1String("esp32") ? QStringLiteral("BLOCK1 (BLOCK1)")
                                             : QStringLiteral("BLOCK_KEY0 (BLOCK3)");
}

}  // namespace

// Walks the summary line by line and fills in only what it finds; a value stays absent when its
// line is missing, so callers can tell "no" from "not stated".
SummaryKeyState parse_efuse_summary(const QString& summary, const QString& key_block_line,
                                    const QString& crypt_cnt_efuse) {
    SummaryKeyState state;
    const QStringList lines = normalise_line_ends(summary).split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = strip_ansi(lines[i]).trimmed();
        if (line.startsWith(key_block_line)) {
            // The value line follows, after any "Purpose:" line; a
            // read-protected key shows as "?? ?? ... -/-".
            for (qsizetype j = i + 1; j < lines.size(); ++j) {
                const QString value = strip_ansi(lines[j]).trimmed();
                // The first line starting with "=" after the block's heading is taken as its
                // value. "-/-" at its end means neither readable nor writable; a value still
                // marked "R/W" gives false.
                if (value.startsWith(QLatin1Char('='))) {
                    state.key_programmed = value.endsWith(QLatin1String("-/-"));
                    // Stops here, because the following "=" lines belong to other blocks.
                    break;
                }
            }
        } else if (!crypt_cnt_efuse.isEmpty() && line.startsWith(crypt_cnt_efuse + " (")) {
            // "FLASH_CRYPT_CNT (BLOCK0) ... = 1 R/W (0b0000001)": encryption is
            // on when the count has an odd number of bits set.
            static const QRegularExpression raw(
                QStringLiteral("\\((0b[01]+|0x[0-9a-fA-F]+)\\)\\s*$"));
            // Used only when the line has no raw number in parentheses at its end.
            static const QRegularExpression value(QStringLiteral("=\\s*(\\d+)\\b"));
            bool ok = false;
            quint64 count = 0;
            if (const auto m = raw.match(line); m.hasMatch()) {
                const QString text = m.captured(1);
                // mid(2) drops the "0b" or "0x" prefix, which toULongLong does not accept together
                // with base 2.
                count = text.mid(2).toULongLong(&ok, text.startsWith(QLatin1String("0b")) ? 2 : 16);
            } else if (const auto v = value.match(line); v.hasMatch()) {
                count = v.captured(1).toULongLong(&ok);
            }
            if (ok) {
                // 0b0000001 has one bit set, so encryption is on; 0b0000011 has two, so it is off
                // again; 0b0000111 turns it back on.
                state.flash_encryption_enabled = qPopulationCount(count) % 2 == 1;
            }
        }
    }
    return state;
}

// Works through the wanted protections and reports each one that did not happen. Nothing is
// returned: a missing protection is a warning, not a failure of the operation.
void burn_protections(const QString& port, const EngineOptions& options, Protections protections) {
    const ChipProfile& profile = chip_profile(options.chip);
    const QString chip = tool_chip_id(options.chip);
    // JTAG first: every tool run resets the chip, and once download mode is
    // disabled no later run can reach it, so that burn must be the last one.
    const struct {
        bool wanted;
        QString efuse;
        QString start;
        QString lost;
    } steps[] = {
        {protections.jtag_disable, profile.jtag_disable_efuse,
         QStringLiteral("Enabling %1...").arg(profile.jtag_disable_efuse),
         QStringLiteral("JTAG is NOT disabled")},
        {protections.uart_disable, profile.download_disable_efuse,
         QStringLiteral("Enabling %1 (UART download disable)...")
             .arg(profile.download_disable_efuse),
         QStringLiteral("UART download mode is NOT disabled")},
    };
    for (const auto& step : steps) {
        if (!step.wanted) {
            continue;
        }
        if (cancelled(options)) {
            log_line(options, QStringLiteral("WARNING: Cancelled before %1 was burned: %2.")
                                  .arg(step.efuse, step.lost));
            // Goes on instead of returning, so that a second wanted protection gets its own
            // warning too.
            continue;
        }
        log_line(options, step.start);
        // A failed burn does not end the loop; the next protection is still tried.
        if (!burn(chip, port, {QStringLiteral("burn-efuse"), step.efuse, QStringLiteral("1")},
                  options)) {
            log_line(options,
                     QStringLiteral("WARNING: %1 was not burned: %2.").arg(step.efuse, step.lost));
        }
    }
}

bool burn_key_to_efuse(const QString& key_file, const QString& port, const EngineOptions& options,
                       Protections protections) {
    // Checked before the tool is started, so a wrong path costs nothing on the chip. A directory
    // fails this test as well.
    if (!QFileInfo(key_file).isFile()) {
        log_line(options, QStringLiteral("ERROR: Key not found: %1").arg(key_file));
        return false;
    }
    // The last point at which cancelling still leaves the chip untouched.
    if (cancelled(options)) {
        log_line(options, QStringLiteral("ERROR: Cancelled: no eFuse was burned."));
        return false;
    }
    const ChipProfile& profile = chip_profile(options.chip);
    const QString chip = tool_chip_id(options.chip);
    // From here the mandatory steps run to their end even when the operation
    // is cancelled: a key burned without encryption switched on would leave a
    // board that later flows cannot finish.
    const CancelToken::Uninterruptible mandatory(options.cancel);

    // The scheme decides both the arguments of burn-key and whether FLASH_CRYPT_CONFIG is burned
    // further down.
    const bool classic = profile.scheme == QLatin1String("esp32");
    QStringList key_burn{QStringLiteral("burn-key"), profile.key_block, key_file};
    if (classic) {
        log_line(options, QStringLiteral("Burning encryption key to BLOCK1 (flash_encryption)..."));
    } else {
        log_line(options, QStringLiteral("Burning encryption key to %1 (%2)...")
                              .arg(profile.key_block, profile.key_purpose.value_or(QString())));
        key_burn << profile.key_purpose.value_or(QString());
    }
    // The counter is touched only after the key is in place; a failed key burn ends here with the
    // counter as it was.
    if (!burn(chip, port, key_burn, options)) {
        return false;
    }
    log_line(options,
             QStringLiteral("Enabling flash encryption (%1)...").arg(profile.crypt_cnt_efuse));
    // A failure here leaves a chip with a key but with encryption off. ensure_encryption_ready
    // looks for that state later and warns about it.
    if (!burn(chip, port,
              {QStringLiteral("burn-efuse"), profile.crypt_cnt_efuse, QStringLiteral("1")},
              options)) {
        return false;
    }
    if (classic) {
        log_line(options, QStringLiteral("Setting FLASH_CRYPT_CONFIG=0xF (ESP32)..."));
        // The value is passed in decimal: 0xF goes onto the command line as "15".
        if (!burn(chip, port,
                  {QStringLiteral("burn-efuse"), QStringLiteral("FLASH_CRYPT_CONFIG"),
                   QString::number(profile.flash_crypt_config.value_or(0xF))},
                  options)) {
            return false;
        }
    }
    // Comes after the mandatory burns, because disabling download mode would shut out every later
    // tool run. Its warnings do not change the result returned below.
    burn_protections(port, options, protections);
    log_line(options, QStringLiteral("SUCCESS: Flash encryption enabled!"));
    return true;
}

// Collects the status quietly from one or two tool runs and logs a selection at the end. The `ok`
// field speaks for get-security-info alone: on the classic chip it can be false while the summary
// has still supplied the key and encryption state.
EncryptionStatus get_encryption_status(const QString& port, const EngineOptions& options) {
    const QString chip = tool_chip_id(options.chip);
    ToolRun query{
        Tool::Esptool,
        {QStringLiteral("--chip"), chip, QStringLiteral("-p"), port, QStringLiteral("--after"),
         QStringLiteral("no-reset"), QStringLiteral("get-security-info")}};
    // The raw output is not logged during the run; the matching lines are picked out below.
    query.log = false;
    const RunOutcome outcome = run_tool(query, options);

    EncryptionStatus status;
    status.ok = outcome.success;
    if (outcome.result) {
        status.text = outcome.result->stdout_text + outcome.result->stderr_text;
    }
    for (const char* marker : KEY_MARKERS) {
        status.key_programmed =
            status.key_programmed || status.text.contains(QLatin1String(marker));
    }
    status.flash_encryption_enabled =
        status.text.contains(QLatin1String("Flash Encryption: Enabled"));
    // Needs a successful query and one of the two wordings. Without this flag, a false
    // flash_encryption_enabled could mean "off" or "not told".
    status.encryption_state_known =
        status.ok && (status.flash_encryption_enabled ||
                      status.text.contains(QLatin1String("Flash Encryption: Disabled")));

    // The classic ESP32 has no get-security-info, and the C2 lists no key
    // purposes: there the eFuse summary tells whether a key is burned.
    const bool summary_chip = chip == QLatin1String("esp32") || chip == QLatin1String("esp32c2");
    QString summary_note;
    // A key already seen needs no second run, and after a cancel no further tool is started.
    if (summary_chip && !status.key_programmed && !cancelled(options)) {
        ToolRun summary{Tool::Espefuse,
                        {QStringLiteral("--chip"), chip, QStringLiteral("-p"), port,
                         QStringLiteral("summary")}};
        summary.log = false;
        const RunOutcome read = run_tool(summary, options);
        if (read.success && read.result) {
            // For the C2 the counter name is left empty, so the parser skips the counter and the
            // encryption state from get-security-info stands.
            const SummaryKeyState state = parse_efuse_summary(
                read.result->stdout_text, key_block_line_for(chip),
                chip == QLatin1String("esp32") ? chip_profile(chip).crypt_cnt_efuse : QString());
            // A summary without an entry for the key block counts as no key.
            status.key_programmed = state.key_programmed.value_or(false);
            if (state.flash_encryption_enabled.has_value()) {
                status.flash_encryption_enabled = *state.flash_encryption_enabled;
                status.encryption_state_known = true;
            }
            summary_note =
                QStringLiteral("eFuse summary: flash encryption key %1")
                    .arg(status.key_programmed ? QStringLiteral("is programmed (read-protected)")
                                               : QStringLiteral("is not programmed"));
        }
    }

    if (options.log_fn) {
        options.log_fn(QStringLiteral("Checking eFuse / encryption status..."));
        for (const QString& line : status.text.split(QLatin1Char('\n'))) {
            const QString copy = log_copy(line);
            if (!_should_log_line(copy)) {
                continue;
            }
            for (const char* word : STATUS_WORDS) {
                if (copy.contains(QLatin1String(word))) {
                    options.log_fn(copy);
                    // Logs a line once even when several words match: "SPI Boot Crypt Count
                    // (SPI_BOOT_CRYPT_CNT)" contains two of them.
                    break;
                }
            }
        }
        if (!summary_note.isEmpty()) {
            options.log_fn(summary_note);
        }
    }
    return status;
}

// Returns true as soon as a key is in eFuse, even when encryption is still off; that case only
// gets a warning, since the key itself cannot be burned again.
bool ensure_encryption_ready(const QString& port, const QString& key_file,
                             const EngineOptions& options) {
    const EncryptionStatus status = get_encryption_status(port, options);
    if (status.key_programmed) {
        log_line(options, QStringLiteral("OK: Flash encryption key is programmed in eFuse."));
        if (status.encryption_state_known && !status.flash_encryption_enabled) {
            // A key burn whose second step never happened (a cable pulled,
            // a port lost): the chip still reads its flash as plaintext.
            log_line(options, QStringLiteral("WARNING: Flash encryption is not switched on (%1 is "
                                             "not set): firmware encrypted now will not boot "
                                             "until it is.")
                                  .arg(chip_profile(options.chip).crypt_cnt_efuse));
        }
        return true;
    }
    if (cancelled(options)) {
        // A status query cut short says nothing about the chip: never burn on it.
        log_line(options, QStringLiteral("ERROR: Cancelled: no eFuse was burned."));
        return false;
    }
    log_line(options, QString());
    log_line(options, QStringLiteral("Flash encryption key is NOT programmed in eFuse yet."));
    // Without a usable key file the user gets the manual steps, and nothing is burned.
    if (key_file.isEmpty() || !QFileInfo(key_file).isFile()) {
        log_line(options,
                 QStringLiteral("ERROR: Cannot use on-chip encryption without a burned key."));
        log_line(options, QStringLiteral("  1. Generate Key"));
        log_line(options,
                 QStringLiteral("  2. Burn Key to Efuse  (or re-run Flash & Encrypt with key "
                                "file set)"));
        log_line(options, QStringLiteral("  3. Then Flash & Encrypt"));
        return false;
    }
    log_line(options, QStringLiteral("Auto-burning key from: %1").arg(key_file));
    // Passes no protections, so only the mandatory burns are asked for.
    return burn_key_to_efuse(key_file, port, options);
}

// Leaves logging at ToolRun's default, unlike the quiet status query, and drops the outcome: the
// caller is not told whether the run succeeded.
void run_efuse_summary(const QString& port, const EngineOptions& options) {
    run_tool({Tool::Espefuse,
              {QStringLiteral("--chip"), tool_chip_id(options.chip), QStringLiteral("-p"), port,
               QStringLiteral("summary")}},
             options);
}

}  // namespace skarvel
