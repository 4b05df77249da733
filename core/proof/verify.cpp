#include "core/proof/verify.h"

#include <QFile>
#include <QFileInfo>

#include "core/chip_profiles.h"
#include "core/constants.h"
#include "core/firmware/offline_encryption.h"
#include "core/tools/tool_run.h"
#include "core/tools/tool_workspace.h"

namespace skarvel {

namespace {

constexpr int VERIFY_SILENCE_SECONDS = 60;

// The scratch files of one image: its padded plaintext and its ciphertext.
QString padded_path(const QString& expected) {
    return expected + QStringLiteral(".plain");
}

// The scratch files the step's arguments name, one per image: the last
// arguments are its address and file pairs (counted from the end, so that no
// earlier argument, such as a port's name, can be taken for them).
QList<QString> expected_files(const PlanStep& step) {
    const qsizetype first = step.args.size() - 2 * step.images.size() + 1;
    QList<QString> files;
    for (qsizetype i = 0; i < step.images.size(); ++i) {
        files << step.args.value(first + 2 * i);
    }
    return files;
}

}  // namespace

PlanStep verify_step(const QString& chip, const QString& port, const QString& key_file,
                     const QList<FlashImage>& images) {
    PlanStep step{StepKind::VerifyFlash,
                  QStringLiteral("Verify the %1 written image(s) against the ciphertext %2 gives")
                      .arg(images.size())
                      .arg(key_file)};
    step.tool = Tool::Esptool;
    step.images = images;
    step.args = QStringList{QStringLiteral("--chip"), tool_chip_id(chip),   QStringLiteral("-p"),
                            port,                     QStringLiteral("--after"),
                            QStringLiteral("no-reset"), QStringLiteral("verify-flash")};
    for (const FlashImage& image : images) {
        step.args << hex_address(image.address)
                  << scratch_path(QFileInfo(image.path).fileName() + QStringLiteral(".expected"));
        step.bytes += QFileInfo(image.path).size();
    }
    return step;
}

void remove_expected(const PlanStep& step) {
    for (const QString& expected : expected_files(step)) {
        QFile::remove(padded_path(expected));
        QFile::remove(expected);
    }
}

QString copy_key(const QString& image_path, quint32 address) {
    return QStringLiteral("%1@%2").arg(QFileInfo(image_path).absoluteFilePath(),
                                       hex_address(address));
}

QString make_expected(const PlanStep& step, const QString& key_file,
                      const EngineOptions& options, const MadeCopies& made) {
    EngineOptions quiet = options;
    quiet.log_fn = {};
    const QList<QString> files = expected_files(step);
    const int block = encryption_block(options.chip);
    for (qsizetype i = 0; i < step.images.size(); ++i) {
        const FlashImage& image = step.images[i];
        // The copy made from this image at this address with this key is
        // the ciphertext it must have left in flash: no second encryption.
        // One of another size than the padded image is not that copy.
        const QString copy = made.value(copy_key(image.path, image.address));
        const qint64 size = QFileInfo(image.path).size();
        if (!copy.isEmpty() && QFileInfo(copy).size() == (size + block - 1) / block * block) {
            QFile::remove(files[i]);
            if (QFile::copy(copy, files[i])) {
                continue;
            }
        }
        const QString padded = padded_path(files[i]);
        if (const QString problem = write_padded(image.path, padded, encryption_block(options.chip));
            !problem.isEmpty()) {
            remove_expected(step);
            return QStringLiteral("The written images could not be verified: the expected "
                                  "ciphertext of %1 could not be prepared (%2).")
                .arg(image.path, problem);
        }
        ToolRun run{Tool::Espsecure,
                    encrypt_args(options.chip, key_file, image.address, padded, files[i]),
                    _encrypt_timeout_seconds(padded)};
        run.log = false;
        const RunOutcome outcome = run_tool(run, quiet);
        QFile::remove(padded);
        if (!outcome.success) {
            remove_expected(step);
            return QStringLiteral("The written images could not be verified: the expected "
                                  "ciphertext of %1 could not be computed (espsecure %2).")
                .arg(image.path, failure_text(outcome));
        }
    }
    return {};
}

QString run_verify(const PlanStep& step, const QString& key_file, const EngineOptions& options,
                   const MadeCopies& made) {
    log_line(options, QStringLiteral("Computing the ciphertext each image must have left in "
                                     "flash with %1...")
                          .arg(key_file));
    if (const QString problem = make_expected(step, key_file, options, made);
        !problem.isEmpty()) {
        return problem;
    }
    log_line(options, QStringLiteral("Verifying the written images..."));
    ToolRun run{Tool::Esptool, step.args, 120 + int(step.bytes / 20000)};
    run.silence = VERIFY_SILENCE_SECONDS;
    const RunOutcome outcome = run_tool(run, options);
    remove_expected(step);
    if (outcome.success) {
        log_line(options, QStringLiteral("OK: every image in flash is what %1 gives.").arg(key_file));
        return {};
    }
    const QString text = outcome.result ? outcome.result->stdout_text : QString();
    if (text.contains(QLatin1String("digest mismatch"))) {
        return QStringLiteral("The written images are not what %1 gives: the key burned into "
                              "this board is not this key file (or the write was damaged).")
            .arg(key_file);
    }
    return QStringLiteral("The written images could not be verified: verify-flash %1")
        .arg(failure_text(outcome));
}

}  // namespace skarvel
