#pragma once

// The Production tab's cards, one per board: as many columns as the width
// takes (each card at least `card_width` wide, all sharing the width), rows
// that scroll, and room for at least two full rows whatever the window.

#include <QList>
#include <QScrollArea>

class QGridLayout;

namespace skarvel {

class CardGrid : public QScrollArea {
  public:
    explicit CardGrid(int card_width, QWidget* parent = nullptr);

    // Appends a card (the grid takes it); its place follows the order added.
    void add(QWidget* card);
    // Takes every card away at once: none is painted again.
    void clear();
    QList<QWidget*> cards() const { return cards_; }
    int columns() const { return columns_; }
    // The height two full rows of the cards shown need; the grid keeps it.
    void keep_two_rows();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    int columns_for(int width) const;
    void place();

    int card_width_;
    int columns_ = 1;
    QWidget* host_;
    QGridLayout* grid_;
    QList<QWidget*> cards_;
};

}  // namespace skarvel
