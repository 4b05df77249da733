#pragma once

// Log and history panes keep at least a third of the page's height, on any
// screen: on a low one the page scrolls instead, so that a run's output (and
// the summary above it) never squeezes the log to a few lines.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <algorithm>

namespace skarvel {

class PaneHeights : public QObject {
  public:
    // Follows `pages` (the tab widget's stack, whose height every page has).
    PaneHeights(QWidget* pages, QList<QWidget*> panes, int floor);

    // The least height each pane keeps for a page this high.
    static int least_height(int page_height, int floor) { return std::max(floor, page_height / 3); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void apply();

    QPointer<QWidget> pages_;
    QList<QPointer<QWidget>> panes_;
    int floor_;
};

}  // namespace skarvel
