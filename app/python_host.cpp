// This file must not include any Qt header: Qt defines `slots` as a macro,
// which breaks <Python.h>.
#define PY_SSIZE_T_CLEAN
#include "app/python_host.h"

#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace skarvel {

namespace {

// Runs as the interpreter's command. The tool folders (a custom one named
// by SKARVEL_TOOL_DIR, then the bundled one unless SKARVEL_TOOL_DIR_ONLY
// is 1) lead sys.path and are listed in
// sys._skarvel_tool_dirs. The tool must come from one of them: falling back
// to a copy installed elsewhere on the system could run a release whose
// command line differs from the one Skarvel speaks. Its dependencies may
// come from the system.
constexpr const wchar_t* BOOTSTRAP =
    LR"PY(
import sys

def _skarvel_host_tool():
    import importlib
    import importlib.machinery
    name = sys.argv[0]
    tool_dirs = sys._skarvel_tool_dirs
    tool_dir = " or ".join(tool_dirs)

    def fail(text):
        sys.stderr.write("skarvel: " + " ".join(text.split()) + "\n")
        return 2

    try:
        spec = importlib.machinery.PathFinder.find_spec(name, tool_dirs)
    except Exception as exc:
        return fail(f"{name} could not be looked up in {tool_dir}: {exc}")
    if spec is None:
        return fail(f"{name} is not bundled with this build (searched {tool_dir})")
    try:
        module = importlib.import_module(name)
    except Exception as exc:
        return fail(f"{name} could not be loaded from {tool_dir}: {exc}")
    entry = getattr(module, "_main", None)
    if not callable(entry):
        return fail(f"{name} in {tool_dir} has no _main() entry point")
    import os
    batch = os.environ.pop("SKARVEL_TOOL_BATCH", None)
    if batch is None:
        return entry()
    # Several command lines, one after the other in this one start, each
    # exit caught and marked on both streams (Skarvel's tool_batch_command).
    import json
    import traceback
    mark = os.environ.pop("SKARVEL_TOOL_BATCH_MARK", "")
    for index, argv in enumerate(json.loads(batch)):
        sys.argv = [name] + argv
        try:
            status = entry()
            status = status if isinstance(status, int) else 0 if status is None else 1
        except SystemExit as exc:
            status = exc.code if isinstance(exc.code, int) else 0 if exc.code is None else 1
        except BaseException:
            traceback.print_exc()
            status = 1
        for stream in (sys.stdout, sys.stderr):
            stream.write("\n%s %d %d\n" % (mark, index, status))
            stream.flush()
    return 0

sys.exit(_skarvel_host_tool())
)PY";

bool report(const PyStatus& status) {
    if (!PyStatus_Exception(status)) {
        return false;
    }
    std::fprintf(stderr, "skarvel: cannot start the embedded Python interpreter: %s%s%s\n",
                 status.func ? status.func : "", status.func ? ": " : "",
                 status.err_msg ? status.err_msg : "unknown error");
    return true;
}

}  // namespace

int run_hosted_tool(const std::vector<std::string>& argv, const std::filesystem::path& tool_dir) {
    PyPreConfig preconfig;
    PyPreConfig_InitIsolatedConfig(&preconfig);
    preconfig.utf8_mode = 1;
    if (report(Py_PreInitialize(&preconfig))) {
        return 2;
    }

    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    // Progress lines must reach the parent process as they are printed.
    config.buffered_stdio = 0;
    // The bundled directory is usually read-only and shared; never write caches into it.
    config.write_bytecode = 0;
    // Behave like the stand-alone tool on Ctrl+C and broken pipes.
    config.install_signal_handlers = 1;
    config.parse_argv = 0;

    std::vector<char*> raw;
    raw.reserve(argv.size());
    for (const auto& arg : argv) {
        raw.push_back(const_cast<char*>(arg.c_str()));
    }
    PyStatus status =
        PyConfig_SetBytesArgv(&config, static_cast<Py_ssize_t>(raw.size()), raw.data());
    if (!PyStatus_Exception(status)) {
        status = PyConfig_SetString(&config, &config.run_command, BOOTSTRAP);
    }
    if (!PyStatus_Exception(status)) {
        status = Py_InitializeFromConfig(&config);
    }
    PyConfig_Clear(&config);
    if (report(status)) {
        return 2;
    }

    std::vector<std::filesystem::path> dirs;
    if (const char* custom = std::getenv("SKARVEL_TOOL_DIR"); custom != nullptr && *custom) {
        dirs.emplace_back(custom);
    }
    // A set the user chose or Skarvel found runs its own tools alone.
    const char* only = std::getenv("SKARVEL_TOOL_DIR_ONLY");
    if (dirs.empty() || only == nullptr || std::string_view(only) != "1") {
        dirs.push_back(tool_dir);
    }
    PyObject* path = PySys_GetObject("path");  // borrowed
    PyObject* listed = PyList_New(0);
    bool ok = path != nullptr && listed != nullptr;
    for (auto it = dirs.rbegin(); ok && it != dirs.rend(); ++it) {
        const std::wstring dir = it->wstring();
        PyObject* entry =
            PyUnicode_FromWideChar(dir.c_str(), static_cast<Py_ssize_t>(dir.size()));
        ok = entry != nullptr && PyList_Insert(path, 0, entry) == 0 &&
             PyList_Insert(listed, 0, entry) == 0;
        Py_XDECREF(entry);
    }
    ok = ok && PySys_SetObject("_skarvel_tool_dirs", listed) == 0;
    Py_XDECREF(listed);
    if (!ok) {
        PyErr_Print();
        Py_FinalizeEx();
        std::fprintf(stderr, "skarvel: cannot put %s on the interpreter's path\n",
                     tool_dir.string().c_str());
        return 2;
    }

    // Runs the bootstrap, honours SystemExit exactly like `python -c`, prints
    // a traceback for an uncaught exception (status 1) and finalizes.
    return Py_RunMain();
}

}  // namespace skarvel
