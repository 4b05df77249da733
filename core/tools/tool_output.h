#pragma once

// Text handling for device-tool output: which lines may be logged, how
// lines end, and removing terminal escape codes.

#include <QString>
#include <QStringList>
#include <QStringView>

#include "core/log_sink.h"

namespace skarvel {

// True if the line may be logged: it holds a character that is not white
// space and does not contain "DEPRECATED" in any letter case.
bool _should_log_line(QStringView line);

// Removes ANSI escape sequences (colours, cursor movement). Tools print
// them into pipes when TERM names a colour terminal; in a log they are
// garbage and can hide the text the program looks for.
QString strip_ansi(QStringView text);

// The copy of a tool line that goes to a log: escape codes removed, then
// surrounding white space.
QString log_copy(QStringView line);

// What decides whether and how a tool line is logged, as bits: found for
// each character in the same pass that splits the output into lines, since
// every line of a flood passes through here.
namespace line_traits {
inline constexpr unsigned ESCAPE = 1;   // an escape code
inline constexpr unsigned LETTER_P = 2;  // "p" or "P", which "deprecated" needs
inline constexpr unsigned VISIBLE = 4;  // an ASCII character that is not white space
inline constexpr unsigned WIDE = 8;     // beyond ASCII: Unicode decides its white space

// The traits of the characters [begin, end).
unsigned of(const char16_t* begin, const char16_t* end);

// The position of the first `c` in [from, n) of `data`, or -1; found with
// the C library's vectorised byte search.
qsizetype find_char(const char16_t* data, qsizetype from, qsizetype n, char16_t c);

unsigned of(QStringView line);
}  // namespace line_traits

// Logs `line` through `log_fn` (if given) when it passes the filter, as its
// log copy with `prefix` in front. `traits` are the line's, when known.
void log_tool_line(const LogFn& log_fn, QStringView line, const QString& prefix = {});
void log_tool_line(const LogFn& log_fn, QStringView line, unsigned traits,
                   const QString& prefix = {});

// "\r\n", a lone "\r" and "\n" each become a single "\n".
QString normalise_line_ends(const QString& text);

// Splits text arriving in pieces into lines. A line ends at "\r\n", a lone
// "\r" or "\n"; a "\r" at the end of a piece waits for the next piece, so a
// "\r\n" split across reads is still one line end. Lines are handed to a
// callback as views, without their line ends, valid during the call only,
// with their line_traits bits. A line longer than MAX_LINE_CHARS is handed
// on in pieces of that length: output without line ends must not grow
// without bound.
class LineSplitter {
  public:
    static constexpr qsizetype MAX_LINE_CHARS = 64 * 1024;

    template <typename OnLine>
    void feed(QStringView piece, OnLine&& on_line);
    // At the end of the output: the unfinished last line, if any.
    template <typename OnLine>
    void finish(OnLine&& on_line);

  private:
    QString pending_;
    bool pending_cr_ = false;
};

template <typename OnLine>
void LineSplitter::feed(QStringView piece, OnLine&& on_line) {
    qsizetype start = 0;
    const qsizetype n = piece.size();
    if (pending_cr_) {
        pending_cr_ = false;
        if (n > 0 && piece.at(0) == u'\n') {
            start = 1;  // the second half of a "\r\n" split across pieces
        }
    }
    const char16_t* data = piece.utf16();
    // The next "\n" and "\r"; each search runs again only once its find
    // has been passed, so a piece is searched once for each.
    qsizetype next_lf = line_traits::find_char(data, start, n, u'\n');
    qsizetype next_cr = line_traits::find_char(data, start, n, u'\r');
    while (next_lf >= 0 || next_cr >= 0) {
        const qsizetype i = next_cr < 0 || (next_lf >= 0 && next_lf < next_cr) ? next_lf : next_cr;
        if (pending_.isEmpty()) {
            on_line(piece.mid(start, i - start), line_traits::of(data + start, data + i));
        } else {
            pending_.append(piece.mid(start, i - start));
            on_line(QStringView(pending_), line_traits::of(pending_));
            pending_.clear();
        }
        qsizetype next = i + 1;
        if (data[i] == u'\r') {
            if (next == n) {
                pending_cr_ = true;
            } else if (data[next] == u'\n') {
                ++next;
            }
        }
        start = next;
        if (next_lf >= 0 && next_lf < start) {
            next_lf = line_traits::find_char(data, start, n, u'\n');
        }
        if (next_cr >= 0 && next_cr < start) {
            next_cr = line_traits::find_char(data, start, n, u'\r');
        }
    }
    pending_.append(piece.mid(start));
    while (pending_.size() >= MAX_LINE_CHARS) {
        const QStringView part = QStringView(pending_).left(MAX_LINE_CHARS);
        on_line(part, line_traits::of(part));
        pending_.remove(0, MAX_LINE_CHARS);
    }
}

template <typename OnLine>
void LineSplitter::finish(OnLine&& on_line) {
    pending_cr_ = false;
    if (!pending_.isEmpty()) {
        on_line(QStringView(pending_), line_traits::of(pending_));
        pending_.clear();
    }
}

// The 6-byte base MAC from a tool's connect lines ("BASE MAC:" where
// present, else a 6-byte "MAC:"), lower case; empty when there is none.
QString base_mac_from_output(const QString& text);

}  // namespace skarvel
