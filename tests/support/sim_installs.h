#pragma once

// Simulated installs of the device tools, laid out in a test's folders as
// ESP-IDF, PlatformIO, pipx, uv, the Arduino core and Espressif's
// standalone release lay theirs out. Each tool is the simulator, fixed at
// a version (and dialect) of its own, and imports it by itself: an install
// needs nothing from PYTHONPATH, as a real one does not. Free of the test
// framework, so that the benchmarks lay out the same installs; a layout
// that cannot be made ends the process.

#include <QString>
#include <optional>

namespace skarvel::testing {

struct SimTools {
    QString version = QStringLiteral("5.3.1");
    // 4 or 5 for espefuse and espsecure; 0: as the version says (a set
    // labelled 5.0.dev1 has version-4 ones).
    int old_dialect_helpers = 0;
    // A tool that cannot start: "espefuse" lacking a module it imports.
    QString lacks_module;
};

// The packages esptool/, espefuse/, espsecure/ (with esptool.py beside
// them, as PlatformIO and the Arduino core keep them) in `folder`.
QString write_sim_packages(const QString& folder, const SimTools& tools = {});

// A virtual environment made by Python itself (no pip; the system's
// packages visible, for `cryptography`), with the tools installed in its
// site-packages unless `tools` is none. Returns its interpreter.
QString make_sim_venv(const QString& folder, const std::optional<SimTools>& tools = SimTools{});

// One program per tool in `folder`, standing in for one-file executables;
// `how` "works", "crashes" (killed by a signal) or "garbage" (undecodable
// bytes, then success).
QString write_sim_executables(const QString& folder, const SimTools& tools = {},
                              const QString& how = QStringLiteral("works"));

}  // namespace skarvel::testing
