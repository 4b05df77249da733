#pragma once

// Whether an operation may start with the given parameters: the rules every
// front end applies before it starts one, in order; the first rule that
// fails gives the message.

#include <QString>
#include <optional>

#include "core/operations/operation_params.h"
#include "core/firmware/image_check.h"
#include "core/operations/plan.h"

namespace skarvel {

// Operations that can burn eFuses, and so are confirmed first.
bool can_burn_efuses(const QString& operation);

// Operations whose plan is confirmed before it runs: those that can burn
// eFuses, and the erase of a whole flash.
bool asks_first(const QString& operation);

// The question asked before a plan that burns eFuses or erases the flash,
// "Continue?" last: the board (port, chip, MAC), the key file with its short
// fingerprint, the new key "full" will make, a half-burned board whose
// burned key cannot be compared with the key file, every eFuse that will
// change (from -> to) with what it takes away, whether the board is left in
// development mode, and with "Disable UART download mode" that the board can
// then never be flashed over its serial port again.
QString confirmation_text(const Plan& plan);

// The images given, each at its flash address for the chosen chip, in
// flash order (a path left empty is left out).
QList<ImageFacts> given_images(const OperationParams& params);

// The key file "full" will use, and whether it will be made new (nothing is
// at that path yet).
struct FullKey {
    QString path;
    bool is_new = false;
};
FullKey full_key(const OperationParams& params);

// A message when the operation must not start; absent when it may. A
// partition table that cannot be read is reported as a message too, and so
// are a baud rate the tools do not take and a tool folder that does not
// exist.
std::optional<QString> validate_operation(const QString& operation, const OperationParams& params);

}  // namespace skarvel
