#pragma once

// Whether an operation may start with the given parameters: the rules every
// front end applies before it starts one, in order; the first rule that
// fails gives the message.

#include <QString>
#include <optional>

#include "core/operations/operation_params.h"

namespace skarvel {

// Operations that can burn eFuses, and so are confirmed first.
bool can_burn_efuses(const QString& operation);

// The question asked before such an operation, "Continue?" last. With
// `uart_disable` it says that the board can then never be flashed over its
// serial port again.
QString confirmation_text(const QString& operation, bool uart_disable);

// A message when the operation must not start; absent when it may. A
// partition table that cannot be read is reported as a message too.
std::optional<QString> validate_operation(const QString& operation, const OperationParams& params);

}  // namespace skarvel
