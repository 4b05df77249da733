#pragma once

// What every run against a board is told about the serial link: the baud
// the user chose. One place adds it, for the runs themselves and for the
// commands a plan shows, so that what is shown is what runs.

#include <QStringList>

#include "core/tools/tool_set.h"

namespace skarvel {

// `args` of a run of `tool`, with the link's baud where the run talks to a
// board (esptool given a port) and names no baud of its own. An empty `baud`
// leaves the tool's default.
QStringList linked_args(Tool tool, const QStringList& args, const QString& baud);

// Sets a global option of a run on a board: replaced where given, else
// placed right after the port, before the sub-command (where version 5
// wants every global option).
void set_global_option(QStringList& args, const QString& option, const QString& value);

}  // namespace skarvel
