#include "core/clock.h"

namespace skarvel {

QString format_timestamp(const QTime& time) {
    return time.toString(QStringLiteral("HH:mm:ss"));
}

QString timestamp() {
    return format_timestamp(QTime::currentTime());
}

}  // namespace skarvel
