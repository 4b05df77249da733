// A laptop screen: at 1366 x 768 less a 40-pixel panel every control of
// every tab is reachable without scrolling, the log takes the height that is
// left, with the interface font and with a fallback font; and the line
// between controls and log is where the user left it.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTabWidget>
#include <QTextEdit>

#include "tests/support/qt_print.h"
#include "tests/support/window_test.h"
#include "ui/main_window.h"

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

TEST_F(WindowLayout, EveryControlOfEveryTabFitsALaptopScreenInBothFonts) {
    const QSize laptop = window_sizes_for(QSize(1366, 728)).initial;
    ASSERT_LE(laptop.height(), 728);
    ASSERT_TRUE(QFontDatabase::families().contains("Oxanium"));
    const QFont saved = QApplication::font();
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
        window->resize(laptop);
        window->show();
        QApplication::processEvents();
        ASSERT_EQ(window->size(), laptop);
        for (int tab = 0; tab < window->tabs->count(); ++tab) {
            SCOPED_TRACE(window->tabs->tabText(tab).toStdString());
            window->tabs->setCurrentIndex(tab);
            QApplication::processEvents();
            QWidget* page = window->tabs->currentWidget();
            if (auto* area = qobject_cast<QScrollArea*>(page)) {
                EXPECT_EQ(area->verticalScrollBar()->maximum(), 0) << "the page scrolls";
                EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0) << "the page scrolls";
            }
            const QRect visible = page->rect();
            for (QWidget* control : controls_of(page)) {
                const QRect where(control->mapTo(page, QPoint(0, 0)), control->size());
                EXPECT_TRUE(visible.contains(where))
                    << control->metaObject()->className() << " \""
                    << control->property("text").toString().toStdString() << "\" at "
                    << where.x() << "," << where.y() << " " << where.width() << "x"
                    << where.height();
            }
        }
        // The logs keep a useful height.
        EXPECT_GE(window->log_area->height(), LOG_MINIMUM_HEIGHT);
        EXPECT_GE(window->fw_log->height(), LOG_MINIMUM_HEIGHT);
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
