#include "core/installs/install_choice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/tools/launch_config.h"
#include "core/tools/tool_commands.h"
#include "core/tools/tool_dialect.h"
#include "core/tools/tool_packages.h"

namespace skarvel {

namespace {

bool version_below(const QString& version, int major, int minor) {
    const auto number = major_minor(version);
    return !number || *number < std::pair{major, minor};
}

// 0: 5.3 and later; 1: other 5.x; 2: anything else.
int version_class(const ToolProbe& probe, const QList<Tool>& tools) {
    int worst = 0;
    for (const Tool tool : tools) {
        const auto [major, minor] = major_minor(probe.of(tool).version).value_or(std::pair{0, 0});
        worst = std::max(worst, major > 5 || (major == 5 && minor >= 3) ? 0 : major == 5 ? 1 : 2);
    }
    return worst;
}

QString described(const ToolSet& set) {
    return QStringLiteral("%1 (%2, %3)")
        .arg(set.label, tool_form_name(set.form), QDir::toNativeSeparators(set.place));
}

// The set as its probe found it speaking: each tool's dialect.
std::shared_ptr<const ToolSet> speaking(ToolSet set, const ToolProbe& probe) {
    for (const Tool tool : ALL_TOOLS) {
        set.dialects[std::size_t(tool)] =
            dialect_of(probe.of(tool).version, probe.of(tool).dialect);
    }
    return std::make_shared<const ToolSet>(std::move(set));
}

ToolChoice explicit_choice(const ToolSet& set, const ToolNeeds& needs,
                           const EngineOptions& options) {
    ToolChoice choice;
    choice.probe = probe_tool_set(set, options);
    if (const QString why = unfit_for(choice.probe, needs); !why.isEmpty()) {
        choice.problem = QStringLiteral("The device tools %1 cannot serve %2: %3.")
                             .arg(described(set), needs.purpose, why);
        return choice;
    }
    choice.set = speaking(set, choice.probe);
    return choice;
}

// An installed Skarvel also says where its own tools should have been.
QString nothing_found() {
    return QStringLiteral("No device tools were found%1. %2")
        .arg(FROZEN() ? QStringLiteral(" (the tools installed with Skarvel are missing from %1)")
                            .arg(QDir::toNativeSeparators(BUNDLED_TOOL_DIR()))
                      : QString(),
             no_tools_advice());
}

bool debian_like() {
    QFile file(QStringLiteral("/etc/os-release"));
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if ((line.startsWith(QLatin1String("ID=")) || line.startsWith(QLatin1String("ID_LIKE="))) &&
            (line.contains(QLatin1String("debian")) || line.contains(QLatin1String("ubuntu")))) {
            return true;
        }
    }
    return false;
}

}  // namespace

QString unfit_for(const ToolProbe& probe, const ToolNeeds& needs) {
    for (const Tool tool : needs.tools) {
        const ToolAnswer& answer = probe.of(tool);
        if (!answer.problem.isEmpty()) {
            return answer.problem;
        }
        if (answer.dialect == 4 && version_below(answer.version, 4, 5)) {
            return QStringLiteral("%1 %2 is older than 4.5, the oldest version Skarvel speaks "
                                  "(pipx install esptool gives a current one)")
                .arg(tool_name(tool), answer.version);
        }
    }
    if (needs.chip.isEmpty() || needs.chip == QLatin1String("auto")) {
        return {};
    }
    for (const auto& [tool, chips] : {std::pair{Tool::Esptool, &probe.chips},
                                      std::pair{Tool::Espefuse, &probe.efuse_chips}}) {
        if (needs.tools.contains(tool) && !chips->contains(needs.chip)) {
            return QStringLiteral("%1 %2 does not know the %3 (it knows %4)")
                .arg(tool_name(tool), probe.of(tool).version, needs.chip,
                     chips->isEmpty() ? QStringLiteral("no chip") : chips->join(QStringLiteral(", ")));
        }
    }
    return {};
}

ToolChoice choose_tools(const ToolChoices& choices, const ToolNeeds& needs,
                        const EngineOptions& options) {
    if (!choices.chosen.isEmpty()) {
        QString problem;
        const std::optional<ToolSet> set = tool_set_at(choices.chosen, &problem);
        if (!set) {
            ToolChoice choice;
            choice.problem = QStringLiteral("The device tools chosen in Settings or with --tools "
                                            "cannot be used: %1.")
                                 .arg(problem);
            return choice;
        }
        return explicit_choice(*set, needs, options);
    }
    if (!choices.esptool_dir.isEmpty() || !choices.espefuse_dir.isEmpty()) {
        // A folder that is gone, or lacks a tool it is named for, never
        // falls back on other tools.
        const std::pair<QString, QStringList> folders[] = {
            {choices.esptool_dir, {QStringLiteral("esptool"), QStringLiteral("espsecure")}},
            {choices.espefuse_dir, {QStringLiteral("espefuse")}}};
        for (const auto& [folder, tools] : folders) {
            if (folder.isEmpty()) {
                continue;
            }
            ToolChoice choice;
            const QString where = QDir::toNativeSeparators(folder);
            if (!QFileInfo::exists(folder)) {
                choice.problem = QStringLiteral("the tool folder %1 does not exist").arg(where);
                return choice;
            }
            if (const QStringList missing = tools_missing_from(custom_dir(folder), tools);
                !missing.isEmpty()) {
                choice.problem = QStringLiteral("the tool folder %1 does not hold %2")
                                     .arg(where, missing.join(QStringLiteral(" or ")));
                return choice;
            }
        }
        return explicit_choice(skarvel_tool_set(choices.esptool_dir, choices.espefuse_dir), needs,
                               options);
    }
    ToolChoice best;
    int best_class = 3;
    QStringList reasons;
    for (const ToolSet& set : find_tool_sets()) {
        const ToolProbe probe = probe_tool_set(set, options);
        if (const QString why = unfit_for(probe, needs); !why.isEmpty()) {
            reasons << QStringLiteral("%1: %2").arg(described(set), why);
            continue;
        }
        if (const int rank = version_class(probe, needs.tools); rank < best_class) {
            best.set = speaking(set, probe);
            best.probe = probe;
            best_class = rank;
        }
        if (best_class == 0) {
            break;  // nothing later in the order of trust can rank higher
        }
    }
    if (!best.set) {
        best.problem = reasons.isEmpty()
                           ? nothing_found()
                           : QStringLiteral("None of the device tools found can serve %1: %2. %3")
                                 .arg(needs.purpose, reasons.join(QStringLiteral("; ")),
                                      no_tools_advice());
    }
    return best;
}

QList<ToolCandidate> list_tool_sets(const ToolChoices& choices, const EngineOptions& options) {
    QList<ToolCandidate> listed;
    for (const ToolSet& set : find_tool_sets(choices)) {
        listed << ToolCandidate{set, probe_tool_set(set, options)};
    }
    return listed;
}

QString versions_text(const ToolProbe& probe, const QList<Tool>& tools) {
    QStringList versions;
    for (const Tool tool : tools) {
        const QString version = probe.of(tool).version;
        versions << QStringLiteral("%1 %2").arg(tool_name(tool),
                                                version.isEmpty() ? QStringLiteral("?") : version);
    }
    return versions.join(QStringLiteral(", "));
}

QString tools_line(const ToolSet& set, const ToolProbe& probe, const QList<Tool>& tools) {
    return QStringLiteral("Device tools: %1 from %2").arg(versions_text(probe, tools),
                                                         described(set));
}

ToolNeeds every_operation() {
    return ToolNeeds{{Tool::Esptool, Tool::Espefuse, Tool::Espsecure}, {},
                     QStringLiteral("every operation")};
}

QString no_tools_advice() {
    QString install;
#ifdef Q_OS_WIN
    install = QStringLiteral("py -m pip install esptool");
#else
    install = debian_like() ? QStringLiteral("sudo apt install pipx, then pipx install esptool")
                            : QStringLiteral("pipx install esptool");
#endif
    return QStringLiteral("Install Espressif's tools with: %1. The tools of ESP-IDF, PlatformIO "
                          "and the Arduino IDE are found by themselves; another set can be "
                          "chosen under Settings, or with --tools on the command line.")
        .arg(install);
}

}  // namespace skarvel
