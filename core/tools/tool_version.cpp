#include "core/tools/tool_version.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QRegularExpression>

#include "core/tools/launch_config.h"
#include "core/tools/tool_run.h"

namespace skarvel {

namespace {

constexpr int VERSION_TIMEOUT_SECONDS = 60;

QMutex& cache_mutex() {
    static QMutex mutex;
    return mutex;
}

QHash<QString, ToolVersion>& cache() {
    static QHash<QString, ToolVersion> known;
    return known;
}

}  // namespace

std::optional<int> version_major(const QString& answer, QString* version) {
    static const QRegularExpression pattern(
        QStringLiteral("(?:^|\\s|v)(\\d+)\\.(\\d+)(?:\\.(\\d+))?"),
        QRegularExpression::MultilineOption);
    // The last version in the answer: `esptool version` prints its banner,
    // then the bare version.
    QRegularExpressionMatchIterator it = pattern.globalMatch(answer);
    std::optional<QRegularExpressionMatch> last;
    while (it.hasNext()) {
        last = it.next();
    }
    if (!last) {
        return std::nullopt;
    }
    if (version != nullptr) {
        *version = last->captured(0).trimmed();
        if (version->startsWith(QLatin1Char('v'))) {
            version->remove(0, 1);
        }
    }
    return last->captured(1).toInt();
}

ToolVersion check_tool_version(const QString& folder, const EngineOptions& options) {
    const QString key =
        QStringLiteral("%1|%2|%3").arg(FROZEN() ? 1 : 0).arg(launch_config().executable, folder);
    {
        const QMutexLocker lock(&cache_mutex());
        if (const auto found = cache().constFind(key); found != cache().constEnd()) {
            return *found;
        }
    }
    ToolVersion result;
    if (!folder.isEmpty() && !QFileInfo(folder).exists()) {
        // Not remembered: the folder may appear later.
        result.problem = QStringLiteral("the tool folder %1 does not exist").arg(folder);
        return result;
    }
    EngineOptions quiet = options;
    quiet.log_fn = {};
    quiet.esptool_path = folder;
    ToolRun run{Tool::Esptool, {QStringLiteral("version")}, VERSION_TIMEOUT_SECONDS};
    run.log = false;
    const RunOutcome outcome = run_tool(run, quiet);
    const QString where = folder.isEmpty() ? QStringLiteral("the bundled tools")
                                           : QStringLiteral("the tools in %1").arg(folder);
    if (!outcome.success) {
        // Not remembered either: a tool that could not answer now may later.
        result.problem = QStringLiteral("esptool of %1 %2").arg(where, failure_text(outcome));
        return result;
    }
    if (const auto major = version_major(outcome.result->stdout_text, &result.version);
               !major) {
        result.problem = QStringLiteral("esptool of %1 answered no version").arg(where);
    } else if (*major < 5) {
        result.problem = QStringLiteral("esptool of %1 is version %2: Skarvel needs esptool 5 or "
                                        "later (pip install \"esptool>=5\")")
                             .arg(where, result.version);
    }
    const QMutexLocker lock(&cache_mutex());
    cache().insert(key, result);
    return result;
}

QStringList tools_missing_from(const QString& folder, const QStringList& tools) {
    QStringList missing;
    const QDir dir(folder);
    for (const QString& tool : tools) {
        const bool found = QFileInfo::exists(dir.filePath(tool + QStringLiteral("/__init__.py"))) ||
                           QFileInfo::exists(dir.filePath(tool + QStringLiteral("/__main__.py"))) ||
                           QFileInfo::exists(dir.filePath(tool + QStringLiteral(".py")));
        if (!found || folder.isEmpty()) {
            missing << tool;
        }
    }
    return missing;
}

}  // namespace skarvel
