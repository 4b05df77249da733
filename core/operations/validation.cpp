#include "core/operations/validation.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include "core/constants.h"
#include "core/errors.h"
#include "core/firmware/firmware_set.h"
#include "core/firmware/flashing.h"
#include "core/board/key_files.h"
#include "core/operations/operation.h"

namespace skarvel {

bool can_burn_efuses(const QString& operation) {
    return operation_in(operation, {"burn_key", "full", "encrypt_flash", "release"});
}

bool asks_first(const QString& operation) {
    return can_burn_efuses(operation) || operation == QLatin1String("erase_flash");
}

// exists() follows links and is false for one whose target is gone. The isSymLink test keeps such
// a link from counting as a free place for a new key: with a link to a missing file, is_new is
// false.
FullKey full_key(const OperationParams& params) {
    FullKey key;
    key.path = resolve_key_path(params.key_file);
    key.is_new = !QFileInfo::exists(key.path) && !QFileInfo(key.path).isSymLink();
    return key;
}

std::optional<QString> validate_operation(const QString& operation, const OperationParams& params) {

    if (operation_in(operation,
                     {"flash", "flash_plain", "encrypt_flash", "full", "encrypt", "release"})) {
        bool complete = false;
        try {
            complete = validate_firmware_set(
                FirmwareSet{params.bootloader, params.partition, params.boot_app0, params.app});
        } catch (const EngineError& e) {
            return e.description();
        }
        if (!complete) {
            const FirmwareSet given{params.bootloader, params.partition, params.boot_app0,
                                    params.app};
            return QStringLiteral(
                       "All four binaries are required (bootloader, partition, "
                       "boot_app0, app).\n\nMissing: %1.\n\n")
                       .arg(missing_firmware(given).join(QStringLiteral("; "))) +
                   arduino_hint(params.chip);
        }
    }
    const bool per_board = !params.key_per_board.isEmpty();
    if (per_board && QFileInfo::exists(params.key_per_board) &&
        !QFileInfo(params.key_per_board).isDir()) {
        return QStringLiteral("The folder for a key per board is a file: %1")
            .arg(params.key_per_board);
    }
    // Made when a key is written there, but only its last level: a parent
    // that is missing is most often a drive not mounted, and keys made
    // under its mount point would vanish from sight once it mounts.
    if (per_board && !QFileInfo::exists(params.key_per_board)) {
        const QString parent =
            QFileInfo(QDir::cleanPath(QFileInfo(params.key_per_board).absoluteFilePath()))
                .absolutePath();
        if (!QFileInfo(parent).isDir()) {
            return QStringLiteral("The folder for a key per board, %1, is not there, and "
                                  "neither is the folder it would be made in, %2. Only the last "
                                  "level is made, so that keys never land where a drive that is "
                                  "not mounted would be. Mount the drive, or make %2 first.")
                .arg(QDir::toNativeSeparators(params.key_per_board),
                     QDir::toNativeSeparators(parent));
        }
    }
    if (operation_in(operation, {"burn_key", "encrypt", "full"}) && !per_board) {
        if (params.key_file.isEmpty()) {
            return QStringLiteral("Please specify a key file");
        }
        if (operation != QLatin1String("full") && !QFileInfo(params.key_file).isFile()) {
            return QStringLiteral("Key file not found: %1").arg(params.key_file);
        }
    }
    if (operation_in(operation, {"encrypt_flash", "release"}) && params.key_file.isEmpty() &&
        !per_board) {
        return QStringLiteral(
            "Set the encryption key file on the Operations tab (needed to burn "
            "key to eFuse)");
    }
    if (operation_in(operation, {"burn_key", "flash", "flash_plain", "full", "encrypt_flash",
                                 "detect_chip", "erase_flash", "release"}) &&
        params.port.isEmpty()) {
        return QStringLiteral("Please select a serial port");
    }
    // A board's own copies are found once its MAC is read.
    if (operation == QLatin1String("flash") && !per_board) {
        const struct {
            const QString& path;
            const char* label;
        } images[] = {{params.bootloader, "bootloader"},
                      {params.partition, "partition"},
                      {params.boot_app0, "boot_app0"},
                      {params.app, "application"}};
        for (const auto& image : images) {
            if (image.path.isEmpty()) {
                continue;
            }
            const auto copy = encrypted_copy_name(image.path);
            if (!copy) {
                return QStringLiteral(
                           "Missing encrypted file for %1: %2 does not end in .bin, so "
                           "it can have no encrypted copy.\nRename it to end in .bin, "
                           "then run 'Encrypt Offline'.")
                    .arg(QLatin1String(image.label), image.path);
            }
            if (!QFileInfo(*copy).isFile()) {
                return QStringLiteral(
                           "Missing encrypted file for %1: %2\nRun 'Encrypt Offline' first.")
                    .arg(QLatin1String(image.label), *copy);
            }
        }
    }
    if (operation == QLatin1String("full") && !params.new_key && !per_board &&
        full_key(params).is_new) {
        return QStringLiteral("There is no key file at %1: a new key is made there only when "
                              "asked for")
            .arg(full_key(params).path);
    }
    if (operation_in(operation, {"flash", "flash_plain", "full", "encrypt_flash"}) &&
        !params.baud.isEmpty()) {
        if (const QString problem = baud_problem(params.baud); !problem.isEmpty()) {
            return problem;
        }
    }
    if (params.boot_watch && !params.boot_baud.isEmpty()) {
        if (const QString problem = baud_problem(params.boot_baud); !problem.isEmpty()) {
            return QStringLiteral("Boot log: %1").arg(problem);
        }
    }
    for (const auto& [folder, tool] : {std::pair{&params.esptool_path, "esptool"},
                                       std::pair{&params.espefuse_path, "espefuse"}}) {
        if (!folder->isEmpty() && !QFileInfo::exists(*folder)) {
            return QStringLiteral("The %1 folder does not exist: %2")
                .arg(QLatin1String(tool), *folder);
        }
    }
    return std::nullopt;
}

}  // namespace skarvel
