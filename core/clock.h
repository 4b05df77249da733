#pragma once

#include <QString>
#include <QTime>

namespace skarvel {

// The local wall-clock time as HH:MM:SS on the 24-hour clock. Every log line
// of an operation starts with it.
QString timestamp();

// The same format for a given time; timestamp() is format_timestamp(now).
QString format_timestamp(const QTime& time);

// An operation's log line as people see it: "[HH:MM:SS] line". A blank line
// (a pause between sections) stays blank: a bare time says nothing.
QString stamped_line(const QString& line);

}  // namespace skarvel
