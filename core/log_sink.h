#pragma once

#include <QString>
#include <functional>

namespace skarvel {

// Receives one line of text; may be empty (absent), in which case engine
// functions log nothing and decide the same way.
using LogFn = std::function<void(const QString& line)>;

// Logs a line when there is a sink.
inline void log_line(const LogFn& log_fn, const QString& line) {
    if (log_fn) {
        log_fn(line);
    }
}

}  // namespace skarvel
