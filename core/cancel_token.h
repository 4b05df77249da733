#pragma once

#include <atomic>

namespace skarvel {

// A request to stop the running operation. Any thread may raise it; the
// thread doing the work polls it. Once raised it stays raised.
class CancelToken {
  public:
    void request() { requested_.store(true, std::memory_order_relaxed); }
    bool requested() const { return requested_.load(std::memory_order_relaxed); }

  private:
    std::atomic<bool> requested_{false};
};

}  // namespace skarvel
