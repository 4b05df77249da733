// The pre-flight of every operation: all its checks, then (only when they
// passed) the board's state, then the steps. Nothing here writes to a board,
// a key folder or a firmware folder.

#include <QFileInfo>
#include <QStorageInfo>

#include "core/board/burn_sequence.h"
#include "core/firmware/chip_info.h"
#include "core/chip_profiles.h"
#include "core/constants.h"
#include "core/proof/erase.h"
#include "core/firmware/flash_layout.h"
#include "core/firmware/flashing.h"
#include "core/firmware/image_check.h"
#include "core/board/key_files.h"
#include "core/firmware/offline_encryption.h"
#include "core/operations/operation.h"
#include "core/operations/preflight.h"
#include "core/operations/validation.h"
#include "core/sentence.h"

namespace skarvel {

namespace preflight {

EngineOptions engine_of(const OperationParams& params, const OperationContext& context) {
    EngineOptions options;
    options.log_fn = context.log;
    options.chip = params.chip;
    options.esptool_path = params.esptool_path;
    options.espefuse_path = params.espefuse_path;
    options.cancel = context.cancel;
    options.baud = link_baud(params);
    options.link = context.link;
    return options;
}

QString link_baud(const OperationParams& params) {
    // Every run on the board at the baud chosen, not only the write; a baud
    // the checks refuse is never given to a tool.
    const QString baud = params.baud.isEmpty() ? QString::number(DEFAULT_FLASH_BAUD) : params.baud;
    return baud_problem(baud).isEmpty() ? baud : QString();
}

namespace {

// The given images in flash order, as the checks and the steps see them.
QList<ImageFacts> image_facts(const OperationParams& params, bool copies,
                              const QString& subfolder) {
    // Where the table of these images puts them, not where they usually go.
    const ImagePlaces places =
        image_places_for(params.partition, !params.boot_app0.isEmpty(), !params.app.isEmpty());
    const struct {
        const QString& path;
        quint32 address;
        const char* label;
        ImageFacts::Kind kind;
    } given[] = {
        {params.bootloader, bootloader_addr(params.chip), "Bootloader",
         ImageFacts::Kind::Bootloader},
        {params.partition, ADDR_PARTITION, "Partition", ImageFacts::Kind::PartitionTable},
        {params.boot_app0, places.otadata, "OTA data (boot_app0)", ImageFacts::Kind::OtaData},
        {params.app, places.app, "Application", ImageFacts::Kind::Application},
    };
    QList<ImageFacts> images;
    for (const auto& image : given) {
        if (image.path.isEmpty()) {
            continue;
        }
        QString path = image.path;
        if (copies) {
            path = board_copy_name(path, subfolder).value_or(path);
        }
        images << ImageFacts{image.kind, image.address, path, QString::fromLatin1(image.label),
                             copies};
    }
    return images;
}

}  // namespace

QList<FlashImage> flash_images(const QList<ImageFacts>& facts) {
    QList<FlashImage> images;
    for (const ImageFacts& image : facts) {
        images << FlashImage{image.address, image.path, image.label};
    }
    return images;
}

void Preflight::check_tools() {
    const QList<Tool> tools = operation_tools(plan_.operation);
    if (tools.isEmpty()) {
        return;
    }
    OperationParams asked = params_;
    if (is({"detect_chip"})) {
        asked.chip.clear();  // the question is which chip it is
    }
    const ToolChoice choice = choose_params_tools(tools, asked, options_);
    if (choice.set) {
        QStringList versions;
        for (const Tool tool : tools) {
            versions << choice.probe.of(tool).version;
        }
        versions.removeDuplicates();
        plan_.tool_version = versions.join(QStringLiteral(", "));
        plan_.tools = choice.set;
        options_.tools = choice.set;
        if (options_.link) {
            plan_.keeps_connection = BoardLink::tools_keep_stub(
                choice.probe.of(Tool::Esptool).version, choice.probe.of(Tool::Espefuse).version);
            options_.link->allow_reuse(plan_.keeps_connection);
        }
        log_line(options_, tools_line(*choice.set, choice.probe, tools));
    }
    check(QStringLiteral("Device tools"), choice.problem,
          QStringLiteral("version %1").arg(plan_.tool_version));
}

void Preflight::check_firmware() {
    if (!is({"encrypt", "flash", "flash_plain", "encrypt_flash", "full", "release"})) {
        return;
    }
    images_ = image_facts(params_, is({"flash"}), plan_.copies_subfolder);
    QStringList problems;
    bool has_app = false;
    for (const ImageFacts& image : images_) {
        has_app = has_app || image.kind == ImageFacts::Kind::Application;
    }
    if (images_.isEmpty()) {
        problems << QStringLiteral("no firmware image was given");
    } else if (!has_app && !is({"encrypt"})) {
        problems << QStringLiteral("no application image was given");
    }
    problems << check_images(images_, plan_.chip);
    check(QStringLiteral("Firmware images"), problems.join(QStringLiteral("; ")),
          QStringLiteral("%1 image(s), each an image for %2 that fits the flash")
              .arg(images_.size())
              .arg(chip_profile(plan_.chip).label));
    if (is({"flash", "flash_plain", "encrypt_flash", "full"}) && !params_.baud.isEmpty()) {
        check(QStringLiteral("Baud rate"), baud_problem(params_.baud), params_.baud);
    }
}

void Preflight::check_partition_table() {
    if (!is({"encrypt", "flash", "flash_plain", "encrypt_flash", "full", "release"})) {
        return;
    }
    // A copy of the table is read from its plaintext; a plaintext table
    // that cannot be read or decoded is the images' check's to refuse.
    QString unreadable;
    const auto table = table_at_hand(params_.partition, &unreadable);
    if (!table) {
        if (params_.partition.endsWith(QLatin1String(".enc.bin"))) {
            plan_.notes << QStringLiteral("What stays readable on the chip is not known, and the "
                                          "usual addresses (0xe000, 0x10000) are taken: %1.")
                               .arg(unreadable);
        }
        return;
    }
    const ImagePlaces places =
        image_places(&*table, !params_.boot_app0.isEmpty(), !params_.app.isEmpty());
    plan_.places = places.notes;
    QStringList problems = places.problems;
    QString fine = QStringLiteral("the images where it puts them");
    // What encryption leaves readable matters wherever the images end up
    // encrypted; a plaintext write encrypts nothing.
    if (!is({"flash_plain"})) {
        const TableCoverage coverage = table_coverage(*table);
        problems << coverage.refusals;
        plan_.notes << coverage.warnings;
        plan_.coverage = coverage;
        fine += QStringLiteral("; %1 of its %2 partition(s) stay readable on the chip")
                    .arg(coverage.readable().size())
                    .arg(coverage.partitions.size());
    }
    check(QStringLiteral("Partition table"), problems.join(QStringLiteral("; ")), fine);
}

void Preflight::check_copy_folders() {
    if (!is({"encrypt", "full"})) {
        return;
    }
    // The problems of the images are gathered into one check, so a single run names each folder
    // that has to be put right.
    QStringList problems;
    for (const ImageFacts& image : images_) {
        const auto copy = board_copy_name(image.path, plan_.copies_subfolder);
        if (!copy) {
            problems << QStringLiteral("%1 does not end in .bin, so it can have no encrypted copy")
                            .arg(image.path);
            continue;
        }
        // A board's folder of copies is made when its first copy is written.
        QFileInfo folder(QFileInfo(*copy).absolutePath());
        // Example: a copy planned in /fw/b1 is tested against /fw while b1 does not exist. The
        // step up is one level and is taken only for copies with a subfolder; without one the
        // copy's folder has to exist already.
        if (!plan_.copies_subfolder.isEmpty() && !folder.exists()) {
            folder = QFileInfo(folder.absolutePath());
        }
        if (!folder.isDir() || !folder.isWritable()) {
            problems << QStringLiteral("the folder of %1 does not take new files").arg(*copy);
            continue;
        }
        // An image of 1,000,000 bytes needs 2,000,000 bytes free, and exactly that much passes.
        // Where the disk gives no valid answer the space is not judged.
        const QStorageInfo storage(folder.absoluteFilePath());
        // Each copy as large as its image, and a temporary file beside it.
        if (storage.isValid() && storage.bytesAvailable() >= 0 &&
            storage.bytesAvailable() < 2 * QFileInfo(image.path).size()) {
            problems << QStringLiteral("the disk of %1 is full").arg(*copy);
        }
        // This looks at the name itself, so a link whose target is gone is found as well.
        if (QFileInfo(*copy).isSymLink()) {
            problems << QStringLiteral("%1 is a symbolic link").arg(*copy);
        }
    }
    check(QStringLiteral("Encrypted copies"), problems.join(QStringLiteral("; ")),
          QStringLiteral("their folders take new files"));
}

void Preflight::check_key() {
    if (is({"generate_key"})) {
        plan_.key_file = resolve_key_path(params_.key_file);
        check_key_in_boards();
        check(QStringLiteral("Key file"), key_target_problem(plan_.key_file),
              QStringLiteral("a new key at %1").arg(plan_.key_file));
        PlanStep step{StepKind::GenerateKey,
                      QStringLiteral("Generate a new key at %1").arg(plan_.key_file)};
        step.path = plan_.key_file;
        plan_.steps << step;
        return;
    }
    if (is({"full"})) {
        plan_.key_file = resolve_key_path(params_.key_file);
        if (!QFileInfo::exists(plan_.key_file) && !QFileInfo(plan_.key_file).isSymLink()) {
            plan_.new_key = true;
            QString problem = key_target_problem(plan_.key_file);
            if (problem.isEmpty() && !params_.new_key) {
                problem = QStringLiteral("There is no key file at %1. A new key is made there "
                                         "only when asked for (--new-key): a mistyped path must "
                                         "never burn a brand-new key")
                              .arg(plan_.key_file);
            }
            check(QStringLiteral("Key file"), problem,
                  QStringLiteral("a new key will be made at %1").arg(plan_.key_file));
            return;
        }
    } else if (is({"burn_key", "encrypt", "encrypt_flash", "flash", "release"})) {
        plan_.key_file = params_.key_file;
    } else {
        return;
    }
    if (is({"encrypt_flash", "burn_key"})) {
        return;  // checked once the board says whether the key is needed
    }
    const QString problem = key_file_problem(plan_.key_file, plan_.chip);
    check(QStringLiteral("Key file"), problem,
          QStringLiteral("%1 (SHA-256 %2...)")
              .arg(plan_.key_file, key_file_fingerprint(plan_.key_file).left(16)));
}

bool Preflight::read_board() {
    if (params_.port.isEmpty()) {
        check(QStringLiteral("Serial port"), QStringLiteral("Please select a serial port"));
        return false;
    }
    log_line(options_, QStringLiteral("Reading the board's eFuses on %1...").arg(params_.port));
    const StateRead read = read_efuse_state(params_.port, options_);
    if (!read.state) {
        if (is({"flash"})) {
            plan_.notes << QStringLiteral("The board's encryption state could not be read (%1): "
                                          "the copies boot only on a board whose key is the one "
                                          "they were made with.")
                               .arg(read.failure);
            return true;
        }
        check(QStringLiteral("Board state"),
              as_sentence(QStringLiteral("The chip's state could not be read: %1").arg(read.failure)) +
                  QStringLiteral(" Nothing was done."));
        return false;
    }
    plan_.board = read.state;
    // A board named checks out against the one read before anything else.
    return params_.board_mac.isEmpty() || !board_mac().isEmpty();
}

// The images against the flash the board has, where it says: a header that
// claims more flash than the chip carries would let a write fail halfway,
// after the burns.
void Preflight::check_board_flash() {
    if (!is({"flash", "flash_plain", "encrypt_flash", "full"}) || !plan_.go() ||
        !plan_.skip.isEmpty() || !plan_.board || plan_.board->secure_download) {
        return;
    }
    QString failure;
    QString description;
    const auto bytes =
        run_flash_id(flash_id_step(plan_.chip, params_.port), options_, &failure, &description);
    // espefuse, which alone reads the classic ESP32's state, does not say
    // what chip it is; esptool does.
    if (plan_.board->chip_description.isEmpty()) {
        plan_.board->chip_description = description;
    }
    if (!failure.isEmpty() || !bytes) {
        while (failure.endsWith(QLatin1Char('.'))) {
            failure.chop(1);
        }
        plan_.notes << QStringLiteral("The size of the board's flash is not known (%1): the images "
                                      "were checked against the flash their bootloader names.")
                           .arg(failure.isEmpty() ? QStringLiteral("the board does not say")
                                                  : failure);
        return;
    }
    plan_.flash_bytes = *bytes;
    const QStringList problems = flash_layout(images_, *bytes).problems();
    check(QStringLiteral("Flash size"), problems.join(QStringLiteral("; ")),
          QStringLiteral("%1, as the board reports it").arg(flash_size_text(*bytes)));
}

// A board whose key file is not on this station may still be one the ledger
// knows as prepared with these images (by another station): then it is
// skipped, which needs no key; anything else is refused for the missing key.
void Preflight::skip_without_key() {
    check_firmware();
    check_prepared();
    if (plan_.skip.isEmpty() && plan_.go()) {
        check(QStringLiteral("Key per board"), missing_key_);
    }
}

Plan Preflight::build() {
    // A key per board follows from the board: it is read first.
    bool board_read = false;
    if (!params_.key_per_board.isEmpty() &&
        is({"burn_key", "encrypt_flash", "full", "flash", "release"})) {
        check_tools();
        if (!plan_.go() || !read_board() || !choose_board_key()) {
            if (!missing_key_.isEmpty()) {
                skip_without_key();
            }
            return plan_;
        }
        board_read = true;
    } else if (!params_.key_per_board.isEmpty() && is({"encrypt"})) {
        check(QStringLiteral("Key per board"),
              QStringLiteral("Encrypt Binaries makes copies for one key, and no board is read "
                             "to pick it: choose the board's key file (its MAC as the name, in "
                             "%1) instead of a key per board.")
                  .arg(params_.key_per_board));
        return plan_;
    }
    check_key();
    if (!board_read) {
        check_tools();
    }
    check_firmware();
    check_partition_table();
    check_copy_folders();
    if (is({"flash"}) && plan_.go()) {
        check_copies_key();
    }
    if (is({"encrypt"})) {
        if (plan_.go()) {
            plan_copies();
        }
        return plan_;
    }
    if (is({"chip_info"})) {
        if (params_.port.isEmpty()) {
            check(QStringLiteral("Serial port"), QStringLiteral("Please select a serial port"));
        }
        plan_.steps << chip_info_step(plan_.chip, params_.port)
                    << flash_id_step(plan_.chip, params_.port);
        // What the chip's eFuses say about encryption, shown with the rest.
        plan_.steps << read_state_step(
            QStringLiteral("Read Chip Info shows what the eFuses say about encryption"));
        return plan_;
    }
    if (is({"detect_chip"})) {
        if (params_.port.isEmpty()) {
            check(QStringLiteral("Serial port"), QStringLiteral("Please select a serial port"));
        }
        plan_.steps << detect_chip_step(params_.port);
        return plan_;
    }
    if (is({"generate_key"}) || !plan_.go()) {
        return plan_;
    }
    if (board_read || read_board()) {
        check_ledger_key();
        check_prepared();
        check_board_flash();
        if (plan_.go() && plan_.skip.isEmpty()) {
            plan_steps();
            check_key_in_other_boards();
        }
    }
    if (is({"full", "burn_key", "encrypt_flash"}) && plan_.new_key && plan_.go()) {
        PlanStep step{StepKind::GenerateKey,
                      QStringLiteral("Generate a new key at %1").arg(plan_.key_file)};
        step.path = plan_.key_file;
        if (is({"full"})) {
            step.section = QStringLiteral("STEP 1/4: KEY GENERATION");
            step.stage = 1;
        }
        plan_.steps.prepend(step);
    }
    check_ledger_writable();
    return plan_;
}

}  // namespace preflight

Plan prepare_operation(const QString& name, const OperationParams& params,
                       const OperationContext& context) {
    // A new Preflight for each call, so no checks or steps carry over from an earlier plan.
    return preflight::Preflight(name, params, context).build();
}

// The images under their own paths, even for flash, whose pre-flight works with the names of the
// copies.
QList<ImageFacts> given_images(const OperationParams& params) {
    return preflight::image_facts(params, false, {});
}

}  // namespace skarvel
