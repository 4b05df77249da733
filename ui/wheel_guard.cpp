#include "ui/wheel_guard.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QWidget>

namespace skarvel {

void WheelGuard::guard_children(QWidget* root) {
    QList<QWidget*> widgets;
    for (QComboBox* combo : root->findChildren<QComboBox*>()) {
        widgets << combo;
    }
    for (QAbstractSpinBox* spin : root->findChildren<QAbstractSpinBox*>()) {
        widgets << spin;
    }
    for (QWidget* widget : widgets) {
        // Clicks and Tab still give the focus; the wheel alone does not.
        widget->setFocusPolicy(Qt::StrongFocus);
        widget->installEventFilter(this);
    }
}

bool WheelGuard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Wheel) {
        const auto* widget = qobject_cast<QWidget*>(watched);
        if (widget != nullptr && !widget->hasFocus()) {
            // Not for this widget: ignored, the event goes on to its
            // parents, and the scroll area around the page scrolls.
            event->ignore();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace skarvel
