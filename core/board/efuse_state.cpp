#include "core/board/efuse_state.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHash>
#include <QRegularExpression>

#include "core/board/release_mode.h"
#include "core/chip_profiles.h"
#include "core/tools/tool_output.h"
#include "core/tools/tool_run.h"
#include "core/tools/tool_workspace.h"

namespace skarvel {

namespace {

constexpr int READ_TIMEOUT_SECONDS = 90;
constexpr int READ_SILENCE_SECONDS = 30;

// The classic ESP32 has no get-security-info worth reading and keeps its
// counter and configuration as plain numbers.
bool is_classic(const QString& chip) {
    return chip_profile(chip).efuses.flash_crypt_config.has_value();
}

// A chip whose key block lists no purposes: the key length says it all.
bool lists_no_purposes(const QString& chip) {
    return !chip_profile(chip).efuses.key_purpose.has_value();
}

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

// What one eFuse's JSON entry says. espefuse writes "raw_value" from 5.3.0
// on; before it (and beside it) "value" is a number, a bool, or a word
// from the eFuse's own table ("Enable", "256 bits key"). Whether raw_value
// is there is read from the entry, never from a version number: a tool
// set can pair a version-5 esptool with an older espefuse.
struct EntryValue {
    bool present = false;
    std::optional<quint64> number;
    QString word;  // a value that is not a number
};

EntryValue value_of(const QJsonObject& entries, const QString& name) {
    EntryValue read;
    const QJsonValue found = entries.value(name);
    if (!found.isObject()) {
        return read;
    }
    read.present = true;
    const QJsonObject entry = found.toObject();
    if (const QJsonValue raw = entry.value(QLatin1String("raw_value")); raw.isString()) {
        read.number = number_from_text(raw.toString());
        if (read.number) {
            return read;
        }
    }
    const QJsonValue value = entry.value(QLatin1String("value"));
    if (value.isBool()) {
        read.number = value.toBool() ? 1 : 0;
    } else if (value.isDouble() && value.toDouble() >= 0) {
        read.number = quint64(value.toDouble());
    } else if (value.isString()) {
        read.number = number_from_text(value.toString());
        if (!read.number) {
            read.word = value.toString();
        }
    }
    return read;
}

// The words espefuse writes for these eFuses' values, as numbers.
std::optional<quint64> key_length_of(const EntryValue& read) {
    if (read.number) {
        return read.number;
    }
    if (read.word == QLatin1String("256 bits key")) {
        return 1;
    }
    if (read.word == QLatin1String("128 bits key")) {
        return 0;
    }
    return std::nullopt;
}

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
    if (!outcome.success || outcome.result->truncated) {
        return QStringLiteral("get-security-info %1").arg(failure_text(outcome));
    }
    const QString problem = parse_security_info(
        outcome.result->stdout_text + QLatin1Char('\n') + outcome.result->stderr_text,
        state->chip, state);
    if (!problem.isEmpty()) {
        return QStringLiteral("get-security-info printed %1").arg(problem);
    }
    return std::nullopt;
}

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
    QFile json(file);
    QByteArray bytes;
    if (json.open(QIODevice::ReadOnly)) {
        bytes = json.readAll();
        json.close();
    }
    json.remove();
    if (!outcome.success) {
        if (outcome.result && !is_classic(state->chip) && refused_for_secure_download(outcome)) {
            // What get-security-info showed is all there is to know.
            state->secure_download = true;
            state->summary_read = false;
            if (lists_no_purposes(state->chip)) {
                state->key_purpose = state->encryption_on();
            }
            state->key_protected = state->key_purpose;
            return std::nullopt;
        }
        return QStringLiteral("the eFuse summary %1").arg(failure_text(outcome));
    }
    const QString problem = parse_state_json(bytes, state->chip, state);
    if (!problem.isEmpty()) {
        return QStringLiteral("the eFuse summary %1").arg(problem);
    }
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
    return counter_write_protected ? 0 : qMax(0, (crypt_count_width - crypt_bits()) / 2);
}

QString reflashes_left_text(int left) {
    if (left <= 0) {
        return QStringLiteral("no plaintext reflash left");
    }
    return left == 1 ? QStringLiteral("1 plaintext reflash left")
                     : QStringLiteral("%1 plaintext reflashes left").arg(left);
}

BoardPhase EfuseState::phase() const {
    const int bits = crypt_bits();
    if (key_absent()) {
        return bits == 0 ? BoardPhase::Fresh : BoardPhase::Inconsistent;
    }
    if (!key_complete()) {
        return BoardPhase::PartialKey;
    }
    if (bits == 0) {
        const bool config_ok =
            !flash_crypt_config || *flash_crypt_config == 0 || *flash_crypt_config == 0xF;
        return config_ok ? BoardPhase::HalfBurned : BoardPhase::Inconsistent;
    }
    return bits % 2 == 1 ? BoardPhase::Encrypted : BoardPhase::Disabled;
}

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
        key += profile.efuses.key_length ? QStringLiteral(" (256-bit key length)")
                           : QStringLiteral(" (purpose %1)")
                                 .arg(profile.key_purpose.value_or(QString()));
    }
    lines << QStringLiteral("Flash-encryption key (%1): %2").arg(profile.key_block_own, key);
    const QString counter = QStringLiteral("%1 = 0b%2")
                                .arg(profile.efuses.crypt_cnt)
                                .arg(crypt_count, crypt_count_width, 2, QLatin1Char('0'));
    // Unread eFuses leave the count open, unless every counter bit is set.
    const QString left = summary_read || crypt_bits() == crypt_count_width
                             ? reflashes_left_text(plaintext_flashes_left())
                             : QStringLiteral("plaintext reflashes left unknown");
    if (encryption_on()) {
        lines << QStringLiteral("Flash encryption: on (%1; %2)").arg(left, counter);
    } else if (crypt_bits() == 0) {
        lines << QStringLiteral("Flash encryption: off (%1)").arg(counter);
    } else {
        lines << QStringLiteral("Flash encryption: off, switched off on purpose (%1; %2)")
                     .arg(left, counter);
    }
    if (flash_crypt_config) {
        lines << QStringLiteral("%1 = 0x%2")
                     .arg(profile.efuses.flash_crypt_config.value_or(QString()))
                     .arg(*flash_crypt_config, 0, 16);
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
    return lines << describe_release(*this);
}

namespace {

// The eFuses a state read cannot do without: one the summary leaves out
// makes the read fail.
QStringList required_efuse_names(const QString& chip) {
    const ChipEfuses& efuses = chip_profile(chip).efuses;
    QStringList names{efuses.mac, efuses.crypt_cnt};
    for (const auto& optional : {efuses.flash_crypt_config, efuses.key_length}) {
        if (optional) {
            names << *optional;
        }
    }
    names << efuses.rd_dis << efuses.download_disable << efuses.jtag_disable
          << efuses.manual_encrypt_disable;
    if (efuses.secure_download) {
        names << *efuses.secure_download;
    }
    return names;
}

}  // namespace

std::optional<quint64> summary_number(const QJsonObject& entries, const QString& name) {
    return value_of(entries, name).number;
}

QStringList state_efuse_names(const QString& chip) {
    QStringList names = required_efuse_names(chip);
    // Release mode's eFuses too: one left out is unknown, never "off", and
    // only release mode needs them.
    const ReleaseSet& set = release_set(chip);
    for (const ReleaseBurn& burn : set.burns) {
        for (const QString& name : {burn.efuse, burn.unless}) {
            if (!name.isEmpty() && chip_has_efuse(chip, name) && !names.contains(name)) {
                names << name;
            }
        }
    }
    for (const ReleaseProtect& protect : set.protects) {
        if (!names.contains(protect.efuse)) {
            names << protect.efuse;
        }
    }
    return names;
}

QString chip_type_from_output(const QString& text) {
    static const QRegularExpression type(
        QStringLiteral("^\\s*(?:Chip type:|Chip is)\\s*(\\S.*?)\\s*$"),
        QRegularExpression::MultilineOption);
    const auto m = type.match(strip_ansi(text));
    return m.hasMatch() ? m.captured(1) : QString();
}

namespace {

// The numbers get-security-info gives key purposes in its tuple.
int purpose_code(const QString& purpose) {
    static const QHash<QString, int> codes = {{QStringLiteral("USER"), 0},
                                              {QStringLiteral("XTS_AES_256_KEY_1"), 2},
                                              {QStringLiteral("XTS_AES_256_KEY_2"), 3},
                                              {QStringLiteral("XTS_AES_128_KEY"), 4}};
    return codes.value(purpose, -1);
}

// The purpose of `block` ("BLOCK_KEY0") from "Key Purposes: (4, 0, ...)",
// one number per key block from BLOCK_KEY0.
std::optional<int> purpose_number(const QString& text, const QString& block) {
    static const QRegularExpression tuple(QStringLiteral("^\\s*Key Purposes:\\s*\\(([^)]*)\\)"),
                                          QRegularExpression::MultilineOption);
    const auto m = tuple.match(text);
    bool ok = false;
    const int index = QString(block).remove(QStringLiteral("BLOCK_KEY")).toInt(&ok);
    if (!m.hasMatch() || !ok) {
        return std::nullopt;
    }
    const QStringList numbers = m.captured(1).split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (index < 0 || index >= numbers.size()) {
        return std::nullopt;
    }
    const int number = numbers[index].trimmed().toInt(&ok);
    return ok ? std::optional<int>(number) : std::nullopt;
}

}  // namespace

QString parse_security_info(const QString& text, const QString& chip, EfuseState* state) {
    const QString clean = strip_ansi(text);
    const bool enabled = clean.contains(QLatin1String("Flash Encryption: Enabled"));
    const bool disabled = clean.contains(QLatin1String("Flash Encryption: Disabled"));
    if (enabled == disabled) {
        return QStringLiteral("no \"Flash Encryption:\" line");
    }
    const ChipProfile& profile = chip_profile(chip);
    // "SPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT): 0x1"
    const QRegularExpression count(
        QStringLiteral("SPI Boot Crypt Count \\(%1\\):\\s*(0x[0-9a-fA-F]+|\\d+)")
            .arg(QRegularExpression::escape(profile.efuses.crypt_cnt)));
    const auto m = count.match(clean);
    const auto value = m.hasMatch() ? number_from_text(m.captured(1)) : std::nullopt;
    if (!value || *value > 7) {
        return QStringLiteral("no readable crypt count");
    }
    state->crypt_count = quint32(*value);
    state->crypt_count_width = 3;
    if (state->encryption_on() != enabled) {
        return QStringLiteral("a crypt count that contradicts its \"Flash Encryption:\" line");
    }
    if (!lists_no_purposes(chip)) {
        // "  BLOCK_KEY0 - XTS_AES_128_KEY"
        const QRegularExpression purpose(
            QStringLiteral("^\\s*%1 - (\\S+)\\s*$")
                .arg(QRegularExpression::escape(profile.key_block_own)),
            QRegularExpression::MultilineOption);
        const auto p = purpose.match(clean);
        if (p.hasMatch()) {
            state->key_purpose = p.captured(1) == profile.key_purpose.value_or(QStringLiteral("?"));
        } else if (const auto number = purpose_number(clean, profile.key_block_own)) {
            // Version 4 prints only the tuple "Key Purposes: (4, 0, ...)".
            state->key_purpose = *number == purpose_code(profile.key_purpose.value_or(QString()));
        } else {
            return QStringLiteral("no purpose line for %1").arg(profile.key_block_own);
        }
    }
    const QString mac = base_mac_from_output(clean);
    if (!mac.isEmpty()) {
        state->mac = mac;
    }
    state->chip_description = chip_type_from_output(clean);
    return {};
}

QString parse_state_json(const QByteArray& json, const QString& chip, EfuseState* state) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return json.isEmpty() ? QStringLiteral("wrote no file")
                              : QStringLiteral("is not readable JSON (%1)").arg(error.errorString());
    }
    const QJsonObject entries = document.object();
    const ChipProfile& profile = chip_profile(chip);
    const ChipEfuses& efuses = profile.efuses;
    // Every eFuse asked for must be there: one the summary left out is not
    // known, never taken for "off".
    for (const QString& name : required_efuse_names(chip)) {
        if (!value_of(entries, name).present) {
            return QStringLiteral("has no readable value for %1").arg(name);
        }
    }
    const auto number = [&entries](const QString& name, quint64* into) -> QString {
        const EntryValue read = value_of(entries, name);
        if (!read.number) {
            return read.word.isEmpty()
                       ? QStringLiteral("has no readable value for %1").arg(name)
                       : QStringLiteral("has no readable value for %1 (\"%2\")").arg(name, read.word);
        }
        *into = *read.number;
        return {};
    };
    quint64 rd_dis = 0;
    quint64 download = 0;
    quint64 jtag = 0;
    quint64 manual = 0;
    for (const auto& [name, into] : {std::pair{efuses.rd_dis, &rd_dis},
                                     std::pair{efuses.download_disable, &download},
                                     std::pair{efuses.jtag_disable, &jtag},
                                     std::pair{efuses.manual_encrypt_disable, &manual}}) {
        if (const QString problem = number(name, into); !problem.isEmpty()) {
            return problem;
        }
    }
    // RD_DIS: bit 0 protects BLOCK1 on the classic ESP32 and BLOCK_KEY0 on
    // the XTS chips; the ESP32-C2 protects the two halves of its only key
    // block with bits 0 and 1.
    const quint64 key_bits = efuses.key_length ? 0x3 : 0x1;
    // A write-protected counter takes no more bits: no reflash is left. An
    // entry that does not say is not known to take them.
    const QJsonValue writeable =
        entries.value(efuses.crypt_cnt).toObject().value(QLatin1String("writeable"));
    if (!writeable.isBool()) {
        return QStringLiteral("does not say whether %1 can be written").arg(efuses.crypt_cnt);
    }
    state->counter_write_protected = !writeable.toBool();
    if (!is_classic(chip)) {
        // get-security-info read the counter too. Where the summary gives
        // its bits they must be the same; where it gives only "Enable" or
        // "Disable" (espefuse before 5.3), that word must fit the count.
        // Two readings that disagree say nothing.
        const EntryValue count = value_of(entries, efuses.crypt_cnt);
        if (count.number && *count.number != state->crypt_count) {
            return QStringLiteral("has the crypt count 0x%1, but get-security-info read 0x%2")
                .arg(*count.number, 0, 16)
                .arg(state->crypt_count, 0, 16);
        }
        if (!count.number) {
            const bool enable = count.word == QLatin1String("Enable");
            if (!enable && count.word != QLatin1String("Disable")) {
                return QStringLiteral("has no readable value for %1 (\"%2\")")
                    .arg(efuses.crypt_cnt, count.word);
            }
            if (enable != state->encryption_on()) {
                return QStringLiteral("says %1 is %2, but get-security-info read the count 0x%3: "
                                      "the state is not known")
                    .arg(efuses.crypt_cnt, count.word)
                    .arg(state->crypt_count, 0, 16);
            }
        }
    }
    EfuseState release_read;
    release_read.chip = tool_chip_id(chip);
    read_release_entries(entries, &release_read);
    state->release = release_read.release;
    state->write_protected = release_read.write_protected;
    state->release_unknown = release_read.release_unknown;
    state->key_protected = (rd_dis & key_bits) == key_bits;
    state->download_disabled = download != 0;
    state->jtag_disabled = jtag != 0;
    state->manual_encrypt_disabled = manual != 0;
    if (is_classic(chip)) {
        // A number in every version.
        quint64 count = 0;
        quint64 config = 0;
        for (const auto& [name, into] :
             {std::pair{efuses.crypt_cnt, &count},
              std::pair{efuses.flash_crypt_config.value_or(QString()), &config}}) {
            if (const QString problem = number(name, into); !problem.isEmpty()) {
                return problem;
            }
        }
        if (count > 0x7F || config > 0xF) {
            return QStringLiteral("has values too large for their eFuses");
        }
        state->needs_purpose = false;
        state->key_purpose = false;
        state->crypt_count = quint32(count);
        state->crypt_count_width = 7;
        state->flash_crypt_config = int(config);
    } else if (efuses.secure_download) {
        quint64 secure = 0;
        if (const QString problem = number(*efuses.secure_download, &secure); !problem.isEmpty()) {
            return problem;
        }
        state->secure_download = secure != 0;
    }
    if (efuses.key_length) {
        const EntryValue read = value_of(entries, *efuses.key_length);
        const auto length = key_length_of(read);
        if (!length) {
            return QStringLiteral("has no readable value for %1 (\"%2\")")
                .arg(*efuses.key_length, read.word);
        }
        state->key_purpose = *length != 0;
    }
    static const QRegularExpression mac(QStringLiteral("^((?:[0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2})"));
    const auto m = mac.match(
        entries.value(efuses.mac).toObject().value(QLatin1String("value")).toString());
    if (m.hasMatch()) {
        const QString read = m.captured(1).toLower();
        if (!state->mac.isEmpty() && state->mac != read) {
            return QStringLiteral("names another board (MAC %1, not %2)").arg(read, state->mac);
        }
        state->mac = read;
    }
    return {};
}

StateRead read_efuse_state(const QString& port, const EngineOptions& options) {
    EfuseState state;
    state.chip = tool_chip_id(options.chip);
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
