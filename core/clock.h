#pragma once

#include <QString>
#include <QTime>

namespace skarvel {

// The local wall-clock time as HH:MM:SS on the 24-hour clock. Every log line
// of an operation starts with it.
QString timestamp();

// The same format for a given time; timestamp() is format_timestamp(now).
QString format_timestamp(const QTime& time);

}  // namespace skarvel
