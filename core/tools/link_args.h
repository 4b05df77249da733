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

}  // namespace skarvel
