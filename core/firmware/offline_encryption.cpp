#include "core/firmware/offline_encryption.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "core/chip_profiles.h"
#include "core/constants.h"
#include "core/tools/tool_output.h"
#include "core/tools/tool_run.h"
#include "core/tools/tool_workspace.h"

namespace skarvel {

namespace {

QString address_path(const QString& copy_path) {
    return copy_path + QStringLiteral(".address");
}

bool keep_address(const QString& copy_path, quint32 address) {
    QSaveFile file(address_path(copy_path));
    return file.open(QIODevice::WriteOnly) &&
           file.write(hex_address(address).toLatin1() + '\n') > 0 && file.commit();
}

bool same_file(const QString& a, const QString& b) {
    const QString ca = QFileInfo(a).absoluteFilePath();
    const QString cb = QFileInfo(b).absoluteFilePath();
#ifdef Q_OS_WIN
    return ca.compare(cb, Qt::CaseInsensitive) == 0;
#else
    return ca == cb;
#endif
}

}  // namespace

int encryption_block(const QString& chip) {
    return chip_profile(chip).scheme == QLatin1String("esp32") ? 32 : 16;
}

QString write_padded(const QString& input, const QString& output, int block) {
    QFile in(input);
    if (!in.open(QIODevice::ReadOnly)) {
        return QStringLiteral("cannot read %1: %2").arg(input, in.errorString());
    }
    QByteArray data = in.readAll();
    data.append(QByteArray((block - data.size() % block) % block, char(0xFF)));
    QFile out(output);
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
        out.write(data) == data.size() && out.flush()) {
        return {};
    }
    const QString why = out.errorString();
    out.close();
    QFile::remove(output);
    return QStringLiteral("cannot write %1: %2").arg(output, why);
}

std::optional<quint32> copy_address(const QString& copy_path) {
    QFile file(address_path(copy_path));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    bool ok = false;
    const quint32 address = QString::fromLatin1(file.read(32)).trimmed().toUInt(&ok, 0);
    return ok ? std::optional<quint32>(address) : std::nullopt;
}

QString copy_address_problem(const QString& copy_path, quint32 address) {
    const auto made_for = copy_address(copy_path);
    if (!made_for || *made_for == address) {
        return {};
    }
    return QStringLiteral("%1 was encrypted for %2, but it goes to %3 here; make the copies "
                          "again for these addresses (an image encrypted for one address does "
                          "not decrypt at another)")
        .arg(copy_path, hex_address(*made_for), hex_address(address));
}

int _encrypt_timeout_seconds(const QString& input_path) {
    const QFileInfo info(input_path);
    const qint64 size = info.isFile() ? info.size() : 0;
    return int(qMax<qint64>(300, 120 + size / 4000));
}

QStringList encrypt_args(const QString& chip, const QString& key_file, quint32 address,
                         const QString& input, const QString& output) {
    return flash_data_args(QStringLiteral("encrypt-flash-data"), chip, key_file, address, input,
                           output);
}

QStringList flash_data_args(const QString& command, const QString& chip, const QString& key_file,
                            quint32 address, const QString& input, const QString& output) {
    const ChipProfile& profile = chip_profile(chip);
    QStringList args{command,
                     QStringLiteral("--keyfile"),
                     tool_file(key_file),
                     QStringLiteral("--address"),
                     hex_address(address),
                     QStringLiteral("--output"),
                     tool_file(output)};
    if (profile.scheme == QLatin1String("xts")) {
        args << QStringLiteral("--aes-xts");
    } else {
        args << QStringLiteral("--flash-crypt-conf")
             << hex_address(quint32(profile.flash_crypt_config.value_or(0xF)));
    }
    args << tool_file(input);
    return args;
}

PlanStep encrypt_step(const QString& chip, const QString& key_file, const FlashImage& image,
                      const QString& output_path) {
    PlanStep step{StepKind::EncryptCopy, {}};
    step.images << image;
    step.path = output_path.isEmpty() ? encrypted_copy_name(image.path).value_or(QString())
                                      : output_path;
    step.temporary = step.path + QStringLiteral(".partial");
    if (QFileInfo(image.path).size() % encryption_block(chip) != 0) {
        step.padded = scratch_path(QFileInfo(image.path).fileName() + QStringLiteral(".padded"));
    }
    step.tool = Tool::Espsecure;
    step.args = encrypt_args(chip, key_file, image.address,
                             step.padded.isEmpty() ? image.path : step.padded, step.temporary);
    step.title = QStringLiteral("Encrypt %1 into %2").arg(image.label, step.path);
    return step;
}

namespace {

// A board's own folder of copies is made on its first copy; the input is
// padded to whole blocks where it is not. Empty, or why it could not be.
QString prepare_copy(const PlanStep& step, const EngineOptions& options) {
    QDir().mkpath(QFileInfo(step.path).absolutePath());
    return step.padded.isEmpty()
               ? QString()
               : write_padded(step.images.first().path, step.padded,
                              encryption_block(options.chip));
}

}  // namespace

QHash<qsizetype, RunOutcome> encrypt_together(const QList<PlanStep>& steps,
                                              const EngineOptions& options) {
    QHash<qsizetype, RunOutcome> done;
    QList<qsizetype> small;
    for (qsizetype i = 0; i < steps.size(); ++i) {
        if (QFileInfo(steps[i].images.first().path).size() <= STREAM_ENCRYPT_ABOVE) {
            small << i;
        }
    }
    // One run gains nothing from a batch; tools that take one command line
    // a start are left to run each step alone, which pads its own input.
    if (small.size() < 2 || !can_batch(Tool::Espsecure, options)) {
        return done;
    }
    QList<qsizetype> taken;
    QList<QStringList> runs;
    int timeout = 0;
    for (const qsizetype i : small) {
        if (prepare_copy(steps[i], options).isEmpty()) {
            taken << i;
            runs << steps[i].args;
            timeout += _encrypt_timeout_seconds(steps[i].images.first().path);
        }
    }
    const auto outcomes = run_tool_batch(Tool::Espsecure, runs, timeout, options);
    if (!outcomes) {
        return done;
    }
    for (qsizetype n = 0; n < taken.size(); ++n) {
        done.insert(taken[n], outcomes->value(n));
    }
    return done;
}

bool run_encrypt_step(const PlanStep& step, const EngineOptions& options,
                      const RunOutcome* done) {
    const FlashImage& image = step.images.first();
    log_line(options, QStringLiteral("  Input:  %1").arg(image.path));
    log_line(options, QStringLiteral("  Output: %1").arg(step.path));
    log_line(options, QStringLiteral("  Address: %1").arg(hex_address(image.address)));
    bool encrypted = false;
    if (done != nullptr) {
        // Run with the others in one start of espsecure: its output here.
        if (done->result) {
            for (const QStringView line : QStringView(done->result->stdout_text).split(u'\n')) {
                log_tool_line(options.log_fn, line);
            }
            if (!done->success) {
                for (const QStringView line :
                     QStringView(done->result->stderr_text).split(u'\n')) {
                    log_tool_line(options.log_fn, line, QStringLiteral("ERROR: "));
                }
            }
        } else if (!done->success) {
            log_line(options, QStringLiteral("ERROR: espsecure %1").arg(failure_text(*done)));
        }
        encrypted = done->success;
    } else if (const QString padding = prepare_copy(step, options); !padding.isEmpty()) {
        log_line(options,
                 QStringLiteral("ERROR: Cannot pad %1 to whole encryption blocks: %2")
                     .arg(image.path, padding));
    } else {
        ToolRun run{Tool::Espsecure, step.args, _encrypt_timeout_seconds(image.path)};
        run.stream = QFileInfo(image.path).size() > STREAM_ENCRYPT_ABOVE;
        encrypted = run_tool(run, options).success;
    }
    if (!step.padded.isEmpty()) {
        QFile::remove(step.padded);
    }
    bool placed = false;
    // What an older copy was made for goes with it.
    QFile::remove(address_path(step.path));
    if (encrypted && QFileInfo(step.temporary).isFile()) {
        QFile::remove(step.path);
        placed = QFile::rename(step.temporary, step.path);
    }
    QFile::remove(step.temporary);
    if (placed && !keep_address(step.path, image.address)) {
        log_line(options, QStringLiteral("  Warning: %1 could not be written; the copy is "
                                         "checked by decrypting it before it is written.")
                              .arg(address_path(step.path)));
    }
    if (!placed) {
        // An older copy would now be stale: one that a later flash must not find.
        if (QFileInfo::exists(step.path) && QFile::remove(step.path)) {
            log_line(options, QStringLiteral("  Removed the old copy %1: it no longer matches.")
                                  .arg(step.path));
        }
        log_line(options, QStringLiteral("ERROR: %1 was not encrypted.").arg(image.path));
        return false;
    }
    log_line(options, QStringLiteral("  -> Created: %1").arg(step.path));
    return true;
}

std::optional<QString> encrypt_file(const QString& key_file, const QString& input_path,
                                    quint32 address, const EngineOptions& options,
                                    const QString& output_path) {
    if (!QFileInfo(key_file).isFile()) {
        log_line(options, QStringLiteral("ERROR: Key not found: %1").arg(key_file));
        return std::nullopt;
    }
    if (!QFileInfo(input_path).isFile()) {
        log_line(options, QStringLiteral("WARNING: File not found: %1").arg(input_path));
        return std::nullopt;
    }
    if (output_path.isEmpty() && !encrypted_copy_name(input_path)) {
        // The copy's name comes from the final ".bin"; without it there is
        // no name that cannot collide with the input itself.
        log_line(options, QStringLiteral("ERROR: Cannot encrypt %1: the file name must end in "
                                         ".bin (its encrypted copy is written beside it as "
                                         ".enc.bin).")
                              .arg(input_path));
        return std::nullopt;
    }
    const PlanStep step =
        encrypt_step(options.chip, key_file, FlashImage{address, input_path, {}}, output_path);
    if (same_file(step.path, input_path)) {
        log_line(options, QStringLiteral("ERROR: Cannot encrypt %1 onto itself.").arg(input_path));
        return std::nullopt;
    }
    if (!run_encrypt_step(step, options)) {
        return std::nullopt;
    }
    return step.path;
}

}  // namespace skarvel
