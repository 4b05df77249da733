// What the host-side work of verifying an encrypted write costs: the
// expected ciphertext of a bootloader, a partition table and a 4 MiB
// application (make_expected: padding, then espsecure through the engine's
// runner), next to espsecure run directly on the same three images with the
// same arguments. The two take turns, round after round, so that a change
// in the machine's load meets both alike; the cost is the median of the
// ratio within each round.
//
//   verify_cost [rounds]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/chip_profiles.h"
#include "core/constants.h"
#include "core/engine_options.h"
#include "core/firmware/offline_encryption.h"
#include "core/tools/tool_commands.h"
#include "core/proof/verify.h"

namespace {

using namespace skarvel;

constexpr const char* CHIP = "esp32s3";

QString write_file(const QString& path, const QByteArray& data) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    return path;
}

// Image-like bytes: the ESP magic, then data that does not compress.
QByteArray image_bytes(int size, quint32 seed) {
    QByteArray data(size, '\0');
    quint32 x = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = char(x);
    }
    data[0] = char(0xE9);
    return data;
}

// espsecure started by hand for each image, as one would in a shell.
bool espsecure_directly(const QList<FlashImage>& images, const QString& key,
                        const QString& out_dir) {
    for (const FlashImage& image : images) {
        const ToolCommand command = build_espsecure_cmd(
            encrypt_args(CHIP, key, image.address, image.path,
                         out_dir + QStringLiteral("/direct-%1.bin").arg(image.address, 0, 16)));
        QProcess process;
        process.setProcessEnvironment(command.env);
        process.start(command.argv.first(), command.argv.mid(1));
        if (!process.waitForFinished(-1) || process.exitCode() != 0) {
            std::fprintf(stderr, "espsecure failed: %s\n", process.readAll().constData());
            return false;
        }
    }
    return true;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    qputenv("SKARVEL_PYTHON", SKARVEL_BENCH_PYTHON);
    qputenv("PYTHONPATH", SKARVEL_BENCH_DEVICESIM);
    QTemporaryDir dir;
    const QString key = write_file(dir.filePath("key.bin"), image_bytes(32, 99));
    // A bootloader and a table of the sizes an Arduino build has, and an
    // application filling 4 MiB; all multiples of the encryption block, as
    // espsecure run directly needs them.
    const QList<FlashImage> images{
        {bootloader_addr(CHIP), write_file(dir.filePath("boot.bin"), image_bytes(20480, 1)),
         QStringLiteral("Bootloader")},
        {ADDR_PARTITION, write_file(dir.filePath("table.bin"), image_bytes(3072, 2)),
         QStringLiteral("Partition Table")},
        {ADDR_APP, write_file(dir.filePath("app.bin"), image_bytes(4 * 1024 * 1024, 3)),
         QStringLiteral("Application")}};
    const PlanStep step = verify_step(CHIP, QStringLiteral("SIM-BENCH"), key, images);
    EngineOptions options;
    options.chip = CHIP;

    std::vector<double> ratios;
    std::vector<double> skarvel_s;
    std::vector<double> direct_s;
    for (int round = 0; round < rounds; ++round) {
        // Alternate who goes first, so neither always meets a warm cache.
        double times[2] = {0, 0};
        for (int turn = 0; turn < 2; ++turn) {
            const bool ours = (turn + round) % 2 == 0;
            QElapsedTimer timer;
            timer.start();
            if (ours) {
                const QString problem = make_expected(step, key, options);
                if (!problem.isEmpty()) {
                    std::fprintf(stderr, "%s\n", qPrintable(problem));
                    return 1;
                }
            } else if (!espsecure_directly(images, key, dir.path())) {
                return 1;
            }
            times[ours ? 0 : 1] = timer.nsecsElapsed() / 1e9;
            if (ours) {
                remove_expected(step);
            }
        }
        skarvel_s.push_back(times[0]);
        direct_s.push_back(times[1]);
        ratios.push_back(times[0] / times[1]);
    }
    std::printf("verification's host-side work (bootloader, table, 4 MiB application), %d "
                "interleaved rounds:\n",
                rounds);
    std::printf("  make_expected        median %.3f s\n", median(skarvel_s));
    std::printf("  espsecure directly   median %.3f s\n", median(direct_s));
    std::printf("  ratio (median of per-round ratios) %.3f, range %.3f to %.3f (target <= 1.2)\n",
                median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    return median(ratios) <= 1.2 ? 0 : 1;
}
