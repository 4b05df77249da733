#include "ui/pane_heights.h"

#include <QEvent>

namespace skarvel {

PaneHeights::PaneHeights(QWidget* pages, QList<QWidget*> panes, int floor)
    : QObject(pages), pages_(pages), floor_(floor) {
    for (QWidget* pane : panes) {
        panes_ << pane;
    }
    pages->installEventFilter(this);
    apply();
}

bool PaneHeights::eventFilter(QObject* watched, QEvent* event) {
    if (watched == pages_ && event->type() == QEvent::Resize) {
        apply();
    }
    return QObject::eventFilter(watched, event);
}

void PaneHeights::apply() {
    if (!pages_) {
        return;
    }
    const int least = least_height(pages_->height(), floor_);
    for (const QPointer<QWidget>& pane : std::as_const(panes_)) {
        if (pane && pane->minimumHeight() != least) {
            pane->setMinimumHeight(least);
        }
    }
}

}  // namespace skarvel
