/*
 * Formats wall-clock times for log lines; stamped_line reads the clock at the moment it is called.
 */
#include "core/clock.h"

namespace skarvel {

QString format_timestamp(const QTime& time) {
    return time.toString(QStringLiteral("HH:mm:ss"));
}

QString timestamp() {
    return format_timestamp(QTime::currentTime());
}

QString stamped_line(const QString& line) {
    return line.isEmpty() ? line : QStringLiteral("[%1] %2").arg(timestamp(), line);
}

}  // namespace skarvel
