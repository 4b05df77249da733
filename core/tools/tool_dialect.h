#pragma once

// How one tool of a set spells its command line. Skarvel writes every
// command line as version 5 spells it (dashed sub-commands, options and
// reset modes); a tool of version 4 gets the same command line in its own
// spelling, with what its version lacks left out. The differences are data
// (a table of spellings and a few switches), so that no builder or reader
// carries a branch per version. Each tool of a set has its own dialect: a
// set labelled 5.0.dev1 pairs a version-5 esptool with version-4 espefuse
// and espsecure.

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

#include "core/tools/tool_set.h"

namespace skarvel {

// The major and minor number a version starts with ("4.7.0": 4 and 7,
// "5.0.dev1": 5 and 0); absent where it starts with no number.
std::optional<std::pair<int, int>> major_minor(const QString& version);

// The dialect of a tool that answered `version` ("4.7.0") in `dialect` (4
// or 5, as its help showed).
ToolDialect dialect_of(const QString& version, int dialect);

// `args` (version 5's spelling) as `tool` of `dialect` takes them.
QStringList spoken_args(Tool tool, const ToolDialect& dialect, const QStringList& args);

}  // namespace skarvel
