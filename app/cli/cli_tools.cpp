#include "app/cli/cli_tools.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/cli/cli_run.h"
#include "core/installs/install_choice.h"

namespace skarvel::cli {

namespace {

QJsonObject as_json(const ToolCandidate& candidate, const QString& problem, bool chosen) {
    QJsonObject tools;
    for (const Tool tool : ALL_TOOLS) {
        const ToolAnswer& answer = candidate.probe.of(tool);
        tools.insert(tool_name(tool),
                     QJsonObject{{QStringLiteral("version"), answer.version},
                                 {QStringLiteral("dialect"), answer.dialect},
                                 {QStringLiteral("problem"), answer.problem}});
    }
    return {{QStringLiteral("label"), candidate.set.label},
            {QStringLiteral("kind"), install_kind_name(candidate.set.kind)},
            {QStringLiteral("form"), tool_form_name(candidate.set.form)},
            {QStringLiteral("place"), QDir::toNativeSeparators(candidate.set.place)},
            {QStringLiteral("tools"), tools},
            {QStringLiteral("chips"), QJsonArray::fromStringList(candidate.probe.chips)},
            {QStringLiteral("efuse_chips"), QJsonArray::fromStringList(candidate.probe.efuse_chips)},
            {QStringLiteral("usable"), problem.isEmpty()},
            {QStringLiteral("problem"), problem},
            {QStringLiteral("chosen"), chosen}};
}

}  // namespace

int tools_command(const Command& command) {
    const ToolChoices choices{command.tools.value_or(QString()),
                              command.esptool_dir.value_or(QString()),
                              command.espefuse_dir.value_or(QString())};
    EngineOptions options;
    const ToolNeeds all = every_operation();
    const ToolChoice choice = choose_tools(choices, all, options);
    const QList<ToolCandidate> candidates = list_tool_sets(choices, options);
    QJsonArray listed;
    if (!command.json) {
        out(candidates.isEmpty() ? QStringLiteral("No device tools were found.")
                                 : QStringLiteral("Device tools found, in the order of trust (* the "
                                                  "set operations on a board run):"));
    }
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        const ToolCandidate& candidate = candidates[i];
        const QString problem = unfit_for(candidate.probe, all);
        const bool chosen = choice.set && choice.set->identity() == candidate.set.identity();
        if (command.json) {
            listed.append(as_json(candidate, problem, chosen));
            continue;
        }
        out(QStringLiteral("%1 %2. %3 (%4, %5)")
                .arg(chosen ? QStringLiteral("*") : QStringLiteral(" "))
                .arg(i + 1)
                .arg(candidate.set.label, tool_form_name(candidate.set.form),
                     QDir::toNativeSeparators(candidate.set.place)));
        out(QStringLiteral("     %1").arg(versions_text(candidate.probe, all.tools)));
        out(problem.isEmpty() ? QStringLiteral("     usable; esptool knows %1")
                                    .arg(candidate.probe.chips.join(QStringLiteral(", ")))
                              : QStringLiteral("     not usable: %1").arg(problem));
    }
    if (command.json) {
        const QJsonObject document{{QStringLiteral("sets"), listed},
                                   {QStringLiteral("problem"), choice.problem}};
        out(QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Indented)).trimmed());
    } else if (!choice.set) {
        out(QString());
        out(choice.problem);
    }
    return choice.set ? EXIT_OK : EXIT_FAILED;
}

}  // namespace skarvel::cli
