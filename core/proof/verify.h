#pragma once

// Proof that images written with on-chip encryption hold what the key file
// gives them: the ciphertext each image must have left in flash (the image
// padded with 0xFF to the chip's encryption block, encrypted by espsecure at
// its address with the key file) compared with the flash by one
// verify-flash run. esptool does not verify encrypted writes itself.

#include <QHash>
#include <QList>
#include <QString>

#include "core/engine_options.h"
#include "core/tools/plan_step.h"

namespace skarvel {

// The verification of `images` as a plan step; the expected ciphertexts go
// to scratch files named in its arguments.
PlanStep verify_step(const QString& chip, const QString& port, const QString& key_file,
                     const QList<FlashImage>& images);

// Offline copies this run made with the verify's key, by image: the key is
// copy_key(image path, address), the value the finished copy.
using MadeCopies = QHash<QString, QString>;
QString copy_key(const QString& image_path, quint32 address);

// Makes the expected ciphertext of each of the step's images in the scratch
// files its arguments name (the host-side work of a verification): a copy in
// `made` serves as it is, being that very ciphertext; the others are
// encrypted. Empty when all were made; else why not, with none left behind.
QString make_expected(const PlanStep& step, const QString& key_file,
                      const EngineOptions& options, const MadeCopies& made = {});
void remove_expected(const PlanStep& step);

// Runs the step: makes the expected ciphertexts, verifies, removes them.
// Empty when every image matched; else what went wrong, in words.
QString run_verify(const PlanStep& step, const QString& key_file, const EngineOptions& options,
                   const MadeCopies& made = {});

}  // namespace skarvel
