#include "core/installs/tool_answers.h"

#include <QRegularExpression>

namespace skarvel {

namespace {

// What to do about a tool that answers in neither dialect.
const QString REMEDY = QStringLiteral("pipx install esptool gives one Skarvel speaks");

// A sub-command each tool has in both dialects, spelled as each spells it.
QString dialect_marker(Tool tool, int dialect) {
    const char* dashed = tool == Tool::Esptool    ? "write-flash"
                         : tool == Tool::Espefuse ? "burn-key"
                                                  : "encrypt-flash-data";
    QString marker = QLatin1String(dashed);
    return dialect == 5 ? marker : marker.replace(QLatin1Char('-'), QLatin1Char('_'));
}

}  // namespace

ToolAnswer read_tool_help(Tool tool, const QString& help) {
    static const QRegularExpression banner(
        QStringLiteral("\\b(?:esptool|espefuse|espsecure)(?:\\.py)? v(\\d+\\.\\d+[0-9A-Za-z.+-]*)"));
    ToolAnswer answer;
    const QRegularExpressionMatch match = banner.match(help);
    if (!match.hasMatch()) {
        answer.problem = QStringLiteral("%1 answered no version (%2)").arg(tool_name(tool), REMEDY);
        return answer;
    }
    answer.version = match.captured(1);
    for (const int dialect : {5, 4}) {
        if (help.contains(dialect_marker(tool, dialect))) {
            answer.dialect = dialect;
            return answer;
        }
    }
    answer.problem = QStringLiteral("%1 %2 lists none of the commands Skarvel uses (%3)")
                         .arg(tool_name(tool), answer.version, REMEDY);
    return answer;
}

QStringList read_chip_choices(const QString& error) {
    // argparse: "invalid choice: 'none' (choose from 'auto', 'esp8266', ...)";
    // click: "'none' is not one of 'auto', 'esp8266', ...". A box around the
    // message may wrap the list, never a name.
    static const QRegularExpression start(QStringLiteral("choose from|is not one of"));
    static const QRegularExpression name(QStringLiteral("\\b(esp32[0-9a-z]*|esp8266)\\b"));
    const QRegularExpressionMatch listed = start.match(error);
    if (!listed.hasMatch()) {
        return {};
    }
    QStringList chips;
    QRegularExpressionMatchIterator it = name.globalMatch(error, listed.capturedEnd());
    while (it.hasNext()) {
        chips << it.next().captured(1);
    }
    chips.removeDuplicates();
    return chips;
}

}  // namespace skarvel
