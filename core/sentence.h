#pragma once

// Parts of a message put together as sentences: a detail that a tool or a
// check worded on its own ("this board's key is ...", "... doesn't exist.",
// "Wrong chip argument?") gets its first letter upper case and exactly one
// full stop, so that what follows it reads as the next sentence.

#include <QString>

namespace skarvel {

inline QString as_sentence(QString text) {
    text = text.trimmed();
    if (text.isEmpty()) {
        return text;
    }
    text[0] = text[0].toUpper();
    const QChar last = text.back();
    if (last != QLatin1Char('.') && last != QLatin1Char('?') && last != QLatin1Char('!')) {
        text += QLatin1Char('.');
    }
    return text;
}

}  // namespace skarvel
