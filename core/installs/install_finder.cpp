#include "core/installs/install_finder.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "core/tools/launch_config.h"
#include "core/tools/tool_commands.h"
#include "core/tools/tool_packages.h"

namespace skarvel {

namespace {

QString env_or(const char* name, const QString& fallback) {
    const QString value = qEnvironmentVariable(name).trimmed();
    return value.isEmpty() ? fallback : value;
}

QString home(const QString& relative) {
    return QDir::home().filePath(relative);
}

#ifdef Q_OS_WIN
constexpr const char* VENV_PYTHON = "Scripts/python.exe";
#else
constexpr const char* VENV_PYTHON = "bin/python";
#endif

// The esptool package a virtual environment holds, or empty: an
// interpreter without it is never a tool set.
QString venv_esptool(const QString& venv) {
    QStringList site_dirs{QDir(venv).filePath(QStringLiteral("Lib/site-packages"))};
    for (const char* lib : {"lib", "lib64"}) {
        const QDir dir(QDir(venv).filePath(QLatin1String(lib)));
        for (const QString& python :
             dir.entryList({QStringLiteral("python3*")}, QDir::Dirs | QDir::NoDotAndDotDot)) {
            site_dirs << dir.filePath(python + QStringLiteral("/site-packages"));
        }
    }
    for (const QString& site : site_dirs) {
        const QString init = QDir(site).filePath(QStringLiteral("esptool/__init__.py"));
        if (QFileInfo::exists(init)) {
            return init;
        }
    }
    return {};
}

std::optional<ToolSet> venv_set(InstallKind kind, const QString& venv, const QString& label) {
    const QString python = QDir(venv).filePath(QLatin1String(VENV_PYTHON));
    const QString esptool = venv_esptool(venv);
    if (!QFileInfo(python).isExecutable() || esptool.isEmpty()) {
        return std::nullopt;
    }
    ToolSet set;
    set.kind = kind;
    set.form = ToolForm::Interpreter;
    set.interpreter = {python};
    set.label = label.isEmpty() ? install_kind_name(kind) : label;
    set.place = QDir::cleanPath(venv);
    set.marks = QStringList{python} +
                package_marks(QDir::cleanPath(QFileInfo(esptool).absolutePath() + "/.."));
    return set;
}

bool holds_packages(const QString& folder) {
    return tools_missing_from(folder, {QStringLiteral("esptool")}).isEmpty();
}

std::optional<ToolSet> packages_set(InstallKind kind, const QString& folder,
                                    const QString& python, const QString& label) {
    if (!holds_packages(folder)) {
        return std::nullopt;
    }
    ToolSet set;
    set.kind = kind;
    set.form = ToolForm::Packages;
    set.packages = QDir::cleanPath(folder);
    if (!python.isEmpty()) {
        if (!QFileInfo(python).isExecutable()) {
            return std::nullopt;
        }
        set.interpreter = {python};
        set.marks << python;
    }
    set.label = label.isEmpty() ? install_kind_name(kind) : label;
    set.place = set.packages;
    set.marks << package_marks(folder);
    return set;
}

// A tool's program in `folder`: its own name (a standalone release, 5.x
// pip scripts), else the .py name 4.x pip installs.
QString program_in(const QString& folder, Tool tool) {
    const QString name = tool_name(tool);
#ifdef Q_OS_WIN
    const QStringList names{name + QStringLiteral(".exe"), name + QStringLiteral(".py.exe")};
#else
    const QStringList names{name, name + QStringLiteral(".py")};
#endif
    for (const QString& candidate : names) {
        const QFileInfo info(QDir(folder).filePath(candidate));
        if (info.isFile() && info.isExecutable()) {
            return info.absoluteFilePath();
        }
    }
    return {};
}

std::optional<ToolSet> executables_set(InstallKind kind, const QString& folder,
                                       const QString& label) {
    ToolSet set;
    set.kind = kind;
    set.form = ToolForm::Executables;
    for (const Tool tool : ALL_TOOLS) {
        QString program = program_in(folder, tool);
        if (program.isEmpty() && kind == InstallKind::Path) {
            // On PATH the three may lie in different folders.
            for (const QString& name : {tool_name(tool), tool_name(tool) + QStringLiteral(".py")}) {
                if (program.isEmpty()) {
                    program = QStandardPaths::findExecutable(name);
                }
            }
        }
        set.programs[std::size_t(tool)] = program;
        if (!program.isEmpty()) {
            set.marks << program;
        }
    }
    if (set.programs[std::size_t(Tool::Esptool)].isEmpty()) {
        return std::nullopt;
    }
    set.label = label.isEmpty() ? install_kind_name(kind) : label;
    set.place = QDir::cleanPath(folder);
    return set;
}

// Version folders newest first ("5.1.0" before "4.9.dev3").
QStringList newest_first(QStringList names) {
    QCollator collator;
    collator.setNumericMode(true);
    std::sort(names.begin(), names.end(),
              [&](const QString& a, const QString& b) { return collator.compare(a, b) > 0; });
    return names;
}

QStringList subfolders(const QString& folder, const QString& pattern = QStringLiteral("*")) {
    return QDir(folder).entryList({pattern}, QDir::Dirs | QDir::NoDotAndDotDot);
}

void add(QList<ToolSet>& sets, std::optional<ToolSet> set) {
    if (!set) {
        return;
    }
    for (const ToolSet& known : sets) {
        if (known.identity() == set->identity()) {
            return;
        }
    }
    sets << *set;
}

void find_idf(QList<ToolSet>& sets) {
    if (const QString env = qEnvironmentVariable("IDF_PYTHON_ENV_PATH"); !env.isEmpty()) {
        add(sets, venv_set(InstallKind::EspIdf, env, {}));
        return;
    }
    const QString tools = env_or("IDF_TOOLS_PATH", home(QStringLiteral(".espressif")));
    const QString envs = QDir(tools).filePath(QStringLiteral("python_env"));
    // idf5.4_py3.11_env: ESP-IDF 5.4 with Python 3.11.
    for (const QString& name : newest_first(subfolders(envs, QStringLiteral("idf*_env")))) {
        const QString version = name.mid(3).section(QLatin1Char('_'), 0, 0);
        add(sets, venv_set(InstallKind::EspIdf, QDir(envs).filePath(name),
                           QStringLiteral("ESP-IDF %1").arg(version)));
    }
}

void find_platformio(QList<ToolSet>& sets) {
    const QString core = env_or("PLATFORMIO_CORE_DIR", home(QStringLiteral(".platformio")));
    const QString penv = QDir(core).filePath(QStringLiteral("penv"));
    const QString python = QDir(penv).filePath(QLatin1String(VENV_PYTHON));
    // The official platform: a package folder the penv's interpreter runs.
    add(sets, packages_set(InstallKind::PlatformIO,
                           QDir(core).filePath(QStringLiteral("packages/tool-esptoolpy")), python,
                           QStringLiteral("PlatformIO tool-esptoolpy")));
    // Its community fork installs the tools into the penv itself.
    add(sets, venv_set(InstallKind::PlatformIO, penv, QStringLiteral("PlatformIO penv")));
}

QStringList arduino_roots() {
#if defined(Q_OS_WIN)
    return {QDir(qEnvironmentVariable("LOCALAPPDATA")).filePath(QStringLiteral("Arduino15"))};
#elif defined(Q_OS_MACOS)
    return {home(QStringLiteral("Library/Arduino15"))};
#else
    return {home(QStringLiteral(".arduino15"))};
#endif
}

void find_arduino(QList<ToolSet>& sets) {
    for (const QString& root : arduino_roots()) {
        const QString tools = QDir(root).filePath(QStringLiteral("packages/esp32/tools/esptool_py"));
        for (const QString& version : newest_first(subfolders(tools))) {
            const QString folder = QDir(tools).filePath(version);
            const QString label = QStringLiteral("Arduino ESP32 core, esptool_py %1").arg(version);
            if (!program_in(folder, Tool::Esptool).isEmpty() && !holds_packages(folder)) {
                add(sets, executables_set(InstallKind::Arduino, folder, label));
            } else {
                add(sets, packages_set(InstallKind::Arduino, folder, {}, label));
            }
        }
    }
}

QString pipx_home() {
    if (const QString env = qEnvironmentVariable("PIPX_HOME"); !env.isEmpty()) {
        return env;
    }
#if defined(Q_OS_WIN)
    return home(QStringLiteral("pipx"));
#else
    // Debian 12's pipx (1.1.0) and macOS keep ~/.local/pipx where it exists.
    const QString older = home(QStringLiteral(".local/pipx"));
    return QFileInfo::exists(older) ? older : home(QStringLiteral(".local/share/pipx"));
#endif
}

QString uv_tools() {
    if (const QString env = qEnvironmentVariable("UV_TOOL_DIR"); !env.isEmpty()) {
        return env;
    }
    return QDir(env_or("XDG_DATA_HOME", home(QStringLiteral(".local/share"))))
        .filePath(QStringLiteral("uv/tools"));
}

// A program on PATH that is a link into a set already listed (pipx's and
// uv's links in ~/.local/bin) is that set, not another.
bool inside_listed(const QList<ToolSet>& sets, const QString& program) {
    const QString target = QFileInfo(program).canonicalFilePath();
    for (const ToolSet& set : sets) {
        const QString place = QFileInfo(set.place).canonicalFilePath();
        if (!place.isEmpty() && target.startsWith(place + QLatin1Char('/'))) {
            return true;
        }
    }
    return false;
}

// Each folder on PATH that holds esptool, in PATH's order.
void find_on_path(QList<ToolSet>& sets) {
    const QStringList folders =
        qEnvironmentVariable("PATH").split(QDir::listSeparator(), Qt::SkipEmptyParts);
    for (const QString& folder : folders) {
        const QString program = program_in(folder, Tool::Esptool);
        if (program.isEmpty() || inside_listed(sets, program)) {
            continue;
        }
        add(sets, executables_set(InstallKind::Path, folder, {}));
    }
}

// SKARVEL_PYTHON, the bundle and the installs, in the order of trust.
QList<ToolSet> found_installs() {
    QList<ToolSet> sets;
    if (!FROZEN() && !qEnvironmentVariableIsEmpty("SKARVEL_PYTHON")) {
        add(sets, skarvel_tool_set({}, {}));
    }
    // The bundle, where it holds the tools: hosted by the installed
    // executable, or run by Skarvel's interpreter in a build tree.
    if (holds_packages(BUNDLED_TOOL_DIR())) {
        ToolSet bundle = skarvel_tool_set({}, {});
        bundle.kind = InstallKind::Bundle;
        bundle.label = install_kind_name(InstallKind::Bundle);
        bundle.place = BUNDLED_TOOL_DIR();
        bundle.inherit_python_path = false;
        bundle.marks = {QDir(BUNDLED_TOOL_DIR()).filePath(QStringLiteral("esptool/__init__.py"))};
        add(sets, bundle);
    }
    if (const QString venv = qEnvironmentVariable("VIRTUAL_ENV"); !venv.isEmpty()) {
        add(sets, venv_set(InstallKind::Venv, venv, {}));
    }
    add(sets, venv_set(InstallKind::Pipx, QDir(pipx_home()).filePath(QStringLiteral("venvs/esptool")),
                       {}));
    add(sets, venv_set(InstallKind::Uv, QDir(uv_tools()).filePath(QStringLiteral("esptool")), {}));
    find_idf(sets);
    find_platformio(sets);
    find_arduino(sets);
    find_on_path(sets);
    return sets;
}

}  // namespace

std::optional<ToolSet> tool_set_at(const QString& path, QString* problem) {
    const QFileInfo info(QDir::current().absoluteFilePath(path));
    const QString where = QDir::toNativeSeparators(info.absoluteFilePath());
    std::optional<ToolSet> set;
    if (!info.exists()) {
        *problem = QStringLiteral("%1 does not exist").arg(where);
        return std::nullopt;
    }
    const bool names_a_tool = [&] {
        for (const Tool tool : ALL_TOOLS) {
            if (info.fileName() == program_in(info.absolutePath(), tool).section('/', -1)) {
                return true;
            }
        }
        return false;
    }();
    if (info.isFile() && names_a_tool) {
        // One of the programs: the set is their folder.
        set = executables_set(InstallKind::Chosen, info.absolutePath(), {});
    } else if (info.isFile() && info.isExecutable()) {
        // An interpreter: its environment must hold the tools, which only
        // the probe can tell. Within a virtual environment, a change to its
        // packages means probing again.
        set = ToolSet{};
        set->form = ToolForm::Interpreter;
        set->interpreter = {info.absoluteFilePath()};
        set->place = where;
        set->marks = {info.absoluteFilePath()};
        const QString venv = QFileInfo(info.absolutePath()).absolutePath();
        if (const QString esptool = venv_esptool(venv); !esptool.isEmpty()) {
            set->marks << package_marks(QDir::cleanPath(QFileInfo(esptool).absolutePath() + "/.."));
        }
    } else if (info.isDir()) {
        const QString folder = info.absoluteFilePath();
        set = venv_set(InstallKind::Chosen, folder, {});
        if (!set) {
            // <core>/packages/tool-esptoolpy: the core's penv runs it.
            const QString penv = QDir(folder).filePath(QStringLiteral("../../penv/") +
                                                       QLatin1String(VENV_PYTHON));
            set = packages_set(InstallKind::Chosen, folder,
                               info.fileName() == QLatin1String("tool-esptoolpy") &&
                                       QFileInfo(penv).isExecutable()
                                   ? QDir::cleanPath(penv)
                                   : QString(),
                               {});
        }
        if (!set) {
            set = executables_set(InstallKind::Chosen, folder, {});
        }
    }
    if (!set) {
        *problem = QStringLiteral("%1 holds no device tools: neither a Python environment with "
                                  "esptool, nor a folder of the tools' packages, nor the tools' "
                                  "programs")
                       .arg(where);
        return std::nullopt;
    }
    set->kind = InstallKind::Chosen;
    set->label = install_kind_name(InstallKind::Chosen);
    // A set that is also found is named as found ("pipx").
    for (const ToolSet& found : found_installs()) {
        if (found.identity() == set->identity()) {
            set->label = found.label;
        }
    }
    return set;
}

QString choice_path(const ToolSet& set) {
    // Those two are named by a variable and the tool folders of Settings.
    if (set.kind == InstallKind::SkarvelPython || set.kind == InstallKind::Pinned) {
        return {};
    }
    switch (set.form) {
        case ToolForm::Interpreter:
            return set.interpreter.value(0);
        case ToolForm::Packages:
            return set.packages.isEmpty() ? set.place : set.packages;
        case ToolForm::Executables:
            return set.place;
    }
    return {};
}

QList<ToolSet> find_tool_sets(const ToolChoices& choices) {
    QList<ToolSet> sets;
    if (!choices.chosen.isEmpty()) {
        QString problem;
        add(sets, tool_set_at(choices.chosen, &problem));
    }
    if (!choices.esptool_dir.isEmpty() || !choices.espefuse_dir.isEmpty()) {
        add(sets, skarvel_tool_set(choices.esptool_dir, choices.espefuse_dir));
    }
    for (const ToolSet& set : found_installs()) {
        add(sets, set);
    }
    return sets;
}

}  // namespace skarvel
