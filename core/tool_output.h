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

// Logs `line` through `log_fn` (if given) when it passes the filter, as its
// log copy with `prefix` in front.
void log_tool_line(const LogFn& log_fn, QStringView line, const QString& prefix = {});

// "\r\n", a lone "\r" and "\n" each become a single "\n".
QString normalise_line_ends(const QString& text);

// Splits text arriving in pieces into lines. A line ends at "\r\n", a lone
// "\r" or "\n"; a "\r" at the end of a piece waits for the next piece, so a
// "\r\n" split across reads is still one line end. Lines are handed to a
// callback as views, without their line ends, valid during the call only.
// A line longer than MAX_LINE_CHARS is handed on in pieces of that length:
// output without line ends must not grow without bound.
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
    for (qsizetype i = start; i < n; ++i) {
        const char16_t c = data[i];
        if (c != u'\n' && c != u'\r') {
            continue;
        }
        if (pending_.isEmpty()) {
            on_line(piece.mid(start, i - start));
        } else {
            pending_.append(piece.mid(start, i - start));
            on_line(QStringView(pending_));
            pending_.clear();
        }
        if (c == u'\r') {
            if (i + 1 == n) {
                pending_cr_ = true;
            } else if (data[i + 1] == u'\n') {
                ++i;
            }
        }
        start = i + 1;
    }
    pending_.append(piece.mid(start));
    while (pending_.size() >= MAX_LINE_CHARS) {
        on_line(QStringView(pending_).left(MAX_LINE_CHARS));
        pending_.remove(0, MAX_LINE_CHARS);
    }
}

template <typename OnLine>
void LineSplitter::finish(OnLine&& on_line) {
    pending_cr_ = false;
    if (!pending_.isEmpty()) {
        on_line(QStringView(pending_));
        pending_.clear();
    }
}

}  // namespace skarvel
