// A laptop screen: at 1366 x 768 less a 40-pixel panel every control of
// every tab is reachable (a page too low for its controls and a log of a
// third of its height scrolls, never sideways), every log and history keeps
// a third of the page with a run's summary shown, the Production tab shows
// two full rows of cards with their whole message, and lists have rows a
// finger can hit, with the interface font and with a fallback font; and the
// line between controls and log is where the user left it.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QAbstractItemView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTabWidget>
#include <QTextEdit>

#include "core/operations/batch.h"
#include "tests/support/qt_print.h"
#include "tests/support/sim_boards.h"
#include "tests/support/window_test.h"
#include "ui/devices_tab.h"
#include "ui/main_window.h"
#include "ui/production_card.h"
#include "ui/production_tab.h"

namespace skarvel {
namespace {

class WindowLayout : public testing::WindowTest {
  protected:
    static void SetUpTestSuite() {
        const QDir fonts(QStringLiteral(SKARVEL_SOURCE_RESOURCE_DIR "/fonts"));
        for (const QString& name : fonts.entryList({"*.ttf"})) {
            QFontDatabase::addApplicationFont(fonts.filePath(name));
        }
    }
};

// The controls people use; hidden ones (a busy bar between runs) do not count.
QList<QWidget*> controls_of(QWidget* page) {
    QList<QWidget*> found;
    for (QWidget* widget : page->findChildren<QWidget*>()) {
        const bool control = qobject_cast<QAbstractButton*>(widget) ||
                             qobject_cast<QLineEdit*>(widget) ||
                             qobject_cast<QComboBox*>(widget) ||
                             qobject_cast<QAbstractSpinBox*>(widget) ||
                             qobject_cast<QTextEdit*>(widget);
        if (control && widget->isVisibleTo(page) && !qobject_cast<QLineEdit*>(widget->parent())) {
            found << widget;
        }
    }
    return found;
}

// The scroll area a page's controls live in: the page itself, or the one
// directly inside it; none where the page does not scroll.
QScrollArea* page_scroll(QWidget* page) {
    if (auto* area = qobject_cast<QScrollArea*>(page)) {
        return area;
    }
    return page->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
}

TEST_F(WindowLayout, EveryControlOfEveryTabIsReachableOnALaptopScreenInBothFonts) {
    const QSize laptop = window_sizes_for(QSize(1366, 728)).initial;
    ASSERT_LE(laptop.height(), 728);
    ASSERT_TRUE(QFontDatabase::families().contains("Oxanium"));
    const QFont saved = QApplication::font();
    // Eight boards on the bench, each card ending with a long message.
    testing::SimBoards sim;
    for (int i = 1; i <= 8; ++i) {
        sim.create(QStringLiteral("SIM-L%1").arg(i), "esp32c3");
    }
    // The interface font, and the name the window falls back to without it
    // (the system's default sans-serif font stands in).
    for (const char* family : {"Oxanium", "Segoe UI"}) {
        SCOPED_TRACE(family);
        QApplication::setFont(QFont(family, 10));
        auto window = std::make_unique<MainWindow>(QString::fromLatin1(family));
        // As after a run: a summary of three lines above each log.
        for (MainWindow::RunSummary* summary : {&window->ops_summary, &window->fw_summary}) {
            summary->text->setText("Done \u2014 Full Process: Full process completed\nKey file: "
                                   "~/Documents/Skarvel/flash_encryption_key.bin\n"
                                   "Board: ESP32-S3 on /dev/ttyUSB0 \u2014 flash encryption ON");
            summary->copy_key->show();
            summary->box->show();
        }
        window->production->refresh_ports();
        ASSERT_EQ(window->production->cards().size(), 8);
        for (ProductionCard* card : window->production->cards()) {
            BoardRun run{card->port(), {}, 3000};
            run.result.message = QStringLiteral(
                "The write failed: esptool failed with exit status 2: A fatal error occurred: "
                "Serial data stream stopped: Possible serial noise or corruption. More follows.");
            card->finish(run);
        }
        window->resize(laptop);
        window->show();
        QApplication::processEvents();
        ASSERT_EQ(window->size(), laptop);
        for (int tab = 0; tab < window->tabs->count(); ++tab) {
            SCOPED_TRACE(window->tabs->tabText(tab).toStdString());
            window->tabs->setCurrentIndex(tab);
            QApplication::processEvents();
            QWidget* page = window->tabs->currentWidget();
            QWidget* content = page;
            if (QScrollArea* area = page_scroll(page)) {
                EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0) << "the page scrolls sideways";
                content = area->widget();
            }
            const QRect reachable = content->rect();
            for (QWidget* control : controls_of(page)) {
                const QRect where(control->mapTo(content, QPoint(0, 0)), control->size());
                EXPECT_TRUE(reachable.contains(where))
                    << control->metaObject()->className() << " \""
                    << control->property("text").toString().toStdString() << "\" at "
                    << where.x() << "," << where.y() << " " << where.width() << "x"
                    << where.height();
            }
        }
        // Every log and history keeps a third of the page, summary or not.
        const int page_height = window->tabs->currentWidget()->height();
        for (QWidget* pane : std::initializer_list<QWidget*>{
                 window->log_area, window->fw_log, window->devices->history,
                 window->production->log}) {
            EXPECT_GE(pane->height(), page_height / 3) << pane->metaObject()->className();
        }
        // Two full rows of cards, each card's message whole.
        window->tabs->setCurrentWidget(window->production);
        QApplication::processEvents();
        const QList<ProductionCard*> cards = window->production->cards();
        const QWidget* viewport = cards.first()->parentWidget()->parentWidget();
        const QRect shown = viewport->rect();
        int full = 0;
        for (ProductionCard* card : cards) {
            const QRect where(card->mapTo(viewport, QPoint(0, 0)), card->size());
            full += shown.contains(where) ? 1 : 0;
            EXPECT_GE(card->height(), card->heightForWidth(card->width()))
                << "the message is cut off";
        }
        EXPECT_GE(full, 2 * (cards.first()->parentWidget()->width() / cards.first()->width()))
            << "fewer than two full rows of cards";
        EXPECT_LT(cards.first()->parentWidget()->width() - 3 * cards.first()->width(),
                  cards.first()->width())
            << "the cards leave a column's width empty";
        // List rows: the text's height and room around it.
        for (QComboBox* list : {window->chip_combo, window->production->operation}) {
            // Five pixels above and below, as the style sheet pads them.
            EXPECT_GE(list->view()->sizeHintForRow(0), list->fontMetrics().height() + 10);
        }
    }
    QApplication::setFont(saved);
}

TEST_F(WindowLayout, TheLineAboveTheLogIsWhereTheUserLeftIt) {
    QList<int> moved;
    {
        auto window = make_window();
        window->resize(window_sizes_for(QSize(1920, 1040)).initial);
        window->show();
        QApplication::processEvents();
        QList<int> sizes = window->ops_splitter->sizes();
        ASSERT_EQ(sizes.size(), 2);
        // The user gives the controls 60 pixels more and the log 60 less.
        sizes[0] += 60;
        sizes[1] -= 60;
        window->ops_splitter->setSizes(sizes);
        QApplication::processEvents();
        moved = window->ops_splitter->sizes();
        window->close();
    }
    auto again = make_window();
    again->resize(window_sizes_for(QSize(1920, 1040)).initial);
    again->show();
    QApplication::processEvents();
    EXPECT_EQ(again->ops_splitter->sizes(), moved);
}

}  // namespace
}  // namespace skarvel
