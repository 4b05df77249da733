#pragma once

#include <atomic>

namespace skarvel {

// A request to stop the running operation. Any thread may raise it; the
// thread doing the work polls it. Once raised it stays raised.
//
// The worker also marks the steps that are never interrupted (eFuse burns),
// so that whoever raises the request can say at once that it will take
// effect only when the burn has ended.
class CancelToken {
  public:
    void request() { requested_.store(true, std::memory_order_relaxed); }
    bool requested() const { return requested_.load(std::memory_order_relaxed); }

    bool in_uninterruptible_step() const { return uninterruptible_.load() > 0; }

    // Marks an uninterruptible step for its lifetime.
    class Uninterruptible {
      public:
        explicit Uninterruptible(const CancelToken* token) : token_(token) {
            if (token_ != nullptr) {
                ++token_->uninterruptible_;
            }
        }
        ~Uninterruptible() {
            if (token_ != nullptr) {
                --token_->uninterruptible_;
            }
        }
        Uninterruptible(const Uninterruptible&) = delete;
        Uninterruptible& operator=(const Uninterruptible&) = delete;

      private:
        const CancelToken* token_;
    };

  private:
    std::atomic<bool> requested_{false};
    mutable std::atomic<int> uninterruptible_{0};
};

}  // namespace skarvel
