#include "core/tools/tool_output.h"

#include <QRegularExpression>

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

namespace {

unsigned traits_of_tail(const char16_t* begin, const char16_t* end) {
    unsigned traits = 0;
    for (const char16_t* it = begin; it != end; ++it) {
        const unsigned c = *it;
        if (c >= 0x80) {
            traits |= line_traits::WIDE;
            continue;
        }
        traits |= (c == 0x1b ? line_traits::ESCAPE : 0) |
                  ((c | 0x20) == u'p' ? line_traits::LETTER_P : 0) |
                  (c != u' ' && (c < u'\t' || c > u'\r') ? line_traits::VISIBLE : 0);
    }
    return traits;
}

}  // namespace

unsigned line_traits::of(const char16_t* begin, const char16_t* end) {
#ifdef __SSE2__
    if (end - begin < 8) {
        return traits_of_tail(begin, end);
    }
    // Eight characters at a time: every line of a flood passes through here.
    const __m128i escape_char = _mm_set1_epi16(0x1b);
    const __m128i case_bit = _mm_set1_epi16(0x20);
    const __m128i p_char = _mm_set1_epi16(u'p');
    const __m128i space = _mm_set1_epi16(u' ');
    const __m128i below_tab = _mm_set1_epi16(u'\t');
    const __m128i above_cr = _mm_set1_epi16(u'\r');
    const __m128i high_bits = _mm_set1_epi16(short(0xFF80));
    const __m128i zero = _mm_setzero_si128();
    __m128i escape = zero;
    __m128i p = zero;
    __m128i visible = zero;
    __m128i ascii = _mm_set1_epi16(-1);
    const auto block = [&](const char16_t* at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        escape = _mm_or_si128(escape, _mm_cmpeq_epi16(v, escape_char));
        p = _mm_or_si128(p, _mm_cmpeq_epi16(_mm_or_si128(v, case_bit), p_char));
        // Signed comparisons: right for ASCII, and a wide character is
        // decided elsewhere anyway.
        const __m128i outside = _mm_or_si128(_mm_cmplt_epi16(v, below_tab),
                                             _mm_cmpgt_epi16(v, above_cr));
        visible = _mm_or_si128(visible, _mm_andnot_si128(_mm_cmpeq_epi16(v, space), outside));
        ascii = _mm_and_si128(ascii, _mm_cmpeq_epi16(_mm_and_si128(v, high_bits), zero));
    };
    for (const char16_t* it = begin; end - it > 8; it += 8) {
        block(it);
    }
    // The last eight, overlapping the block before: harmless for traits
    // that are only ever or-ed together.
    block(end - 8);
    return (_mm_movemask_epi8(escape) ? ESCAPE : 0) | (_mm_movemask_epi8(p) ? LETTER_P : 0) |
           (_mm_movemask_epi8(visible) ? VISIBLE : 0) |
           (_mm_movemask_epi8(ascii) != 0xFFFF ? WIDE : 0);
#else
    return traits_of_tail(begin, end);
#endif
}

unsigned line_traits::of(QStringView line) {
    return of(line.utf16(), line.utf16() + line.size());
}

qsizetype line_traits::find_char(const char16_t* data, qsizetype from, qsizetype n, char16_t c) {
    // A byte search for the character's low byte, then a look at the whole
    // character: a match in the high byte of another one, or a low byte
    // whose high byte is not 0, is passed over.
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    const unsigned char low = static_cast<unsigned char>(c & 0xff);
    qsizetype at = 2 * from;
    const qsizetype end = 2 * n;
    while (at < end) {
        const void* hit = std::memchr(bytes + at, low, size_t(end - at));
        if (hit == nullptr) {
            return -1;
        }
        const qsizetype offset = static_cast<const unsigned char*>(hit) - bytes;
        if (offset % 2 == 0 && data[offset / 2] == c) {
            return offset / 2;
        }
        at = offset + 1;
    }
    return -1;
}

void log_tool_line(const LogFn& log_fn, QStringView line, const QString& prefix) {
    if (log_fn) {
        log_tool_line(log_fn, line, line_traits::of(line), prefix);
    }
}

void log_tool_line(const LogFn& log_fn, QStringView line, unsigned traits,
                   const QString& prefix) {
    if (!log_fn) {
        return;
    }
    if (!(traits & line_traits::ESCAPE)) {
        const bool shown = (traits & line_traits::WIDE)
                               ? _should_log_line(line)
                               : (traits & line_traits::VISIBLE) &&
                                     (!(traits & line_traits::LETTER_P) ||
                                      !contains_deprecated(line));
        if (shown) {
            // A buffer kept per thread: while the sink keeps no copy of what it
            // is given, no line costs an allocation.
            thread_local QString copy;
            copy.resize(0);
            copy.append(prefix);
            copy.append(line.trimmed());
            log_fn(copy);
        }
        return;
    }
    const QString copy = strip_ansi(line);
    if (_should_log_line(copy)) {
        log_fn(prefix + copy.trimmed());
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

QString base_mac_from_output(const QString& text) {
    static const QRegularExpression base(
        QStringLiteral("^\\s*BASE MAC:\\s*((?:[0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2})\\s*$"),
        QRegularExpression::MultilineOption);
    static const QRegularExpression mac(
        QStringLiteral("^\\s*MAC:\\s*((?:[0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2})\\s*$"),
        QRegularExpression::MultilineOption);
    const QString clean = strip_ansi(text);
    if (const auto m = base.match(clean); m.hasMatch()) {
        return m.captured(1).toLower();
    }
    if (const auto m = mac.match(clean); m.hasMatch()) {
        return m.captured(1).toLower();
    }
    return {};
}

}  // namespace skarvel
