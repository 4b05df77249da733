#include "ui/card_grid.h"

#include <QGridLayout>
#include <QResizeEvent>
#include <QScrollBar>
#include <algorithm>

namespace skarvel {

CardGrid::CardGrid(int card_width, QWidget* parent)
    : QScrollArea(parent), card_width_(card_width), host_(new QWidget), grid_(new QGridLayout(host_)) {
    grid_->setAlignment(Qt::AlignTop);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidget(host_);
}

int CardGrid::columns_for(int width) const {
    const QMargins margins = grid_->contentsMargins();
    const int spacing = std::max(0, grid_->horizontalSpacing());
    const int room = width - margins.left() - margins.right() - verticalScrollBar()->sizeHint().width();
    return std::max(1, (room + spacing) / (card_width_ + spacing));
}

void CardGrid::place() {
    for (QWidget* card : std::as_const(cards_)) {
        grid_->removeWidget(card);
    }
    for (int column = 0; column < grid_->columnCount(); ++column) {
        grid_->setColumnStretch(column, 0);
    }
    for (qsizetype i = 0; i < cards_.size(); ++i) {
        grid_->addWidget(cards_[i], int(i / columns_), int(i % columns_));
    }
    // Every column shares the width: no empty third at the right.
    for (int column = 0; column < columns_; ++column) {
        grid_->setColumnStretch(column, 1);
    }
    keep_two_rows();
}

void CardGrid::add(QWidget* card) {
    card->setMinimumWidth(card_width_);
    cards_ << card;
    const qsizetype i = cards_.size() - 1;
    grid_->addWidget(card, int(i / columns_), int(i % columns_));
    grid_->setColumnStretch(int(i % columns_), 1);
    keep_two_rows();
}

void CardGrid::clear() {
    for (QWidget* card : std::as_const(cards_)) {
        grid_->removeWidget(card);
        // Hidden at once: a card only deleted later would still be painted
        // under the next run's cards.
        card->hide();
        card->deleteLater();
    }
    cards_.clear();
}

void CardGrid::keep_two_rows() {
    const int width = std::max(card_width_, viewport()->width() / std::max(1, columns_));
    int tallest = 0;
    for (QWidget* card : std::as_const(cards_)) {
        const int height = card->hasHeightForWidth() ? card->heightForWidth(width)
                                                     : card->sizeHint().height();
        tallest = std::max(tallest, height);
    }
    if (tallest == 0) {
        return;
    }
    const QMargins margins = grid_->contentsMargins();
    const int rows = std::min<qsizetype>(2, (cards_.size() + columns_ - 1) / columns_);
    const int least = rows * tallest + (rows - 1) * std::max(0, grid_->verticalSpacing()) +
                      margins.top() + margins.bottom() + 2 * frameWidth();
    if (minimumHeight() != least) {
        setMinimumHeight(least);
    }
}

void CardGrid::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    const int columns = columns_for(event->size().width());
    if (columns != columns_) {
        columns_ = columns;
        place();
    } else if (event->size().width() != event->oldSize().width()) {
        keep_two_rows();  // wrapped texts take other heights at another width
    }
}

}  // namespace skarvel
