#include "tests/support/sim_installs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <cstdio>

namespace skarvel::testing {

namespace {

QString simulator_dir() {
    return QStringLiteral(SKARVEL_DEVICESIM_DIR);
}

QString python() {
    return QStringLiteral(SKARVEL_TEST_PYTHON);
}

QByteArray utf8(const QString& text) {
    return text.toUtf8();
}

// A fixture that cannot be laid out ends the process: nothing after it
// would mean anything.
[[noreturn]] void fail(const QString& what) {
    std::fprintf(stderr, "cannot lay out a simulated install: %s\n", qPrintable(what));
    std::exit(1);
}

void write(const QString& path, const QByteArray& content, bool executable = false) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(content) != content.size()) {
        fail(path);
    }
    file.close();
    if (executable) {
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

// The package of one tool: the simulator's tool at the set's version.
QByteArray package_init(const QString& tool, const SimTools& tools) {
    QString text = QStringLiteral("\"\"\"A simulated %1 install (Skarvel's tests).\"\"\"\n"
                                  "import os\nimport sys\n")
                       .arg(tool);
    if (tool == tools.lacks_module) {
        text += QStringLiteral("raise ModuleNotFoundError(\"No module named 'reedsolo'\", "
                               "name=\"reedsolo\")\n");
    }
    text += QStringLiteral("os.environ[\"SKARVEL_SIM_TOOL_VERSION\"] = \"%1\"\n").arg(tools.version);
    if (tool != QLatin1String("esptool") && tools.old_dialect_helpers != 0) {
        text += QStringLiteral("os.environ[\"SKARVEL_SIM_DIALECT\"] = \"%1\"\n")
                    .arg(tools.old_dialect_helpers);
    } else {
        text += QStringLiteral("os.environ.pop(\"SKARVEL_SIM_DIALECT\", None)\n");
    }
    text += QStringLiteral("sys.path.insert(0, %1)\nfrom devicesim.%2_main import _main  # noqa\n")
                .arg(QStringLiteral("\"%1\"").arg(simulator_dir()), tool);
    return utf8(text);
}

}  // namespace

QString write_sim_packages(const QString& folder, const SimTools& tools) {
    for (const char* name : {"esptool", "espefuse", "espsecure"}) {
        const QString tool = QLatin1String(name);
        write(QDir(folder).filePath(tool + QStringLiteral("/__init__.py")), package_init(tool, tools));
        write(QDir(folder).filePath(tool + QStringLiteral("/__main__.py")),
              utf8(QStringLiteral("import sys\nfrom %1 import _main\nsys.exit(_main())\n").arg(tool)));
        write(QDir(folder).filePath(tool + QStringLiteral(".py")),
              utf8(QStringLiteral("import sys\nfrom %1 import _main\nsys.exit(_main())\n").arg(tool)));
    }
    return folder;
}

QString make_sim_venv(const QString& folder, const std::optional<SimTools>& tools) {
    QProcess process;
    process.start(python(), {"-m", "venv", "--without-pip", "--system-site-packages", folder});
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        fail(QStringLiteral("python -m venv %1: %2")
                 .arg(folder, QString::fromUtf8(process.readAllStandardError())));
    }
    const QDir lib(QDir(folder).filePath(QStringLiteral("lib")));
    const QStringList pythons = lib.entryList({QStringLiteral("python3*")}, QDir::Dirs);
    if (pythons.isEmpty()) {
        fail(QStringLiteral("%1 has no lib/python3*").arg(folder));
    }
    if (tools) {
        write_sim_packages(lib.filePath(pythons.first() + QStringLiteral("/site-packages")), *tools);
    }
    return QDir(folder).filePath(QStringLiteral("bin/python"));
}

QString write_sim_executables(const QString& folder, const SimTools& tools, const QString& how) {
    // A one-file release carries its packages inside; these keep theirs in
    // a folder beside them.
    const QString inside = write_sim_packages(QDir(folder).filePath(QStringLiteral("_internal")),
                                              tools);
    for (const char* name : {"esptool", "espefuse", "espsecure"}) {
        const QString tool = QLatin1String(name);
        QString script;
        if (how == QLatin1String("crashes")) {
            script = QStringLiteral("#!/bin/sh\nkill -SEGV $$\n");
        } else if (how == QLatin1String("garbage")) {
            script = QStringLiteral("#!/bin/sh\nprintf '\\377\\376\\375 \\n'\nexit 0\n");
        } else {
            script = QStringLiteral("#!%1\nimport sys\nsys.path.insert(0, \"%2\")\n"
                                    "from %3 import _main\nsys.exit(_main())\n")
                         .arg(python(), inside, tool);
        }
        write(QDir(folder).filePath(tool), utf8(script), true);
    }
    return folder;
}

}  // namespace skarvel::testing
