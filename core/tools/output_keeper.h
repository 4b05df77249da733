#pragma once

// Keeps the start and the end of a child's output, in a bounded amount of
// memory whatever the child prints: the head in a buffer of its own, the
// tail in a ring allocated once, so that a flood costs one copy per byte and
// no allocation.

#include <QByteArray>
#include <cstring>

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
        if (ring_.isEmpty()) {
            ring_.resize(tail_limit_);
        }
        if (size >= tail_limit_) {
            // Only its last tail's worth can be kept.
            dropped_ += filled_ + size - tail_limit_;
            std::memcpy(ring_.data(), data + size - tail_limit_, size_t(tail_limit_));
            position_ = 0;
            filled_ = tail_limit_;
            return;
        }
        const qsizetype first = qMin(size, tail_limit_ - position_);
        std::memcpy(ring_.data() + position_, data, size_t(first));
        std::memcpy(ring_.data(), data + first, size_t(size - first));
        position_ = (position_ + size) % tail_limit_;
        const qsizetype total = filled_ + size;
        dropped_ += qMax<qsizetype>(0, total - tail_limit_);
        filled_ = qMin(total, tail_limit_);
    }

    // Output was dropped between the head and the tail.
    bool truncated() const { return dropped_ > 0; }
    const QByteArray& head() const { return head_; }
    // What follows the head, oldest first (all of it unless truncated).
    QByteArray tail() const {
        if (filled_ < tail_limit_) {
            return ring_.left(filled_);
        }
        return ring_.mid(position_) + ring_.left(position_);
    }

  private:
    qsizetype head_limit_;
    qsizetype tail_limit_;
    qsizetype dropped_ = 0;
    QByteArray head_;
    QByteArray ring_;
    qsizetype position_ = 0;  // where the next byte goes in the ring
    qsizetype filled_ = 0;    // bytes of the ring in use
};

}  // namespace skarvel
