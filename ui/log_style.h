#pragma once

// How a log line stands out in a pane: errors, warnings and successes get a
// colour of their own. Each kind is found by the words the line already
// carries ("ERROR:", "WARNING:", "SUCCESS:", "Check OK:", a tool's "A fatal
// error occurred"), so a log read without colour (saved, copied, or by a
// screen reader) says the same.

#include <QString>

namespace skarvel {

enum class LineKind { Plain, Success, Warning, Error };

// The kind of a line, stamped ("[12:00:01] ERROR: ...") or not.
LineKind line_kind(const QString& line);

}  // namespace skarvel
