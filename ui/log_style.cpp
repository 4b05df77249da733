/*
 * Sorts a log line into error, warning, success or plain by the words it starts with, once a clock
 * stamp and outer spaces are taken off. The groups are tried from error down, and words further
 * along the line do not count.
 */
#include "ui/log_style.h"

#include <QRegularExpression>

namespace skarvel {

namespace {

bool starts_with_any(const QString& text, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (text.startsWith(QLatin1String(word))) {
            return true;
        }
    }
    return false;
}

}  // namespace

LineKind line_kind(const QString& line) {
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
    QString text = line;
    if (const QRegularExpressionMatch m = stamp.match(text); m.hasMatch()) {
        // The stamp is 11 characters long, so "[12:00:01] ERROR: x" is judged as "ERROR: x".
        text = text.mid(m.capturedLength());
    }
    text = text.trimmed();
    if (starts_with_any(text, {"ERROR", "FATAL ERROR", "PERMISSION DENIED", "NOT done:", "Failed:",
                               "A fatal error occurred", "Verification failed"})) {
        return LineKind::Error;
    }
    if (starts_with_any(text, {"WARNING", "Warning:", "CANCELLED", "Cancel requested"})) {
        return LineKind::Warning;
    }
    if (starts_with_any(text, {"SUCCESS", "Success:", "Check OK:", "OK:", "Done:",
                               "Hash of data verified.", "Verification successful"})) {
        return LineKind::Success;
    }
    return LineKind::Plain;
}

}  // namespace skarvel
