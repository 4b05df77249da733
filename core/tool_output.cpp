#include "core/tool_output.h"

namespace skarvel {

namespace {

// Case-insensitive search for "deprecated"; called for every tool line, so
// it avoids the general (Unicode case-folding) search.
bool contains_deprecated(QStringView line) {
    static constexpr char16_t word[] = u"deprecated";
    constexpr qsizetype length = 10;
    const char16_t* data = line.utf16();
    for (qsizetype i = 0; i + length <= line.size(); ++i) {
        if ((data[i] | 0x20) != u'd') {
            continue;
        }
        qsizetype k = 1;
        while (k < length && data[i + k] < 0x80 && (data[i + k] | 0x20) == word[k]) {
            ++k;
        }
        if (k == length) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool _should_log_line(QStringView line) {
    bool visible = false;
    for (const QChar c : line) {
        if (!c.isSpace()) {
            visible = true;
            break;
        }
    }
    return visible && !contains_deprecated(line);
}

QString strip_ansi(QStringView text) {
    const QChar esc(0x1b);
    if (!text.contains(esc)) {
        return text.toString();
    }
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c != esc) {
            out.append(c);
            continue;
        }
        if (i + 1 >= n) {
            break;
        }
        const QChar kind = text.at(i + 1);
        if (kind == QLatin1Char('[')) {
            // CSI: parameters and intermediates, then one final byte 0x40-0x7e.
            qsizetype j = i + 2;
            while (j < n && (text.at(j).unicode() < 0x40 || text.at(j).unicode() > 0x7e)) {
                ++j;
            }
            i = j;
        } else if (kind == QLatin1Char(']')) {
            // OSC: ends with BEL or ESC backslash.
            qsizetype j = i + 2;
            while (j < n && text.at(j).unicode() != 0x07 &&
                   !(text.at(j) == esc && j + 1 < n && text.at(j + 1) == QLatin1Char('\\'))) {
                ++j;
            }
            i = (j < n && text.at(j) == esc) ? j + 1 : j;
        } else if (QStringLiteral("()*+").contains(kind)) {
            // Character-set designation: ESC ( B and the like.
            i += 2;
        } else {
            // Two-character sequences such as ESC 7 (save cursor).
            i += 1;
        }
    }
    return out;
}

QString log_copy(QStringView line) {
    return strip_ansi(line).trimmed();
}

void log_tool_line(const LogFn& log_fn, QStringView line, const QString& prefix) {
    if (!log_fn) {
        return;
    }
    if (line.contains(QChar(0x1b))) {
        const QString copy = strip_ansi(line);
        if (_should_log_line(copy)) {
            log_fn(prefix + copy.trimmed());
        }
    } else if (_should_log_line(line)) {
        log_fn(prefix + line.trimmed().toString());
    }
}

QString normalise_line_ends(const QString& text) {
    if (!text.contains(QLatin1Char('\r'))) {
        return text;
    }
    QString out = text;
    out.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    out.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return out;
}

}  // namespace skarvel
