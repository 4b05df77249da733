// How long find_boot_app0 takes in an Arduino package folder of realistic
// size: 200,000 files over several package versions and toolchains. The
// search runs on the window's thread, so it must not freeze the window.
//
//   boot_app0_search [data folder] [rounds]
//
// The tree is generated once into the data folder (default: a folder beside
// this program) and reused.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/firmware/firmware_set.h"

namespace {

constexpr int TOTAL_FILES = 200000;
const char* const VERSIONS[] = {"2.0.9", "2.0.14", "2.0.17", "3.0.0", "3.0.7"};

void touch(const QString& path) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
}

// packages/esp32/hardware/esp32/<version>/{cores,libraries,tools/partitions,...}
// and packages/esp32/tools/<toolchain>/<version>/... making up the rest.
int generate(const QString& root, bool with_boot_app0) {
    int files = 0;
    const QString package = root + "/Arduino15/packages/esp32";
    for (const char* version : VERSIONS) {
        const QString base = package + "/hardware/esp32/" + version;
        for (int lib = 0; lib < 60; ++lib) {
            const QString dir = QString("%1/libraries/Lib%2/src").arg(base).arg(lib);
            QDir().mkpath(dir);
            for (int f = 0; f < 40; ++f, ++files) {
                touch(QString("%1/file%2.cpp").arg(dir).arg(f));
            }
        }
        const QString cores = base + "/cores/esp32";
        QDir().mkpath(cores);
        for (int f = 0; f < 400; ++f, ++files) {
            touch(QString("%1/core%2.c").arg(cores).arg(f));
        }
        QDir().mkpath(base + "/tools/partitions");
        for (const char* name : {"default.csv", "huge_app.csv", "min_spiffs.csv"}) {
            touch(base + "/tools/partitions/" + name);
            ++files;
        }
        if (with_boot_app0) {
            touch(base + "/tools/partitions/boot_app0.bin");
            ++files;
        }
    }
    int chain = 0;
    while (files < TOTAL_FILES) {
        const QString dir = QString("%1/tools/toolchain%2/esp-13.2.0/lib/gcc/part%3")
                                .arg(package)
                                .arg(chain % 4)
                                .arg(chain);
        QDir().mkpath(dir);
        for (int f = 0; f < 500 && files < TOTAL_FILES; ++f, ++files) {
            touch(QString("%1/obj%2.o").arg(dir).arg(f));
        }
        ++chain;
    }
    touch(root + "/.complete");
    return files;
}

// The rule written out plainly: every match in the whole tree, ordered by
// path folder by folder, the first one taken.
QString reference_search() {
    namespace fs = std::filesystem;
    const fs::path root = skarvel::arduino_package_dir().toStdString();
    std::vector<fs::path> matches;
    std::error_code ec;
    for (fs::recursive_directory_iterator
             it(root, fs::directory_options::skip_permission_denied, ec),
         end;
         it != end; it.increment(ec)) {
        if (it->path().filename() == "boot_app0.bin") {
            matches.push_back(it->path());
        }
    }
    if (matches.empty()) {
        return {};
    }
    // std::filesystem::path compares component by component.
    return QDir::toNativeSeparators(
        QString::fromStdString(std::min_element(matches.begin(), matches.end())->string()));
}

template <typename Fn>
double median_seconds(Fn search, int rounds, QString* result) {
    std::vector<double> times;
    search();  // warm the file-system caches
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer clock;
        clock.start();
        *result = search();
        times.push_back(clock.nsecsElapsed() / 1e9);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString data = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                  : QCoreApplication::applicationDirPath() + "/boot_app0-data";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    for (const bool with : {true, false}) {
        const QString root = data + (with ? "/with" : "/without");
        if (!QFile::exists(root + "/.complete")) {
            QDir(root).removeRecursively();
            std::printf("generating %s ...\n", qPrintable(root));
            std::printf("  %d files\n", generate(root, with));
        }
        qputenv("LOCALAPPDATA", root.toUtf8());
        QString found, expected;
        const double seconds =
            median_seconds([] { return skarvel::find_boot_app0(); }, rounds, &found);
        const double plain = median_seconds(reference_search, rounds, &expected);
        std::printf(
            "%s\n  find_boot_app0: %.3f s   full walk and sort: %.3f s   (medians of %d, warm)\n"
            "  -> %s%s\n",
            with ? "boot_app0.bin in 5 versions" : "no boot_app0.bin anywhere", seconds, plain,
            rounds, found.isEmpty() ? "(none)" : qPrintable(QDir(root).relativeFilePath(found)),
            found == expected ? "" : "   MISMATCH with the full walk!");
    }
    return 0;
}
