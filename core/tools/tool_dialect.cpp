#include "core/tools/tool_dialect.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

namespace skarvel {

namespace {

// Version 4's spelling of what Skarvel writes, where it differs: the
// sub-commands of the three tools, the options with an underscore, and the
// reset modes of --before and --after. What is not here is spelled the same
// (--chip, --port, --baud, --do-not-confirm, --encrypt, --force,
// --no-compress, --keyfile, --address, --output, --format, --file).
const QHash<QString, QString>& version4_spellings() {
    static const QHash<QString, QString> spellings = {
        // esptool
        {QStringLiteral("write-flash"), QStringLiteral("write_flash")},
        {QStringLiteral("read-flash"), QStringLiteral("read_flash")},
        {QStringLiteral("verify-flash"), QStringLiteral("verify_flash")},
        {QStringLiteral("read-mac"), QStringLiteral("read_mac")},
        {QStringLiteral("chip-id"), QStringLiteral("chip_id")},
        {QStringLiteral("flash-id"), QStringLiteral("flash_id")},
        {QStringLiteral("get-security-info"), QStringLiteral("get_security_info")},
        {QStringLiteral("erase-flash"), QStringLiteral("erase_flash")},
        {QStringLiteral("erase-region"), QStringLiteral("erase_region")},
        // espefuse
        {QStringLiteral("burn-key"), QStringLiteral("burn_key")},
        {QStringLiteral("burn-efuse"), QStringLiteral("burn_efuse")},
        {QStringLiteral("write-protect-efuse"), QStringLiteral("write_protect_efuse")},
        {QStringLiteral("read-protect-efuse"), QStringLiteral("read_protect_efuse")},
        // espsecure
        {QStringLiteral("encrypt-flash-data"), QStringLiteral("encrypt_flash_data")},
        {QStringLiteral("decrypt-flash-data"), QStringLiteral("decrypt_flash_data")},
        {QStringLiteral("generate-flash-encryption-key"),
         QStringLiteral("generate_flash_encryption_key")},
        // options
        {QStringLiteral("--flash-mode"), QStringLiteral("--flash_mode")},
        {QStringLiteral("--flash-freq"), QStringLiteral("--flash_freq")},
        {QStringLiteral("--flash-size"), QStringLiteral("--flash_size")},
        {QStringLiteral("--aes-xts"), QStringLiteral("--aes_xts")},
        {QStringLiteral("--flash-crypt-conf"), QStringLiteral("--flash_crypt_conf")},
        // --before and --after
        {QStringLiteral("default-reset"), QStringLiteral("default_reset")},
        {QStringLiteral("usb-reset"), QStringLiteral("usb_reset")},
        {QStringLiteral("no-reset"), QStringLiteral("no_reset")},
        {QStringLiteral("no-reset-no-sync"), QStringLiteral("no_reset_no_sync")},
        {QStringLiteral("hard-reset"), QStringLiteral("hard_reset")},
        {QStringLiteral("soft-reset"), QStringLiteral("soft_reset")},
        {QStringLiteral("no-reset-stub"), QStringLiteral("no_reset_stub")},
    };
    return spellings;
}

// The options Skarvel writes that take a value (the value is never a
// spelling to change, except a reset mode).
bool takes_value(const QString& option) {
    static const QSet<QString> valued = {
        QStringLiteral("-c"),           QStringLiteral("--chip"),
        QStringLiteral("-p"),           QStringLiteral("--port"),
        QStringLiteral("-b"),           QStringLiteral("--baud"),
        QStringLiteral("--before"),     QStringLiteral("--after"),
        QStringLiteral("--format"),
        QStringLiteral("--file"),       QStringLiteral("--flash-mode"),
        QStringLiteral("--flash-freq"), QStringLiteral("--flash-size"),
        QStringLiteral("-k"),           QStringLiteral("--keyfile"),
        QStringLiteral("--address"),    QStringLiteral("-o"),
        QStringLiteral("--output"),     QStringLiteral("--flash-crypt-conf"),
    };
    return valued.contains(option);
}

// espefuse runs several sub-commands in one call (a batch of burns): any
// of its words is a sub-command wherever it stands.
bool efuse_command(const QString& word) {
    static const QSet<QString> commands = {
        QStringLiteral("burn-key"), QStringLiteral("burn-efuse"),
        QStringLiteral("write-protect-efuse"), QStringLiteral("read-protect-efuse"),
        QStringLiteral("summary")};
    return commands.contains(word);
}

}  // namespace

std::optional<std::pair<int, int>> major_minor(const QString& version) {
    static const QRegularExpression number(QStringLiteral("^(\\d+)\\.(\\d+)"));
    const QRegularExpressionMatch match = number.match(version);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return std::pair{match.captured(1).toInt(), match.captured(2).toInt()};
}

ToolDialect dialect_of(const QString& version, int dialect) {
    const auto [major, minor] = major_minor(version).value_or(std::pair{5, 3});
    const auto at_least = [&](int a, int b) { return major > a || (major == a && minor >= b); };
    ToolDialect spoken;
    spoken.underscores = dialect == 4;
    spoken.summary_filter = at_least(4, 8);
    spoken.efuse_after = at_least(5, 3) && dialect != 4;
    return spoken;
}

QStringList spoken_args(Tool tool, const ToolDialect& dialect, const QStringList& args) {
    const QHash<QString, QString>& spellings = version4_spellings();
    const auto spelled = [&](const QString& word) {
        return dialect.underscores ? spellings.value(word, word) : word;
    };
    QStringList out;
    bool command_seen = false;
    bool in_summary = false;  // the names after `summary`, until an option
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& word = args[i];
        if (word.startsWith(QLatin1Char('-'))) {
            in_summary = false;
            const bool dropped = tool == Tool::Espefuse && !dialect.efuse_after &&
                                 word == QLatin1String("--after");
            if (takes_value(word) && i + 1 < args.size()) {
                const QString& value = args[++i];
                if (!dropped) {
                    const bool reset = word == QLatin1String("--before") ||
                                       word == QLatin1String("--after");
                    out << spelled(word) << (reset ? spelled(value) : value);
                }
            } else if (!dropped) {
                out << spelled(word);
            }
            continue;
        }
        const bool command = !command_seen || (tool == Tool::Espefuse && efuse_command(word));
        if (command) {
            command_seen = true;
            in_summary = tool == Tool::Espefuse && word == QLatin1String("summary");
            out << spelled(word);
        } else if (!(in_summary && !dialect.summary_filter)) {
            out << word;
        }
    }
    return out;
}

}  // namespace skarvel
