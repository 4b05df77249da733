// What finding and probing the device tools cost. A home laid out as a
// busy developer's: pipx, uv, three ESP-IDF environments, PlatformIO's
// package folder and penv, four Arduino core versions and a standalone
// release on PATH, each the simulator at a version of its own. Looking
// (the file system only, as at every start) is timed over many rounds;
// probing one set (five tool runs side by side) cold, from memory and from
// the cache file of an earlier process.
//
//   tool_sets [rounds]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/installs/install_finder.h"
#include "core/installs/install_probe.h"
#include "tests/support/sim_installs.h"

namespace {

using namespace skarvel;

testing::SimTools at(const char* version) {
    testing::SimTools tools;
    tools.version = QString::fromLatin1(version);
    return tools;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

template <typename F>
double median_ms(int rounds, F&& body) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer clock;
        clock.start();
        body();
        times.push_back(clock.nsecsElapsed() / 1e6);
    }
    return median(times);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    QTemporaryDir root;
    const QString home = root.filePath("home");
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CACHE_HOME", root.filePath("cache").toUtf8());
    for (const char* variable : {"SKARVEL_PYTHON", "VIRTUAL_ENV", "PIPX_HOME", "UV_TOOL_DIR",
                                 "XDG_DATA_HOME", "IDF_TOOLS_PATH", "IDF_PYTHON_ENV_PATH",
                                 "PLATFORMIO_CORE_DIR"}) {
        qunsetenv(variable);
    }
    const QString h = home + "/";
    testing::make_sim_venv(h + ".local/share/pipx/venvs/esptool", at("5.3.1"));
    testing::make_sim_venv(h + ".local/share/uv/tools/esptool", at("5.1.0"));
    for (const char* idf : {"idf5.3_py3.11_env", "idf5.4_py3.11_env", "idf6.0_py3.11_env"}) {
        testing::make_sim_venv(h + ".espressif/python_env/" + idf, at("4.8.1"));
    }
    testing::make_sim_venv(h + ".platformio/penv", std::nullopt);
    testing::write_sim_packages(h + ".platformio/packages/tool-esptoolpy", at("4.5.1"));
    for (const char* core : {"4.9.dev3", "5.0.0", "5.1.0", "5.0.dev1"}) {
        testing::write_sim_executables(h + ".arduino15/packages/esp32/tools/esptool_py/" + core,
                                       at("5.1.0"));
    }
    const QString standalone = root.filePath("esptool-linux-amd64");
    testing::write_sim_executables(standalone, at("5.3.1"));
    qputenv("PATH", (standalone + ":/usr/bin:/bin").toUtf8());

    qsizetype found = 0;
    const double look = median_ms(rounds, [&] { found = find_tool_sets().size(); });
    const QList<ToolSet> sets = find_tool_sets();
    const EngineOptions options;
    const int probes = std::max(3, rounds / 20);
    const double cold = median_ms(probes, [&] {
        forget_tool_probes();
        probe_tool_set(sets.first(), options);
    });
    const double remembered = median_ms(rounds, [&] { probe_tool_set(sets.first(), options); });
    const double cached = median_ms(rounds, [&] {
        forget_tool_probes(true);
        probe_tool_set(sets.first(), options);
    });
    std::printf("tool sets: %lld found; looking %.2f ms (median of %d)\n",
                static_cast<long long>(found), look, rounds);
    std::printf("probing one set (%s): cold %.0f ms (median of %d), from memory %.3f ms, "
                "from the cache file %.2f ms\n",
                qPrintable(sets.first().label), cold, probes, remembered, cached);
    return 0;
}
