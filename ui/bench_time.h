#pragma once

// The bench's working time: from a board's start while none ran to the end
// of the last one running. Boards per hour count over it, so a watch that
// waits with no board plugged in does not lower the rate.

#include <QtGlobal>
#include <algorithm>

namespace skarvel {

class BenchTime {
  public:
    void reset() { *this = BenchTime(); }
    void board_started(qint64 now_ms) {
        if (running_++ == 0) {
            since_ms_ = now_ms;
        }
    }
    void board_ended(qint64 now_ms) {
        if (running_ > 0 && --running_ == 0) {
            busy_ms_ += now_ms - since_ms_;
        }
    }
    qint64 busy_ms(qint64 now_ms) const {
        return busy_ms_ + (running_ > 0 ? now_ms - since_ms_ : 0);
    }
    // Boards done over the working time; at least a second is counted, so
    // the first board's rate is not infinite.
    int per_hour(int done, qint64 now_ms) const {
        const double hours = double(std::max<qint64>(busy_ms(now_ms), 1000)) / 3'600'000.0;
        return qRound(done / hours);
    }

  private:
    int running_ = 0;
    qint64 since_ms_ = 0;
    qint64 busy_ms_ = 0;
};

}  // namespace skarvel
