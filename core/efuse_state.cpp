/*
 * Reads the eFuses that matter for flash encryption into one EfuseState and derives from it the
 * board's phase, the plaintext reflashes left and a readable description. read_efuse_state drives
 * it: on chips other than the classic one get-security-info comes first, then an espefuse summary
 * in JSON is checked against it and completes it. The parsers write straight into the state and
 * return an error text, empty on success. A failure anywhere discards the whole state, so callers
 * never receive a half-filled one.
 */
#include "core/efuse_state.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "core/chip_profiles.h"
#include "core/tool_output.h"
#include "core/tool_run.h"
#include "core/tool_workspace.h"

namespace skarvel {

namespace {

constexpr int READ_TIMEOUT_SECONDS = 90;
// Set as the run's silence value next to the overall limit of READ_TIMEOUT_SECONDS.
constexpr int READ_SILENCE_SECONDS = 30;

bool is_classic(const QString& chip) {
    return chip == QLatin1String("esp32");
}

bool is_c2(const QString& chip) {
    return chip == QLatin1String("esp32c2");
}

// The name espefuse may list an eFuse under when asked by another of its names.
QString canonical_name(const QString& name) {
    return name == QLatin1String("HARD_DIS_JTAG") ? QStringLiteral("DIS_PAD_JTAG") : name;
}

// Reads hexadecimal, binary or decimal by prefix: "0x1F" gives 31, "0b011" gives 3, "12" gives 12.
// Text with anything after the digits, an empty text or a bare prefix gives no number.
std::optional<quint64> number_from_text(QString text) {
    text = text.trimmed();
    bool ok = false;
    quint64 value = 0;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        value = text.mid(2).toULongLong(&ok, 16);
    } else if (text.startsWith(QLatin1String("0b"), Qt::CaseInsensitive)) {
        value = text.mid(2).toULongLong(&ok, 2);
    } else {
        value = text.toULongLong(&ok, 10);
    }
    return ok ? std::optional<quint64>(value) : std::nullopt;
}

// The number an entry holds: its raw value where given, else its value.
std::optional<quint64> number_of(const QJsonObject& entry) {
    // An unreadable raw value does not end the search: the loop moves on to "value". A field that
    // is missing matches none of the type tests.
    for (const char* field : {"raw_value", "value"}) {
        const QJsonValue value = entry.value(QLatin1String(field));
        if (value.isBool()) {
            // Single-bit eFuses may appear as JSON booleans; they become 1 and 0 so callers can
            // treat all entries as numbers.
            return value.toBool() ? 1 : 0;
        }
        // A negative number is passed over, as it could not be converted to quint64 meaningfully.
        if (value.isDouble() && value.toDouble() >= 0) {
            return quint64(value.toDouble());
        }
        if (value.isString()) {
            if (const auto number = number_from_text(value.toString())) {
                return number;
            }
        }
    }
    return std::nullopt;
}

// Returns nothing on success, otherwise a complete failure text. Both the state's chip and its
// pointer must be set by the caller.
std::optional<QString> run_security_info(const QString& port, const EngineOptions& options,
                                         EfuseState* state) {
    ToolRun run{Tool::Esptool,
                {QStringLiteral("--chip"), state->chip, QStringLiteral("-p"), port,
                 QStringLiteral("--after"), QStringLiteral("no-reset"),
                 QStringLiteral("get-security-info")},
                READ_TIMEOUT_SECONDS};
    run.silence = READ_SILENCE_SECONDS;
    run.log = false;
    const RunOutcome outcome = run_tool(run, options);
    // Truncated output is refused even after a successful run, because the lines the parser needs
    // may be the ones cut off.
    if (!outcome.success || outcome.result->truncated) {
        return QStringLiteral("get-security-info %1").arg(failure_text(outcome));
    }
    // The line feed keeps the last line of standard output apart from the first of standard error;
    // the patterns match whole lines.
    const QString problem = parse_security_info(
        outcome.result->stdout_text + QLatin1Char('\n') + outcome.result->stderr_text,
        state->chip, state);
    if (!problem.isEmpty()) {
        return QStringLiteral("get-security-info printed %1").arg(problem);
    }
    return std::nullopt;
}

// Has espefuse write the JSON to a scratch file, which keeps it apart from the tool's messages.
// Like run_security_info, it returns a text only on failure.
std::optional<QString> run_summary(const QString& port, const EngineOptions& options,
                                   EfuseState* state) {
    const QString file = scratch_path(QStringLiteral("efuses.json"));
    ToolRun run{Tool::Espefuse,
                QStringList{QStringLiteral("--chip"), state->chip, QStringLiteral("-p"), port,
                            QStringLiteral("summary")} +
                    state_efuse_names(state->chip) +
                    QStringList{QStringLiteral("--format"), QStringLiteral("json"),
                                QStringLiteral("--file"), file},
                READ_TIMEOUT_SECONDS};
    run.silence = READ_SILENCE_SECONDS;
    run.log = false;
    const RunOutcome outcome = run_tool(run, options);
    // The file is read and removed before the outcome is looked at, so it does not stay behind on
    // the failure paths either.
    QFile json(file);
    QByteArray bytes;
    if (json.open(QIODevice::ReadOnly)) {
        bytes = json.readAll();
        json.close();
    }
    json.remove();
    if (!outcome.success) {
        // A chip in Secure Download Mode refuses the summary, yet get-security-info has already
        // filled in the counter and key purpose. That makes this refusal a partial success. The
        // classic chip is excluded because it has no such earlier reading.
        if (outcome.result && !is_classic(state->chip) && refused_for_secure_download(outcome)) {
            // What get-security-info showed is all there is to know.
            state->secure_download = true;
            state->summary_read = false;
            if (is_c2(state->chip)) {
                // With encryption on, a key must be in use, so the encryption state serves as
                // evidence for the key here.
                state->key_purpose = state->encryption_on();  // the C2 lists no purposes
            }
            // RD_DIS could not be read, so the protection is inferred from the purpose. The key
            // therefore shows as burned and protected or as absent, not as something in between.
            state->key_protected = state->key_purpose;
            return std::nullopt;
        }
        return QStringLiteral("the eFuse summary %1").arg(failure_text(outcome));
    }
    const QString problem = parse_state_json(bytes, state->chip, state);
    if (!problem.isEmpty()) {
        return QStringLiteral("the eFuse summary %1").arg(problem);
    }
    // Applies to the classic chip, which skipped get-security-info, and to chips whose first run
    // printed no type.
    if (state->chip_description.isEmpty() && outcome.result) {
        state->chip_description = chip_type_from_output(outcome.result->stdout_text);
    }
    return std::nullopt;
}

}  // namespace

int EfuseState::crypt_bits() const {
    return qPopulationCount(crypt_count);
}

int EfuseState::plaintext_flashes_left() const {
    // One more plaintext flash costs two bits, one to switch encryption off and one to switch it
    // on again. A 7-bit counter with one bit set leaves (7 - 1) / 2 = 3; a 3-bit one leaves 1, and
    // with all three bits set 0.
    return counter_write_protected ? 0 : qMax(0, (crypt_count_width - crypt_bits()) / 2);
}

QString reflashes_left_text(int left) {
    if (left <= 0) {
        return QStringLiteral("no plaintext reflash left");
    }
    return left == 1 ? QStringLiteral("1 plaintext reflash left")
                     : QStringLiteral("%1 plaintext reflashes left").arg(left);
}

// Sorts the board by key first and counter second. Key and counter have to tell the same story:
// counter bits without a key, which the burn order here does not produce, make the board
// Inconsistent.
BoardPhase EfuseState::phase() const {
    const int bits = crypt_bits();
    if (key_absent()) {
        return bits == 0 ? BoardPhase::Fresh : BoardPhase::Inconsistent;
    }
    // Some but not all of what makes a key complete is there. The counter is not consulted in this
    // case.
    if (!key_complete()) {
        return BoardPhase::PartialKey;
    }
    if (bits == 0) {
        // Between the key burn and the counter burn the config is normally still 0, or already
        // 0xF. Any other value was not set by this tool's burn sequence, so the board is not one
        // to be simply finished.
        const bool config_ok =
            !flash_crypt_config || *flash_crypt_config == 0 || *flash_crypt_config == 0xF;
        return config_ok ? BoardPhase::HalfBurned : BoardPhase::Inconsistent;
    }
    // With a complete key the parity decides: 0b001 is Encrypted, 0b011 is Disabled, 0b111 is
    // Encrypted again.
    return bits % 2 == 1 ? BoardPhase::Encrypted : BoardPhase::Disabled;
}

// Builds the lines in a fixed order: key, encryption, config, protections, and a closing note when
// the summary could not be read.
QStringList EfuseState::describe() const {
    const ChipProfile& profile = chip_profile(chip);
    QStringList lines;
    QString key;
    if (key_complete()) {
        key = QStringLiteral("burned and read-protected");
    } else if (key_absent()) {
        key = QStringLiteral("not burned");
    } else if (key_protected) {
        key = QStringLiteral("read-protected, but without its key purpose");
    } else {
        key = QStringLiteral("given its key purpose, but NOT read-protected");
    }
    if (needs_purpose && key_purpose && key_complete()) {
        key += is_c2(chip) ? QStringLiteral(" (256-bit key length)")
                           : QStringLiteral(" (purpose %1)")
                                 .arg(profile.key_purpose.value_or(QString()));
    }
    lines << QStringLiteral("Flash-encryption key (%1): %2")
                 .arg(is_classic(chip) ? QStringLiteral("BLOCK1") : profile.key_block, key);
    // Pads the count with zeros to the counter's width, so that the unused bits show: a count of 1
    // reads 0b001 at width 3 and 0b0000001 at width 7.
    const QString counter = QStringLiteral("%1 = 0b%2")
                                .arg(profile.crypt_cnt_efuse)
                                .arg(crypt_count, crypt_count_width, 2, QLatin1Char('0'));
    // Without the summary the counter's write protection is unknown, and the number computed from
    // the bits alone could promise too much.
    const QString left = summary_read
                             ? reflashes_left_text(plaintext_flashes_left())
                             : QStringLiteral("plaintext reflashes left unknown");
    if (encryption_on()) {
        lines << QStringLiteral("Flash encryption: on (%1; %2)").arg(left, counter);
    } else if (crypt_bits() == 0) {
        // No bit was ever set, so this counter is unused; an even count above zero falls to the
        // next branch and means that encryption was on before.
        lines << QStringLiteral("Flash encryption: off (%1)").arg(counter);
    } else {
        lines << QStringLiteral("Flash encryption: off, switched off on purpose (%1; %2)")
                     .arg(left, counter);
    }
    if (flash_crypt_config) {
        lines << QStringLiteral("FLASH_CRYPT_CONFIG = 0x%1").arg(*flash_crypt_config, 0, 16);
    }
    QStringList protections;
    if (download_disabled) {
        protections << QStringLiteral("UART download mode disabled");
    }
    if (jtag_disabled) {
        protections << QStringLiteral("JTAG disabled");
    }
    if (manual_encrypt_disabled) {
        protections << QStringLiteral("encrypted writes over serial disabled");
    }
    if (secure_download) {
        protections << QStringLiteral("Secure Download Mode");
    }
    if (!summary_read) {
        // Never read, so never shown as absent.
        protections << QStringLiteral("the others unknown");
    }
    if (!protections.isEmpty()) {
        lines << QStringLiteral("Protections: %1").arg(protections.join(QStringLiteral(", ")));
    }
    if (!summary_read) {
        lines << QStringLiteral("Secure Download Mode: the eFuses cannot be read over serial; "
                                "the key and the counter are as get-security-info reports them");
    }
    return lines;
}

// Serves twice: as the list of eFuses asked of espefuse and as the list parse_state_json insists
// on. A name the chip does not have would therefore break the tool run, and one left out here
// cannot be relied on there.
QStringList state_efuse_names(const QString& chip) {
    const ChipProfile& profile = chip_profile(chip);
    QStringList names{QStringLiteral("MAC"), profile.crypt_cnt_efuse};
    if (is_classic(chip)) {
        names << QStringLiteral("FLASH_CRYPT_CONFIG");
    } else if (is_c2(chip)) {
        names << QStringLiteral("XTS_KEY_LENGTH_256");
    }
    names << QStringLiteral("RD_DIS") << profile.download_disable_efuse
          << profile.jtag_disable_efuse;
    if (is_classic(chip)) {
        names << QStringLiteral("DISABLE_DL_ENCRYPT");
    } else {
        names << QStringLiteral("DIS_DOWNLOAD_MANUAL_ENCRYPT")
              << QStringLiteral("ENABLE_SECURITY_DOWNLOAD");
    }
    return names;
}

// Prefers the "BASE MAC:" line, since some chips also print a longer "MAC:" with eight bytes. Such
// a line matches neither pattern, because both want exactly six bytes up to the end of the line.
// The result is lower-cased so that two readings compare equal; it is empty when nothing matched.
QString base_mac_from_output(const QString& text) {
    static const QRegularExpression base(
        QStringLiteral("^\\s*BASE MAC:\\s*((?:[0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2})\\s*$"),
        QRegularExpression::MultilineOption);
    static const QRegularExpression mac(
        QStringLiteral("^\\s*MAC:\\s*((?:[0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2})\\s*$"),
        QRegularExpression::MultilineOption);
    const QString clean = strip_ansi(text);
    if (const auto m = base.match(clean); m.hasMatch()) {
        return m.captured(1).toLower();
    }
    if (const auto m = mac.match(clean); m.hasMatch()) {
        return m.captured(1).toLower();
    }
    return {};
}

QString chip_type_from_output(const QString& text) {
    // The lazy group leaves trailing blanks to the \s* behind it, so the text comes back trimmed.
    static const QRegularExpression type(QStringLiteral("^\\s*Chip type:\\s*(\\S.*?)\\s*$"),
                                         QRegularExpression::MultilineOption);
    const auto m = type.match(strip_ansi(text));
    return m.hasMatch() ? m.captured(1) : QString();
}

// Returns an empty text on success, otherwise words that complete "get-security-info printed ...".
// The state may be partly written by then, so it must not be used after a failure.
QString parse_security_info(const QString& text, const QString& chip, EfuseState* state) {
    const QString clean = strip_ansi(text);
    const bool enabled = clean.contains(QLatin1String("Flash Encryption: Enabled"));
    const bool disabled = clean.contains(QLatin1String("Flash Encryption: Disabled"));
    // Equal means that neither wording was found or that both were; in both cases the output does
    // not answer the question.
    if (enabled == disabled) {
        return QStringLiteral("no \"Flash Encryption:\" line");
    }
    static const QRegularExpression count(
        QStringLiteral("SPI Boot Crypt Count \\(SPI_BOOT_CRYPT_CNT\\):\\s*(0x[0-9a-fA-F]+|\\d+)"));
    const auto m = count.match(clean);
    const auto value = m.hasMatch() ? number_from_text(m.captured(1)) : std::nullopt;
    // The counter has three bits, so 7 is the largest value it can hold.
    if (!value || *value > 7) {
        return QStringLiteral("no readable crypt count");
    }
    state->crypt_count = quint32(*value);
    state->crypt_count_width = 3;
    // The count has to be stored before this test, which asks the state itself. With "Enabled"
    // printed, a count of 0x1 passes and 0x3, with two bits set, is refused.
    if (state->encryption_on() != enabled) {
        return QStringLiteral("a crypt count that contradicts its \"Flash Encryption:\" line");
    }
    if (!is_c2(chip)) {
        // "  BLOCK_KEY0 - XTS_AES_128_KEY"; the C2 lists no purposes at all.
        static const QRegularExpression purpose(
            QStringLiteral("^\\s*BLOCK_KEY0 - (\\S+)\\s*$"), QRegularExpression::MultilineOption);
        const auto p = purpose.match(clean);
        if (!p.hasMatch()) {
            return QStringLiteral("no purpose line for BLOCK_KEY0");
        }
        // Another purpose in the block is not an error: it only means that the block does not hold
        // the kind of key this chip's profile burns.
        state->key_purpose =
            p.captured(1) == chip_profile(chip).key_purpose.value_or(QStringLiteral("?"));
    }
    const QString mac = base_mac_from_output(clean);
    if (!mac.isEmpty()) {
        state->mac = mac;
    }
    state->chip_description = chip_type_from_output(clean);
    return {};
}

// Returns an empty text on success, otherwise words that complete "the eFuse summary ...". Except
// on the classic chip, it expects a state that parse_security_info has filled, because it compares
// the counter and, where known, the MAC.
QString parse_state_json(const QByteArray& json, const QString& chip, EfuseState* state) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return json.isEmpty() ? QStringLiteral("wrote no file")
                              : QStringLiteral("is not readable JSON (%1)").arg(error.errorString());
    }
    const QJsonObject entries = document.object();
    const auto entry = [&entries](const QString& name) {
        QJsonValue value = entries.value(name);
        // The name asked for is tried first, and only then its other name: an answer for
        // HARD_DIS_JTAG may be listed as DIS_PAD_JTAG.
        if (value.isUndefined()) {
            value = entries.value(canonical_name(name));
        }
        return value.toObject();
    };
    const auto number = [&](const QString& name) -> std::optional<quint64> {
        return number_of(entry(name));
    };
    const ChipProfile& profile = chip_profile(chip);
    // Checks the whole list up front, so the *number(...) calls below always find a value. A new
    // one there needs its name in state_efuse_names. The MAC is left out as it is not a number.
    for (const QString& name : state_efuse_names(chip)) {
        if (name != QLatin1String("MAC") && !number(name)) {
            return QStringLiteral("has no readable value for %1").arg(name);
        }
    }
    // RD_DIS: bit 0 protects BLOCK1 on the classic ESP32 and BLOCK_KEY0 on
    // the XTS chips; the ESP32-C2 protects the two halves of its only key
    // block with bits 0 and 1.
    const quint64 rd_dis = *number(QStringLiteral("RD_DIS"));
    const quint64 key_bits = is_c2(chip) ? 0x3 : 0x1;
    // A write-protected counter takes no more bits: no reflash is left.
    state->counter_write_protected =
        entry(profile.crypt_cnt_efuse).value(QLatin1String("writeable")) == QJsonValue(false);
    if (!is_classic(chip)) {
        // get-security-info read it too: two readings that disagree say nothing.
        const quint64 count = *number(profile.crypt_cnt_efuse);
        if (count != state->crypt_count) {
            return QStringLiteral("has the crypt count 0x%1, but get-security-info read 0x%2")
                .arg(count, 0, 16)
                .arg(state->crypt_count, 0, 16);
        }
    }
    // All of the mask must be set: on the C2, RD_DIS = 0x1 covers only half of the key block, and
    // 0x1 & 0x3 is not 0x3, so the key does not count as protected.
    state->key_protected = (rd_dis & key_bits) == key_bits;
    state->download_disabled = *number(profile.download_disable_efuse) != 0;
    state->jtag_disabled = *number(profile.jtag_disable_efuse) != 0;
    if (is_classic(chip)) {
        // The classic chip has no key purposes, so the read protection alone has to show that a
        // key is burned.
        state->needs_purpose = false;
        state->key_purpose = false;
        const quint64 count = *number(profile.crypt_cnt_efuse);
        const quint64 config = *number(QStringLiteral("FLASH_CRYPT_CONFIG"));
        // The counter has seven bits and the config four. Checking before the casts keeps an
        // impossible reading from being cut down to a plausible one.
        if (count > 0x7F || config > 0xF) {
            return QStringLiteral("has values too large for their eFuses");
        }
        state->crypt_count = quint32(count);
        state->crypt_count_width = 7;
        state->flash_crypt_config = int(config);
        state->manual_encrypt_disabled = *number(QStringLiteral("DISABLE_DL_ENCRYPT")) != 0;
    } else {
        state->manual_encrypt_disabled =
            *number(QStringLiteral("DIS_DOWNLOAD_MANUAL_ENCRYPT")) != 0;
        state->secure_download = *number(QStringLiteral("ENABLE_SECURITY_DOWNLOAD")) != 0;
    }
    if (is_c2(chip)) {
        // The key-length eFuse takes the place of a key purpose, which this chip lacks.
        state->key_purpose = *number(QStringLiteral("XTS_KEY_LENGTH_256")) != 0;
    }
    // Anchored at the start only, so text after the six bytes does no harm. A value that does not
    // match leaves the MAC as it was.
    static const QRegularExpression mac(QStringLiteral("^((?:[0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2})"));
    const auto m = mac.match(entry(QStringLiteral("MAC")).value(QLatin1String("value")).toString());
    if (m.hasMatch()) {
        const QString read = m.captured(1).toLower();
        // The two tools run one after the other, and the board on the port may have been swapped
        // in between. Mixing two boards' eFuses would give a state that belongs to neither.
        if (!state->mac.isEmpty() && state->mac != read) {
            return QStringLiteral("names another board (MAC %1, not %2)").arg(read, state->mac);
        }
        state->mac = read;
    }
    return {};
}

// The order matters: run_summary checks its counter against the one run_security_info stored. The
// result holds either a state with an empty failure text, or no state and the reason.
StateRead read_efuse_state(const QString& port, const EngineOptions& options) {
    EfuseState state;
    state.chip = tool_chip_id(options.chip);
    // The classic chip has no get-security-info, so its counter comes from the summary alone,
    // without a second reading to compare.
    if (!is_classic(state.chip)) {
        if (auto failure = run_security_info(port, options, &state)) {
            return {std::nullopt, *failure};
        }
    }
    if (auto failure = run_summary(port, options, &state)) {
        return {std::nullopt, *failure};
    }
    return {state, {}};
}

}  // namespace skarvel
