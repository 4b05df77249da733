#pragma once

#include <QString>
#include <functional>

namespace skarvel {

// Receives one line of text; may be empty (absent), in which case engine
// functions log nothing and decide the same way.
using LogFn = std::function<void(const QString& line)>;

}  // namespace skarvel
