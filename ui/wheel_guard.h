#pragma once

// Choices that a mouse wheel cannot change by accident: a combo box or spin
// box takes the wheel only once it has the focus (clicked or tabbed to);
// before that, the wheel scrolls the page under it, as the user meant.

#include <QObject>

class QWidget;

namespace skarvel {

class WheelGuard : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    // Guards every combo box and spin box below `root`.
    void guard_children(QWidget* root);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace skarvel
