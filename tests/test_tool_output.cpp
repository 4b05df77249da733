// Which tool lines reach the log, and how output text is cut into lines.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/tools/output_keeper.h"
#include "core/tools/tool_output.h"
#include "core/tools/tool_run.h"
#include "tests/support/qt_print.h"

namespace skarvel {
namespace {

// Checks the steps that tool output goes through as text: cutting it into lines, marking each
// line's traits, filtering, stripping escape codes, hiding key bytes and keeping a bounded copy.
// The functions are called directly, with no tool or window involved. Tables pin down the named
// edge cases, while the bounded copy and the trait scan are compared with a plain reference worked
// out in the test, on random input with a fixed seed so that a failure can be repeated.
TEST(ToolOutput, LogFilterDropsBlankAndDeprecatedLines) {
    const struct {
        const char* line;
        bool logged;
    } cases[] = {
        {"Chip is ESP32-S2", true},
        {"", false},
        {"   ", false},
        {"\t \t", false},
        {"Warning: DEPRECATED: use write-flash", false},
        {"Warning: Deprecated: Command 'write_flash' is deprecated.", false},
        {"deprecated", false},
        {"dEpReCaTeD in any case", false},
        {"DEPRECATE (no D) stays", true},
        {"x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_should_log_line(QString::fromUtf8(c.line)), c.logged) << '"' << c.line << '"';
    }
}

TEST(ToolOutput, EscapeCodesAreRemovedFromLogCopies) {
    // The title row splits its literal after \x07 because a C++ hex escape takes every hex digit
    // that follows, and the "a" of "after" would become part of the number. The rows also show
    // that outer blanks are trimmed from the copy.
    const struct {
        const char* raw;
        const char* copy;
    } cases[] = {
        {"\x1b[0;33mWarning:\x1b[0m careful", "Warning: careful"},
        {"\x1b[1A\x1b[2KConnected to ESP32-S3 on /dev/ttyUSB0:",
         "Connected to ESP32-S3 on /dev/ttyUSB0:"},
        {"\x1b]0;title\x07"
         "after",
         "after"},
        {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
        {"\x1b(Bplain", "plain"},
        {"  no codes  ", "no codes"},
        {"dangling \x1b", "dangling"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log_copy(QString::fromUtf8(c.raw)), QString::fromUtf8(c.copy)) << c.copy;
    }
}

TEST(ToolOutput, LineEndsBecomeSingleLineFeeds) {
    EXPECT_EQ(normalise_line_ends("a\r\nb\rc\nd"), "a\nb\nc\nd");
    // Read from the left this is a lone CR, a CRLF pair and a lone LF, so three line ends;
    // counting each character by itself would give four.
    EXPECT_EQ(normalise_line_ends("\r\r\n\n"), "\n\n\n");
    EXPECT_EQ(normalise_line_ends("plain"), "plain");
}

TEST(ToolOutput, SplitterFindsLinesAcrossPieces) {
    const struct {
        const char* name;
        QStringList pieces;
        QStringList lines;  // completed lines, then the rest at the end
    } cases[] = {
        {"line feeds", {"a\nb\n"}, {"a", "b"}},
        {"lone carriage returns",
         {"\rWriting 10%\rWriting 20%\n"},
         {"", "Writing 10%", "Writing 20%"}},
        {"CRLF in one piece", {"a\r\nb\r\n"}, {"a", "b"}},
        {"CRLF split across pieces", {"a\r", "\nb\n"}, {"a", "b"}},
        {"CR at a piece's end, then text", {"a\r", "b\n"}, {"a", "b"}},
        {"line split across pieces", {"Wri", "ting", " done\n"}, {"Writing done"}},
        {"unfinished last line", {"a\nlast"}, {"a", "last"}},
        {"empty pieces", {"", "a", "", "\n"}, {"a"}},
        {"blank lines kept", {"\n\n"}, {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a fresh splitter, since one carries state between pieces: after "a\r" it
        // has to remember the CR, so that a "\n" opening the next piece does not add an empty
        // line.
        LineSplitter splitter;
        QStringList lines;
        const auto collect = [&lines](QStringView line, unsigned traits) {
            // The traits passed along must equal those of a scan over the complete line, also when
            // it was put together from "Wri", "ting" and " done".
            EXPECT_EQ(traits, line_traits::of(line)) << line.toString().toStdString();
            lines << line.toString();
        };
        for (const QString& piece : c.pieces) {
            splitter.feed(piece, collect);
        }
        // Hands over text that has no line end yet: "a\nlast" still yields "last", while "a\nb\n"
        // gains no empty third line.
        splitter.finish(collect);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(KeyBytes, WhatCouldBeKeyBytesIsHiddenAndNothingElse) {
    const QString key = "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff "
                        "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff";
    // 31 pairs with a space and one without make 32, the same length and spacing as the key, so
    // hiding it does not shift the rest of the line.
    const QString hidden = QString("?? ").repeated(31) + "??";
    const struct {
        QString line;
        QString shown;
    } cases[] = {
        {" - BLOCK_KEY0 -> [" + key + "]", " - BLOCK_KEY0 -> [" + hidden + "]"},
        {"   = " + key + " R/W ", "   = " + hidden + " R/W "},
        {"key: " + QString(key).remove(' '), "key: " + QString(64, '?')},
        // Not key bytes: a MAC, an address, fifteen pairs, a burn report.
        {"MAC:                02:11:22:33:44:55", "MAC:                02:11:22:33:44:55"},
        {"Writing at 0x00010000 [=====>    ]  20.0% 65536/327680 bytes...",
         "Writing at 0x00010000 [=====>    ]  20.0% 65536/327680 bytes..."},
        {QString("aa ").repeated(14) + "aa", QString("aa ").repeated(14) + "aa"},
        {"BURN BLOCK4  - OK (write block == read block)",
         "BURN BLOCK4  - OK (write block == read block)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_key_bytes(c.line), c.shown);
    }
}

TEST(OutputKeeper, KeepsTheHeadAndTheLastBytesWhateverTheReads) {
    std::mt19937 random(11);
    // With 64 bytes of head and 100 of tail, 164 is the largest output kept whole, hence the sizes
    // on both sides of it. Of 1000 bytes the middle 836 are lost.
    for (const int total : {0, 10, 64, 100, 163, 164, 1000, 5000}) {
        SCOPED_TRACE(total);
        QByteArray output(total, Qt::Uninitialized);
        for (int i = 0; i < total; ++i) {
            output[i] = char('a' + random() % 26);
        }
        OutputKeeper keeper(64, 100);
        for (int at = 0; at < total;) {
            // Sizes run from 0 to 229, so there are empty reads as well as single reads larger
            // than head and tail together.
            const int size = std::min<int>(total - at, int(random() % 230));
            keeper.append(output.constData() + at, size);
            at += size;
        }
        EXPECT_EQ(keeper.head(), output.left(64));
        EXPECT_EQ(keeper.truncated(), total > 164);
        // While nothing is lost, the tail is simply what follows the head: 100 bytes split into 64
        // and 36, and 64 or fewer leave it empty.
        EXPECT_EQ(keeper.tail(), total > 164 ? output.right(100) : output.mid(64));
    }
}

TEST(LineTraits, TheVectorisedScanAgreesWithTheDefinitionAtEveryLength) {
    // Characters that decide a trait, and ordinary ones, at every position of
    // lines of every length around the eight-character blocks.
    const char16_t alphabet[] = {u'a', u' ', u'\t', 0x0b, u'\r' + 1, 0x1b, u'p',
                                 u'P', 0x7f, 0x80, 0xe9, 0x2028, 0x3000, 0x0001};
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        // Lengths from 0 to 40 allow for the empty line, lines shorter than one block and whole
        // blocks with any remainder.
        std::u16string line(size_t(random() % 41), u'a');
        for (char16_t& c : line) {
            c = alphabet[random() % std::size(alphabet)];
        }
        unsigned expected = 0;
        for (const char16_t c : line) {
            // Setting bit 0x20 folds P onto p and is exact here, as only 0x50 and 0x70 give 0x70.
            expected |= (c == 0x1b ? line_traits::ESCAPE : 0) |
                        ((c | 0x20) == u'p' ? line_traits::LETTER_P : 0) |
                        (c >= 0x80 ? line_traits::WIDE : 0);
            // The range from tab to carriage return is 0x09 to 0x0d. The alphabet's 0x0e lies just
            // past it and counts as visible, as do 0x01, 0x1b and 0x7f.
            if (c < 0x80 && c != u' ' && !(c >= u'\t' && c <= u'\r')) {
                expected |= line_traits::VISIBLE;
            }
        }
        const unsigned traits = line_traits::of(line.data(), line.data() + line.size());
        // Beyond ASCII the visible trait is Unicode's to decide, elsewhere.
        const unsigned mask = (expected & line_traits::WIDE) ? ~line_traits::VISIBLE : ~0u;
        ASSERT_EQ(traits & mask, expected & mask) << "length " << line.size();
    }
}

}  // namespace
}  // namespace skarvel
