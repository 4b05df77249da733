#pragma once

// Keeps the start and the end of a child's output, in a bounded amount of
// memory whatever the child prints.

#include <QByteArray>

namespace skarvel {

class OutputKeeper {
  public:
    OutputKeeper(qsizetype head_limit, qsizetype tail_limit)
        : head_limit_(head_limit), tail_limit_(tail_limit) {}

    void append(const char* data, qsizetype size) {
        const qsizetype to_head = qMin(size, head_limit_ - head_.size());
        if (to_head > 0) {
            head_.append(data, to_head);
            data += to_head;
            size -= to_head;
        }
        if (size <= 0) {
            return;
        }
        tail_.append(data, size);
        // Trimmed in steps, so that a flood costs one move per tail's worth
        // of output rather than one per read.
        if (tail_.size() > 2 * tail_limit_) {
            dropped_ += tail_.size() - tail_limit_;
            tail_.remove(0, tail_.size() - tail_limit_);
        }
    }

    // Output was dropped between the head and the tail.
    bool truncated() const { return dropped_ > 0; }
    const QByteArray& head() const { return head_; }
    const QByteArray& tail() const { return tail_; }

  private:
    qsizetype head_limit_;
    qsizetype tail_limit_;
    qsizetype dropped_ = 0;
    QByteArray head_;
    QByteArray tail_;
};

}  // namespace skarvel
