// What each board costs on its serial link: the full process (a key per
// board, the sample firmware, no boot watch) on a simulated board of every
// chip, then an update with the copies it made (Flash Encrypted), each
// with the connection kept across runs and with every run connecting
// anew (SKARVEL_CONNECT_EACH_RUN=1), beside the link's limit: the same
// work done by the fewest tool runs the reset rules allow (one connect, the
// state read, the burns through the stub, a reset, the write, a reset and
// the state read at the end). The seconds are the simulator's price of each
// run (its README), added up, not waited for: the figures do not depend on
// the machine. A second table gives each operation on its own, run one
// after the other on one ESP32-S3 as a board is taken through them.
//
//   link_cost [baud]

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>

#include "child_process.h"

namespace {

using bench::simulator;

struct Cost {
    int runs = 0;
    int resets = 0;
    double seconds = 0;
};

Cost cost_of(const QProcessEnvironment& env, const QString& port) {
    QProcess show;
    show.setProcessEnvironment(env);
    show.start(QStringLiteral(SKARVEL_BENCH_PYTHON),
               QStringList{"-m", "devicesim", "show", port, "--json"});
    show.waitForFinished(-1);
    const QJsonObject link =
        QJsonDocument::fromJson(show.readAllStandardOutput()).object().value("link").toObject();
    return {link.value("runs").toInt(), link.value("resets").toInt(),
            link.value("seconds").toDouble()};
}

int run(const QProcessEnvironment& env, const QString& program, const QStringList& args) {
    QProcess child;
    child.setProcessEnvironment(env);
    child.setStandardOutputFile(QProcess::nullDevice());
    child.setStandardErrorFile(QProcess::nullDevice());
    child.start(program, args);
    child.waitForFinished(-1);
    return child.exitCode();
}

// The full process on a new board, then (`update`) Flash Encrypted of the
// copies it made onto it, counted on its own.
struct Costs {
    Cost full;
    Cost update;
};

Costs full_process(QProcessEnvironment env, const QString& dir, const QString& chip,
                   const QString& baud, bool each_run) {
    const QString port = QStringLiteral("SIM-%1-%2").arg(chip, each_run ? "each" : "kept");
    simulator(env, {"create", "--port", port, "--chip", chip});
    if (each_run) {
        env.insert("SKARVEL_CONNECT_EACH_RUN", "1");
    }
    const QString keys = dir + "/keys-" + port;
    QDir().mkpath(keys);
    const QStringList common{"-p",          port,  "--chip",         chip,
                             "--key-per-board", keys, "--build-dir", dir + "/" + chip,
                             "--baud",      baud,  "--yes",          "--no-boot-watch"};
    Costs costs;
    for (const char* operation : {"full", "flash"}) {
        if (run(env, QStringLiteral(SKARVEL_BENCH_CLI), QStringList{operation} + common) != 0) {
            std::fprintf(stderr, "%s on %s failed\n", operation, qPrintable(port));
        }
        (QLatin1String(operation) == "full" ? costs.full : costs.update) = cost_of(env, port);
        simulator(env, {"link-reset", port});
    }
    return costs;
}

// Each operation on its own, one after the other on one new board of
// `chip`, as a board is taken through them: what it is, a plaintext write,
// the key burned, the chip encrypting a write, pre-encrypted copies written.
struct OperationCost {
    QString name;
    Cost kept;
    Cost each;
};

QList<OperationCost> operation_costs(QProcessEnvironment env, const QString& dir,
                                     const QString& chip, const QString& baud) {
    // Options after the board's own; KEY and BUILD stand for the board's key
    // and its folder of images (a key is never burned on two boards).
    const QList<std::pair<QString, QStringList>> operations = {
        {"chip_info", {}},
        {"status", {}},
        {"flash_plain", {"--build-dir", "BUILD", "--yes", "--no-boot-watch"}},
        {"burn_key", {"-k", "KEY", "--yes"}},
        {"encrypt_flash", {"-k", "KEY", "--build-dir", "BUILD", "--yes", "--no-boot-watch"}},
        {"flash", {"-k", "KEY", "--build-dir", "BUILD", "--yes", "--no-boot-watch"}},
    };
    QList<OperationCost> costs;
    for (const auto& [name, options] : operations) {
        costs.append({name, {}, {}});
    }
    for (const bool each_run : {false, true}) {
        const QString port = QStringLiteral("SIM-%1-ops-%2").arg(chip, each_run ? "each" : "kept");
        simulator(env, {"create", "--port", port, "--chip", chip});
        const QString build = dir + "/" + port;
        const QString key = build + ".key";
        simulator(env, {"sample-firmware", "--output", build, "--chip", chip});
        run(env, QStringLiteral(SKARVEL_BENCH_CLI), {"generate_key", "-k", key});
        run(env, QStringLiteral(SKARVEL_BENCH_CLI),
            {"encrypt", "--chip", chip, "-k", key, "--build-dir", build});
        if (each_run) {
            env.insert("SKARVEL_CONNECT_EACH_RUN", "1");
        }
        for (qsizetype i = 0; i < operations.size(); ++i) {
            const auto& [name, options] = operations.at(i);
            QStringList args = QStringList{name, "-p", port, "--chip", chip, "--baud", baud};
            for (const QString& option : options) {
                args << (option == "KEY" ? key : option == "BUILD" ? build : option);
            }
            if (run(env, QStringLiteral(SKARVEL_BENCH_CLI), args) != 0) {
                std::fprintf(stderr, "%s on %s failed\n", qPrintable(name), qPrintable(port));
            }
            (each_run ? costs[i].each : costs[i].kept) = cost_of(env, port);
            simulator(env, {"link-reset", port});
        }
    }
    return costs;
}

QString bootloader_address(const QString& chip) {
    if (chip == "esp32" || chip == "esp32s2") {
        return "0x1000";
    }
    return chip == "esp32p4" ? "0x2000" : "0x0";
}

// The same work in the fewest runs the reset rules allow.
Cost limit(const QProcessEnvironment& env, const QString& dir, const QString& chip,
           const QString& baud) {
    const QString port = QStringLiteral("SIM-%1-limit").arg(chip);
    simulator(env, {"create", "--port", port, "--chip", chip});
    const QString key = dir + "/limit-" + chip + ".bin";
    QFile file(key);
    file.open(QIODevice::WriteOnly);
    QByteArray bytes(32, '\0');
    for (int i = 0; i < 32; ++i) {
        bytes[i] = char(i * 37 + 11);
    }
    file.write(bytes);
    file.close();
    const QString python = QStringLiteral(SKARVEL_BENCH_PYTHON);
    const QStringList link{"--chip", chip, "-p", port, "--baud", baud};
    const QStringList kept{"--before", "no-reset-no-sync"};
    const QStringList burn_key = chip == "esp32"
                                     ? QStringList{"burn-key", "flash_encryption", key}
                                     : QStringList{"burn-key", "BLOCK_KEY0", key, "XTS_AES_128_KEY"};
    const QStringList burn_counter =
        chip == "esp32"
            ? QStringList{"burn-efuse", "FLASH_CRYPT_CNT", "1", "FLASH_CRYPT_CONFIG", "0xf"}
            : QStringList{"burn-efuse", "SPI_BOOT_CRYPT_CNT", "1"};
    // The classic ESP32 has no get-security-info: its connect is read-mac.
    const QString connect = chip == "esp32" ? "read-mac" : "get-security-info";
    const QString images = dir + "/" + chip + "/";
    const QStringList esptool{"-m", "esptool"};
    const QStringList espefuse{"-m", "espefuse"};
    const QList<QStringList> runs = {
        // One connect, the state read through its stub, the burns too.
        esptool + link + QStringList{"--after", "no-reset-stub", connect},
        espefuse + link + kept + QStringList{"summary"},
        espefuse + link + kept + QStringList{"--do-not-confirm"} + burn_key,
        espefuse + link + kept + QStringList{"--do-not-confirm"} + burn_counter,
        // A reset after the burns; the write, then the firmware started.
        esptool + link +
            QStringList{"--after", "hard-reset", "write-flash", "--encrypt",
                        bootloader_address(chip), images + "Sketch.ino.bootloader.bin", "0x8000",
                        images + "Sketch.ino.partitions.bin", "0xe000", images + "boot_app0.bin",
                        "0x10000", images + "Sketch.ino.bin"},
        // The state at the end, for the record.
        esptool + link + QStringList{"--after", "no-reset-stub", connect},
        espefuse + link + kept + QStringList{"summary"},
    };
    for (const QStringList& args : runs) {
        if (run(env, python, args) != 0) {
            std::fprintf(stderr, "the limit's run failed on %s: %s\n", qPrintable(port),
                         qPrintable(args.join(' ')));
        }
    }
    return cost_of(env, port);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString baud = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("460800");
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SKARVEL_SIM_DIR", dir.path() + "/boards");
    env.insert("PYTHONPATH", QStringLiteral(SKARVEL_BENCH_DEVICESIM));
    env.insert("SKARVEL_PYTHON", QStringLiteral(SKARVEL_BENCH_PYTHON));
    env.insert("SKARVEL_LEDGER", dir.path() + "/ledger.sqlite");
    env.remove("SKARVEL_SIM_REALTIME");
    QDir().mkpath(dir.path() + "/boards");
    std::printf("The full process at %s baud, on the simulated link (priced, not waited for):\n",
                qPrintable(baud));
    std::printf("%-9s %23s %23s %10s %7s %23s %23s\n", "chip", "full kept: runs resets s",
                "each run: runs resets s", "limit s", "ratio", "update kept: runs resets s",
                "each run: runs resets s");
    const QStringList chips{"esp32",   "esp32s2", "esp32s3", "esp32c2",
                            "esp32c3", "esp32c6", "esp32h2", "esp32p4"};
    for (const QString& chip : chips) {
        simulator(env, {"sample-firmware", "--output", dir.path() + "/" + chip, "--chip", chip});
        const Costs kept = full_process(env, dir.path(), chip, baud, false);
        const Costs each = full_process(env, dir.path(), chip, baud, true);
        const Cost best = limit(env, dir.path(), chip, baud);
        std::printf("%-9s %8d %6d %7.2f %8d %6d %7.2f %10.2f %7.2f %8d %6d %7.2f %8d %6d %7.2f\n",
                    qPrintable(chip), kept.full.runs, kept.full.resets, kept.full.seconds,
                    each.full.runs, each.full.resets, each.full.seconds, best.seconds,
                    best.seconds > 0 ? kept.full.seconds / best.seconds : 0.0, kept.update.runs,
                    kept.update.resets, kept.update.seconds, each.update.runs,
                    each.update.resets, each.update.seconds);
    }
    const QString chip = QStringLiteral("esp32s3");
    std::printf("\nEach operation on its own, one after the other on one %s:\n",
                qPrintable(chip));
    std::printf("%-14s %23s %23s\n", "operation", "kept: runs resets s",
                "each run: runs resets s");
    for (const OperationCost& cost : operation_costs(env, dir.path(), chip, baud)) {
        std::printf("%-14s %8d %6d %7.2f %8d %6d %7.2f\n", qPrintable(cost.name), cost.kept.runs,
                    cost.kept.resets, cost.kept.seconds, cost.each.runs, cost.each.resets,
                    cost.each.seconds);
    }
    return 0;
}
