#pragma once

#include <QWidget>

#include "core/firmware/flash_layout.h"

namespace skarvel {

// A picture of the flash: the partitions of the selected table above, the
// images to be written below, each at its address with its name, on a bar
// as long as the flash (its first 64 KiB, where the small images sit, drawn
// wider so that they can be read). What the pre-flight would refuse is
// drawn in red and said under the bar, as is what stays readable on the
// chip once it is encrypted (those partitions hatched). A region's tooltip gives its
// addresses, size and problems.
class FlashMap : public QWidget {
    Q_OBJECT

  public:
    explicit FlashMap(QWidget* parent = nullptr);

    // `reserved`: the bytes below the bootloader that no image may take
    // (0 where the bootloader sits at 0x0).
    void set_layout(const FlashLayout& layout, quint64 reserved);
    const FlashLayout& layout() const { return layout_; }
    // What is wrong, one line each, as drawn under the bar.
    QStringList problems() const { return layout_.problems(); }
    // What flash encryption leaves readable, and what the table's flags
    // would break, as drawn under the bar (empty without a table).
    QStringList coverage_lines() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

  private:
    struct Drawn {
        QRectF rect;
        const FlashRegion* region;
    };
    double x_of(quint64 address, const QRectF& bar) const;
    QList<Drawn> drawn(const QRectF& area) const;
    QRectF bar_area() const;
    const PartitionCover* cover_of(const FlashRegion* region) const;

    FlashLayout layout_;
    quint64 reserved_ = 0;
};

}  // namespace skarvel
