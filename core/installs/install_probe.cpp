#include "core/installs/install_probe.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSaveFile>
#include <QStandardPaths>
#include <future>

#include "core/tools/launch_config.h"
#include "core/tools/tool_commands.h"
#include "core/tools/tool_run.h"

namespace skarvel {

namespace {

constexpr int PROBE_TIMEOUT_SECONDS = 30;

// What identifies the set's files as they are now: a changed interpreter,
// package or program makes the set one to probe again.
QString fingerprint(const ToolSet& set) {
    QStringList parts{set.identity()};
    // A set run by Skarvel's own interpreter is also what that interpreter
    // and its search path are.
    if (set.form == ToolForm::Packages && set.interpreter.isEmpty()) {
        parts << (FROZEN() ? launch_config().executable : python_command().join(QLatin1Char(' ')));
    }
    if (set.inherit_python_path) {
        parts << qEnvironmentVariable("PYTHONPATH");
    }
    for (const QString& mark : set.marks) {
        const QFileInfo info(mark);
        parts << (info.exists() ? QStringLiteral("%1:%2:%3")
                                      .arg(info.canonicalFilePath())
                                      .arg(info.size())
                                      .arg(info.lastModified().toMSecsSinceEpoch())
                                : mark + QStringLiteral(":-"));
    }
    return parts.join(QLatin1Char('\n'));
}

QString cache_path() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation))
        .filePath(QStringLiteral("skarvel/tool-probes.json"));
}

QMutex& cache_mutex() {
    static QMutex mutex;
    return mutex;
}

QHash<QString, ToolProbe>& memory() {
    static QHash<QString, ToolProbe> known;
    return known;
}

QJsonObject read_cache_file() {
    QFile file(cache_path());
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

std::optional<ToolProbe> from_json(const QJsonObject& entry) {
    const QJsonArray tools = entry.value(QStringLiteral("tools")).toArray();
    if (tools.size() != 3) {
        return std::nullopt;
    }
    ToolProbe probe;
    for (qsizetype i = 0; i < 3; ++i) {
        const QJsonObject tool = tools.at(i).toObject();
        probe.tools[std::size_t(i)].version = tool.value(QStringLiteral("version")).toString();
        probe.tools[std::size_t(i)].dialect = tool.value(QStringLiteral("dialect")).toInt();
    }
    for (const QJsonValue& chip : entry.value(QStringLiteral("chips")).toArray()) {
        probe.chips << chip.toString();
    }
    for (const QJsonValue& chip : entry.value(QStringLiteral("efuse_chips")).toArray()) {
        probe.efuse_chips << chip.toString();
    }
    return probe.answered() ? std::optional<ToolProbe>(probe) : std::nullopt;
}

QJsonObject to_json(const ToolProbe& probe) {
    QJsonArray tools;
    for (const ToolAnswer& answer : probe.tools) {
        tools.append(QJsonObject{{QStringLiteral("version"), answer.version},
                                 {QStringLiteral("dialect"), answer.dialect}});
    }
    return {{QStringLiteral("tools"), tools},
            {QStringLiteral("chips"), QJsonArray::fromStringList(probe.chips)},
            {QStringLiteral("efuse_chips"), QJsonArray::fromStringList(probe.efuse_chips)}};
}

// Kept for the next process too; a cache that cannot be written only
// means the next start probes again.
void remember(const QString& key, const ToolProbe& probe) {
    QJsonObject cache = read_cache_file();
    cache.insert(key, to_json(probe));
    QDir().mkpath(QFileInfo(cache_path()).absolutePath());
    QSaveFile file(cache_path());
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(cache).toJson(QJsonDocument::Compact));
        file.commit();
    }
}

RunOutcome probe_run(const ToolSet& set, Tool tool, const QStringList& args,
                     const EngineOptions& options) {
    EngineOptions quiet = options;
    quiet.log_fn = {};
    quiet.tools = std::make_shared<const ToolSet>(set);
    ToolRun run{tool, args, PROBE_TIMEOUT_SECONDS};
    run.log = false;
    return run_tool(run, quiet);
}

ToolAnswer answer_of(const ToolSet& set, Tool tool, const RunOutcome& outcome) {
    if (set.form == ToolForm::Executables && set.programs[std::size_t(tool)].isEmpty()) {
        return {{}, 0, QStringLiteral("%1 is not in %2").arg(tool_name(tool), set.place)};
    }
    if (!outcome.success) {
        return {{}, 0, QStringLiteral("%1 cannot start: it %2").arg(tool_name(tool), failure_text(outcome))};
    }
    return read_tool_help(tool, output_of(outcome));
}

}  // namespace

bool ToolProbe::answered() const {
    for (const ToolAnswer& answer : tools) {
        if (!answer.problem.isEmpty() || answer.version.isEmpty()) {
            return false;
        }
    }
    return true;
}

ToolProbe probe_tool_set(const ToolSet& set, const EngineOptions& options) {
    const QString key = fingerprint(set);
    {
        const QMutexLocker lock(&cache_mutex());
        if (const auto found = memory().constFind(key); found != memory().constEnd()) {
            return *found;
        }
        if (const auto stored = from_json(read_cache_file().value(key).toObject())) {
            memory().insert(key, *stored);
            return *stored;
        }
    }
    const auto run = [&](Tool tool, QStringList args) {
        return std::async(std::launch::async, [&set, &options, tool, args] {
            return probe_run(set, tool, args, options);
        });
    };
    const QString help = QStringLiteral("-h");
    auto esptool = run(Tool::Esptool, {help});
    auto espefuse = run(Tool::Espefuse, {help});
    auto espsecure = run(Tool::Espsecure, {help});
    // A --chip no tool knows: the error lists the ones it does.
    auto esptool_chips = run(Tool::Esptool, {QStringLiteral("--chip"), QStringLiteral("none"),
                                             QStringLiteral("version")});
    auto espefuse_chips = run(Tool::Espefuse, {QStringLiteral("--chip"), QStringLiteral("none"),
                                               QStringLiteral("summary")});
    ToolProbe probe;
    probe.tools[std::size_t(Tool::Esptool)] = answer_of(set, Tool::Esptool, esptool.get());
    probe.tools[std::size_t(Tool::Espefuse)] = answer_of(set, Tool::Espefuse, espefuse.get());
    probe.tools[std::size_t(Tool::Espsecure)] = answer_of(set, Tool::Espsecure, espsecure.get());
    probe.chips = read_chip_choices(output_of(esptool_chips.get()));
    probe.efuse_chips = read_chip_choices(output_of(espefuse_chips.get()));
    // Only a whole answer is remembered: a tool that could not start may
    // once a missing module is installed, which changes none of the set's
    // marks, and a chip list that did not come may come next time.
    if (probe.answered() && !probe.chips.isEmpty() && !probe.efuse_chips.isEmpty()) {
        const QMutexLocker lock(&cache_mutex());
        memory().insert(key, probe);
        remember(key, probe);
    }
    return probe;
}

void forget_tool_probes(bool keep_cache_file) {
    const QMutexLocker lock(&cache_mutex());
    memory().clear();
    if (!keep_cache_file) {
        QFile::remove(cache_path());
    }
}

}  // namespace skarvel
