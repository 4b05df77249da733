#include "ui/flash_map.h"

#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include "ui/theme.h"

namespace skarvel {

namespace {

// The bootloader, the table and (in the usual tables) the OTA data lie below.
constexpr quint64 SMALL_END = 0x10000;
// On an even scale the first 0x10000 bytes of a 4 MB flash would get 1/64 of the width, too little
// to show the small regions there.
constexpr double SMALL_SHARE = 0.3;     // of the bar's width
constexpr int LANE = 15;
constexpr int GAP = 2;

QString hex(quint64 value) {
    return QStringLiteral("0x%1").arg(value, 0, 16);
}

// Whole megabytes first, then kilobytes with one decimal only when they don't come out even:
// 0x400000 gives "4 MB", 0x140000 "1280 KB", 1536 "1.5 KB" and 500 "500 bytes".
QString size_of(quint64 bytes) {
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) {
        return QStringLiteral("%1 MB").arg(bytes / (1024 * 1024));
    }
    if (bytes >= 1024) {
        return QStringLiteral("%1 KB").arg(double(bytes) / 1024.0, 0, 'f', bytes % 1024 ? 1 : 0);
    }
    return QStringLiteral("%1 bytes").arg(bytes);
}

}  // namespace

FlashMap::FlashMap(QWidget* parent) : QWidget(parent) {
    setMouseTracking(true);
    // The fixed vertical policy makes the layout use exactly sizeHint's height.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void FlashMap::set_layout(const FlashLayout& layout, quint64 reserved) {
    layout_ = layout;
    reserved_ = reserved;
    // The number of problems changes the height, so the parent layout has to ask for the size
    // again. update() is needed too, for a new layout of the same height.
    updateGeometry();
    update();
}

// The address labels and the flash size under the lanes, then a line per problem.
QSize FlashMap::sizeHint() const {
    const int lines = 1 + int(layout_.problems().size()) + int(coverage_lines().size());
    return {400, 2 * LANE + GAP + lines * fontMetrics().height() + 2};
}

QStringList FlashMap::coverage_lines() const {
    if (!layout_.coverage) {
        return {};
    }
    return QStringList{layout_.coverage->summary()} + layout_.coverage->refusals +
           layout_.coverage->warnings;
}

const PartitionCover* FlashMap::cover_of(const FlashRegion* region) const {
    if (!layout_.coverage) {
        return nullptr;
    }
    const qsizetype index = region - layout_.partitions.constData();
    if (index < 0 || index >= layout_.partitions.size() ||
        index >= layout_.coverage->partitions.size()) {
        return nullptr;
    }
    return &layout_.coverage->partitions[index];
}

QSize FlashMap::minimumSizeHint() const {
    return {200, sizeHint().height()};
}

QRectF FlashMap::bar_area() const {
    // The one pixel margin leaves room for the outlines at the widget's edge.
    return QRectF(1, 1, width() - 2, 2 * LANE + GAP);
}

// Maps an address to a position on a scale of two straight parts. On a bar 400 wide starting at 0,
// with 4 MB of flash, 0x8000 lands at 60, 0x10000 at 120 and 0x210000 at about 262. Addresses past
// the end stay at the right edge.
double FlashMap::x_of(quint64 address, const QRectF& bar) const {
    // At least 0x20000, so an unknown size of 0 can't make the divisor below zero or negative.
    const double total = double(std::max<qint64>(layout_.flash_size, qint64(SMALL_END) * 2));
    const double small = bar.width() * SMALL_SHARE;
    if (address <= SMALL_END) {
        return bar.left() + small * double(address) / double(SMALL_END);
    }
    const double rest = (double(std::min<quint64>(address, quint64(total))) - SMALL_END) /
                        (total - SMALL_END);
    return bar.left() + small + (bar.width() - small) * rest;
}

QList<FlashMap::Drawn> FlashMap::drawn(const QRectF& area) const {
    QList<Drawn> shapes;
    const auto lane = [&](const QList<FlashRegion>& regions, double top) {
        for (const FlashRegion& region : regions) {
            const double left = x_of(region.start, area);
            // At least 3 pixels wide, so a tiny region can still be seen and hovered: 256 bytes
            // would otherwise take under half a pixel on a 400 pixel bar.
            const double right = std::max(x_of(region.end(), area), left + 3);
            // Points at the region inside layout_, so the shapes are valid only until the next
            // set_layout.
            shapes << Drawn{QRectF(left, top, right - left, LANE), &region};
        }
    };
    lane(layout_.partitions, area.top());
    lane(layout_.images, area.top() + LANE + GAP);
    return shapes;
}

void FlashMap::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = bar_area();
    const QColor frame(QLatin1String(COLORS.border));
    const QColor error(QLatin1String(COLORS.error));
    // The flash as a whole, in both lanes.
    for (const double top : {area.top(), area.top() + LANE + GAP}) {
        painter.setPen(frame);
        painter.setBrush(QColor(QLatin1String(COLORS.bg_secondary)));
        painter.drawRect(QRectF(area.left(), top, area.width(), LANE));
    }
    if (reserved_ > 0) {
        painter.setBrush(QBrush(frame, Qt::BDiagPattern));
        painter.drawRect(QRectF(area.left(), area.top() + LANE + GAP,
                                x_of(reserved_, area) - area.left(), LANE));
    }
    for (const Drawn& shape : drawn(area)) {
        const bool faulty = !shape.region->problems.isEmpty();
        const bool partition = shape.rect.top() < area.top() + LANE;
        QColor fill(QLatin1String(partition ? COLORS.bg_elevated : COLORS.accent_blue));
        if (faulty) {
            fill = error;
            fill.setAlpha(170);
        }
        painter.setPen(faulty ? error : QColor(QLatin1String(COLORS.accent_cyan)));
        painter.setBrush(fill);
        painter.drawRect(shape.rect);
        // A partition that stays readable on the chip is hatched.
        if (const PartitionCover* cover = partition ? cover_of(shape.region) : nullptr;
            cover != nullptr && !cover->encrypted) {
            painter.setBrush(QBrush(QColor(QLatin1String(COLORS.warning)), Qt::BDiagPattern));
            painter.drawRect(shape.rect);
        }
        painter.setPen(QColor(QLatin1String(COLORS.text_primary)));
        const QString label = painter.fontMetrics().elidedText(
            shape.region->name, Qt::ElideRight, int(shape.rect.width()) - 4);
        painter.drawText(shape.rect.adjusted(2, 0, -2, 0), Qt::AlignVCenter | Qt::AlignLeft,
                         label);
    }
    // Under the bar: the start, where the scale changes, and at the end the
    // flash's size with where it came from; then every problem in red.
    const int line = fontMetrics().height();
    double y = area.bottom() + 1;
    painter.setPen(QColor(QLatin1String(COLORS.text_muted)));
    painter.drawText(QRectF(area.left(), y, 80, line), Qt::AlignLeft, QStringLiteral("0x0"));
    painter.drawText(QRectF(x_of(SMALL_END, area) - 40, y, 80, line), Qt::AlignHCenter,
                     hex(SMALL_END));
    painter.setPen(QColor(QLatin1String(COLORS.text_secondary)));
    painter.drawText(QRectF(x_of(SMALL_END, area) + 45, y, area.right() - x_of(SMALL_END, area) - 45,
                            line),
                     Qt::AlignRight,
                     QStringLiteral("%1: %2 flash (%3)")
                         .arg(hex(quint64(layout_.flash_size)),
                              flash_size_text(layout_.flash_size), layout_.flash_size_source));
    // What encryption leaves readable, then what the table's flags break.
    const QStringList coverage = coverage_lines();
    for (qsizetype i = 0; i < coverage.size(); ++i) {
        y += line;
        painter.setPen(i == 0 ? QColor(QLatin1String(COLORS.warning)) : error);
        painter.drawText(QRectF(area.left(), y, area.width(), line), Qt::AlignLeft,
                         painter.fontMetrics().elidedText(coverage[i], Qt::ElideRight,
                                                          int(area.width())));
    }
    painter.setPen(error);
    for (const QString& problem : layout_.problems()) {
        y += line;
        painter.drawText(QRectF(area.left(), y, area.width(), line), Qt::AlignLeft,
                         painter.fontMetrics().elidedText(problem, Qt::ElideMiddle,
                                                          int(area.width())));
    }
}

bool FlashMap::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        for (const Drawn& shape : drawn(bar_area())) {
            if (shape.rect.contains(help->pos())) {
                const FlashRegion& region = *shape.region;
                QStringList lines{QStringLiteral("%1 (%2)").arg(region.name, region.detail),
                                  QStringLiteral("%1 .. %2, %3")
                                      .arg(hex(region.start), hex(region.end()),
                                           size_of(region.size))};
                if (const PartitionCover* cover = cover_of(&region)) {
                    lines << QStringLiteral("%1: %2")
                                 .arg(cover->encrypted ? QStringLiteral("Encrypted on the chip")
                                                       : QStringLiteral("READABLE on the chip"),
                                      cover->rule)
                          << QStringLiteral("Usually holds %1").arg(cover->holds);
                }
                lines << region.problems;
                QToolTip::showText(help->globalPos(), lines.join(QLatin1Char('\n')), this);
                return true;
            }
        }
        QToolTip::hideText();
        return true;
    }
    return QWidget::event(event);
}

}  // namespace skarvel
