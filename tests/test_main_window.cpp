// The window frame: title, sizes, header, status indicator, tabs, status
// bar, the logo's fallbacks, and choices the mouse wheel cannot change by
// accident.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStatusBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QWheelEvent>

#include "core/installs/install_probe.h"
#include "core/tools/launch_config.h"
#include "tests/support/dialog_answers.h"
#include "tests/support/qt_print.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sim_installs.h"
#include "tests/support/temp_tree.h"
#include "tests/support/window_test.h"
#include "ui/main_window.h"
#include "ui/theme.h"
#include "ui/tool_set_list.h"

namespace skarvel {
namespace {

using testing::TempTree;

class MainWindowFrame : public testing::WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        saved_ = launch_config();
    }
    void TearDown() override {
        set_launch_config(saved_);
        WindowTest::TearDown();
    }

    // Uses `tree` as the resource directory for windows made afterwards.
    static void use_resources(const TempTree& tree) {
        set_launch_config({false, tree.path(), QString()});
    }

    static QLabel* logo_of(MainWindow& window) {
        // The logo is the fixed 72 x 72 label of the header card.
        for (QLabel* label : window.findChildren<QLabel*>()) {
            if (label->minimumSize() == QSize(72, 72) && label->maximumSize() == QSize(72, 72)) {
                return label;
            }
        }
        return nullptr;
    }

    static void write_png(const TempTree& tree, const QString& name, QSize size) {
        QImage image(size, QImage::Format_ARGB32);
        image.fill(Qt::cyan);
        tree.mkdir("assets");
        ASSERT_TRUE(image.save(tree.path("assets/" + name), "PNG"));
    }

  private:
    LaunchConfig saved_;
};

TEST_F(MainWindowFrame, TitleHeaderAndStatusTextsAfterStart) {
    MainWindow window(QStringLiteral("Oxanium"));
    EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Skarvel v4.1 \u2014 Skarvel"));
    EXPECT_EQ(window.status_text->text(), "Ready");
    EXPECT_TRUE(window.status_dot->styleSheet().contains(COLORS.success));
    EXPECT_EQ(window.statusBar()->currentMessage(),
              QString::fromUtf8("Ready  \u00b7  Skarvel  \u00b7  v4.1"));

    QStringList header_texts;
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (!label->objectName().isEmpty()) {
            header_texts << label->objectName() + "=" + label->text();
        }
    }
    EXPECT_TRUE(header_texts.contains("title=Skarvel")) << header_texts.join(" | ").toStdString();
    EXPECT_TRUE(header_texts.contains(QString::fromUtf8(
        "subtitle=Flash encryption for ESP32 boards  \u00b7  ESP32, S2, S3, C2, C3, C6, H2, P4")));
    EXPECT_TRUE(header_texts.contains("badge=v4.1"));
}

TEST_F(MainWindowFrame, StatusIndicatorChangesOnlyItsColourAndText) {
    MainWindow window(QStringLiteral("Oxanium"));
    window._set_status("Running", COLORS.warning);
    EXPECT_EQ(window.status_text->text(), "Running");
    EXPECT_EQ(
        window.status_dot->styleSheet(),
        QStringLiteral("color: %1; font-size: 22pt; background: transparent;").arg(COLORS.warning));
    window._set_status("Failed", COLORS.error);
    EXPECT_EQ(window.status_text->text(), "Failed");
    EXPECT_TRUE(window.status_dot->styleSheet().contains(COLORS.error));
    EXPECT_FALSE(window.status_dot->styleSheet().contains(COLORS.warning));
}

TEST_F(MainWindowFrame, TabsInOrderWithOperationsShownFirst) {
    MainWindow window(QStringLiteral("Oxanium"));
    QStringList titles;
    for (int i = 0; i < window.tabs->count(); ++i) {
        titles << window.tabs->tabText(i);
    }
    EXPECT_EQ(titles, (QStringList{"Operations", "Firmware", "Production", "Devices", "Settings",
                                   "Help"}));
    EXPECT_EQ(window.tabs->currentIndex(), 0);
}

// The window looks for the device tools at start, off its thread: with
// none it can run it says what to run, once; with a set found it says
// nothing, and Settings lists the set in use.
TEST_F(MainWindowFrame, AWindowWithoutUsableToolsSaysWhatToRunAtStart) {
    const struct {
        const char* name;
        bool frozen;
        bool pipx;           // a pipx install of the tools in the home folder
        const char* in_use;  // null: the warning
    } cases[] = {
        {"installed, nothing found", true, false, nullptr},
        {"installed, the tools of pipx", true, true, "pipx"},
        {"the development form", false, false, "SKARVEL_PYTHON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        tree.mkdir("esptool");  // the bundle, empty
        set_launch_config({c.frozen, tree.path(), QString()});
        const testing::ScopedEnv home("HOME", tree.mkdir("home"));
        if (c.pipx) {
            testing::make_sim_venv(tree.path("home/.local/share/pipx/venvs/esptool"));
        }
        forget_tool_probes();
        testing::DialogAnswers answers;
        if (c.in_use == nullptr) {
            answers.message_box(QMessageBox::Ok);
        }
        MainWindow window(QStringLiteral("Oxanium"));
        ASSERT_TRUE(testing::wait_until([&] { return !window.tool_sets->looking(); }));
        QCoreApplication::processEvents();
        if (c.in_use != nullptr) {
            EXPECT_TRUE(answers.boxes().isEmpty());
            EXPECT_TRUE(window.tool_sets->verdict()->text().startsWith(
                QStringLiteral("Operations on a board run: %1").arg(c.in_use)))
                << window.tool_sets->verdict()->text().toStdString();
            const QTreeWidgetItem* row = window.tool_sets->list()->topLevelItem(0);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->text(1), "in use");
            continue;
        }
        ASSERT_EQ(answers.boxes().size(), 1);
        EXPECT_EQ(answers.boxes().first().title, "Device tools missing");
        const QString text = answers.boxes().first().text;
        EXPECT_TRUE(text.startsWith(QStringLiteral("No device tools were found (the tools "
                                                   "installed with Skarvel are missing from %1)")
                                        .arg(QDir::toNativeSeparators(tree.path("esptool")))))
            << text.toStdString();
        EXPECT_TRUE(text.contains("pipx install esptool")) << text.toStdString();
        EXPECT_EQ(window.tool_sets->list()->topLevelItemCount(), 0);
    }
}

// A set the list shows can be chosen; the choice wins over the best found,
// goes into every operation and is kept with the settings.
TEST_F(MainWindowFrame, ASetFromTheListIsChosenAndKept) {
    TempTree tree;
    const testing::ScopedEnv home("HOME", tree.mkdir("home"));
    const QString pipx = tree.path("home/.local/share/pipx/venvs/esptool");
    testing::SimTools older;
    older.version = "5.1.0";
    const QString python = testing::make_sim_venv(pipx, older);
    forget_tool_probes();
    {
        MainWindow window(QStringLiteral("Oxanium"));
        ASSERT_TRUE(testing::wait_until([&] { return !window.tool_sets->looking(); }));
        QCoreApplication::processEvents();
        QTreeWidget* list = window.tool_sets->list();
        ASSERT_EQ(list->topLevelItemCount(), 2);
        EXPECT_EQ(list->topLevelItem(0)->text(1), "in use");  // SKARVEL_PYTHON, 5.3.1
        EXPECT_EQ(list->topLevelItem(1)->text(0), "pipx");
        list->setCurrentItem(list->topLevelItem(1));
        window.tool_sets->findChild<QPushButton*>("use_tool_set")->click();
        ASSERT_TRUE(testing::wait_until([&] { return !window.tool_sets->looking(); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(window.tool_sets->verdict()->text(), "Operations on a board run: pipx (your choice)");
        EXPECT_EQ(window._params().tools, python);
        window._save_settings();
    }
    MainWindow again(QStringLiteral("Oxanium"));
    EXPECT_EQ(again.tool_sets->chosen(), python);
}

TEST_F(MainWindowFrame, TheProtectionsNameTheEfusesOfTheChosenChip) {
    MainWindow window(QStringLiteral("Oxanium"));
    const struct {
        const char* chip;
        const char* download;
        const char* jtag;
    } cases[] = {
        {"esp32", "Disable UART download mode (UART_DOWNLOAD_DIS)",
         "Disable JTAG for good (JTAG_DISABLE)"},
        {"esp32s2", "Disable UART download mode (DIS_DOWNLOAD_MODE)",
         "Disable JTAG for good (HARD_DIS_JTAG)"},
        {"esp32c3", "Disable UART download mode (DIS_DOWNLOAD_MODE)",
         "Disable JTAG for good (DIS_PAD_JTAG): the pins only; the USB-JTAG stays open"},
        {"esp32s3", "Disable UART download mode (DIS_DOWNLOAD_MODE)",
         "Disable JTAG for good (DIS_PAD_JTAG): the pins only; the USB-JTAG stays open"},
    };
    for (const auto& c : cases) {
        window.chip_combo->setCurrentIndex(window.chip_combo->findData(QString(c.chip)));
        EXPECT_EQ(window.uart_disable->text(), c.download) << c.chip;
        EXPECT_EQ(window.jtag_disable->text(), c.jtag) << c.chip;
    }
}

TEST_F(MainWindowFrame, BootloaderLabelFollowsTheChipFromTheStart) {
    MainWindow window(QStringLiteral("Oxanium"));
    EXPECT_EQ(window.chip_combo->currentData().toString(), "esp32s2");
    EXPECT_EQ(window.boot_label->text(), "0x1000");

    const struct {
        const char* chip;
        const char* label;
    } cases[] = {{"esp32s3", "0x0"},
                 {"esp32p4", "0x2000"},
                 {"esp32", "0x1000"},
                 {"esp32c6", "0x0"}};
    for (const auto& c : cases) {
        window.chip_combo->setCurrentIndex(window.chip_combo->findData(QString(c.chip)));
        EXPECT_EQ(window.boot_label->text(), c.label) << c.chip;
    }
}

TEST_F(MainWindowFrame, DesignedSizesWhereTheScreenHasRoom) {
    const QSize available = QGuiApplication::primaryScreen()->availableGeometry().size();
    const WindowSizes expected = window_sizes_for(available);
    MainWindow window(QStringLiteral("Oxanium"));
    EXPECT_EQ(window.minimumSize(), expected.minimum);
    EXPECT_EQ(window.size(), expected.initial);

    const WindowSizes roomy = window_sizes_for(QSize(2560, 1400));
    EXPECT_EQ(roomy.minimum, QSize(940, 640));
    EXPECT_EQ(roomy.initial, QSize(1240, 1180));
}

TEST_F(MainWindowFrame, SizesShrinkToFitSmallerScreens) {
    const struct {
        QSize available;
        QSize minimum;
        QSize initial;
    } cases[] = {
        // 1920 x 1080 less a 40-pixel task bar: the window's bottom must stay on screen.
        {{1920, 1040}, {940, 640}, {1240, 1000}},
        {{1366, 728}, {940, 640}, {1240, 688}},
        {{1024, 600}, {940, 560}, {1008, 560}},
        {{1256, 1220}, {940, 640}, {1240, 1180}},
    };
    for (const auto& c : cases) {
        const WindowSizes sizes = window_sizes_for(c.available);
        EXPECT_EQ(sizes.minimum, c.minimum) << c.available.width() << "x" << c.available.height();
        EXPECT_EQ(sizes.initial, c.initial) << c.available.width() << "x" << c.available.height();
        EXPECT_LE(sizes.initial.height(), c.available.height());
    }
}

TEST_F(MainWindowFrame, LogoFallsBackFromSkarvelToVestraneToMonogram) {
    {
        TempTree tree;  // no assets at all
        use_resources(tree);
        MainWindow window(QStringLiteral("Oxanium"));
        QLabel* logo = logo_of(window);
        ASSERT_NE(logo, nullptr);
        EXPECT_EQ(logo->text(), "SK");
        const QString style = logo->styleSheet();
        EXPECT_TRUE(style.contains(QStringLiteral("color: %1").arg(COLORS.accent_cyan)));
        EXPECT_TRUE(style.contains("font-size: 28pt"));
        EXPECT_TRUE(style.contains("font-weight: 700"));
        EXPECT_TRUE(style.contains("background: transparent"));
        EXPECT_TRUE(style.contains("border: none"));
        EXPECT_EQ(logo->alignment(), Qt::AlignCenter);
    }
    {
        TempTree tree;  // only the legacy logo, portrait
        write_png(tree, "vestrane_logo.png", {64, 128});
        use_resources(tree);
        MainWindow window(QStringLiteral("Oxanium"));
        QLabel* logo = logo_of(window);
        ASSERT_NE(logo, nullptr);
        EXPECT_EQ(logo->text(), "");
        EXPECT_EQ(logo->pixmap().size(), QSize(32, 64));
    }
    {
        TempTree tree;  // both: the Skarvel logo (landscape) wins
        write_png(tree, "vestrane_logo.png", {64, 128});
        write_png(tree, "skarvel_logo.png", {128, 64});
        use_resources(tree);
        MainWindow window(QStringLiteral("Oxanium"));
        QLabel* logo = logo_of(window);
        ASSERT_NE(logo, nullptr);
        EXPECT_EQ(logo->pixmap().size(), QSize(64, 32));
        EXPECT_EQ(logo->size(), QSize(72, 72));
    }
    {
        TempTree tree;  // a logo file that is not an image: empty, no monogram
        tree.write("assets/skarvel_logo.png", "not an image");
        use_resources(tree);
        MainWindow window(QStringLiteral("Oxanium"));
        QLabel* logo = logo_of(window);
        ASSERT_NE(logo, nullptr);
        EXPECT_EQ(logo->text(), "");
        EXPECT_TRUE(logo->pixmap().isNull());
    }
}

TEST_F(MainWindowFrame, ShippedLogoIsFound) {
    MainWindow window(QStringLiteral("Oxanium"));
    QLabel* logo = logo_of(window);
    ASSERT_NE(logo, nullptr);
    EXPECT_FALSE(logo->pixmap().isNull());
    EXPECT_EQ(logo->pixmap().size(), QSize(64, 64));
}

TEST_F(MainWindowFrame, TheWheelChangesAChoiceOnlyOnceItHasTheFocus) {
    auto window = make_window();
    window->show();
    window->activateWindow();
    QApplication::processEvents();
    for (QComboBox* combo : {window->chip_combo, window->baud_combo}) {
        SCOPED_TRACE(combo->objectName().toStdString());
        combo->setCurrentIndex(1);
        const auto wheel = [combo] {
            const QPointF at(combo->width() / 2.0, combo->height() / 2.0);
            QWheelEvent event(at, combo->mapToGlobal(at), QPoint(), QPoint(0, -120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(combo, &event);
        };
        // Scrolling the page over it: the choice stays.
        window->key_edit->setFocus();
        QApplication::processEvents();
        ASSERT_FALSE(combo->hasFocus());
        wheel();
        EXPECT_EQ(combo->currentIndex(), 1);
        // Clicked or tabbed to first: the wheel is meant for it.
        combo->setFocus();
        QApplication::processEvents();
        ASSERT_TRUE(combo->hasFocus());
        wheel();
        EXPECT_NE(combo->currentIndex(), 1);
    }
}

TEST(Stylesheet, RulesInOrderWithTheFontFamilyInserted) {
    const QString css = build_stylesheet(QStringLiteral("Test Family"));
    QStringList selectors;
    const QRegularExpression rule(QStringLiteral("^([^\\n{}]+) \\{$"),
                                  QRegularExpression::MultilineOption);
    for (auto it = rule.globalMatch(css); it.hasNext();) {
        selectors << it.next().captured(1);
    }
    ASSERT_GE(selectors.size(), 32) << selectors.join(" | ").toStdString();
    EXPECT_EQ(selectors.first(), "QMainWindow, QWidget");
    EXPECT_EQ(selectors.at(31), "QStatusBar");
    // Beyond the 32 window rules: disabled button variants, scroll bars,
    // then the window's own additions.
    EXPECT_EQ(
        selectors.at(32),
        "QPushButton#primary:disabled, QPushButton#success:disabled, QPushButton#ghost:disabled");
    const qsizetype additions = selectors.indexOf("QComboBox::down-arrow:disabled");
    ASSERT_GT(additions, 33);
    for (const QString& extra : selectors.mid(33, additions - 33)) {
        EXPECT_TRUE(extra.startsWith("QScrollBar")) << extra.toStdString();
    }
    EXPECT_EQ(selectors.mid(additions),
              (QStringList{"QComboBox::down-arrow:disabled", "QLabel#address", "QFrame#summary",
                           "QLabel#note", "QLabel#target", "QComboBox QAbstractItemView::item"}));
    // A later rule of equal specificity wins: check boxes get radius 4px
    // only because their rule follows the shared indicator rule.
    EXPECT_EQ(selectors.indexOf("QCheckBox::indicator"),
              selectors.indexOf("QRadioButton::indicator, QCheckBox::indicator") + 1);
    EXPECT_TRUE(css.contains("font-family: 'Test Family', 'Segoe UI', sans-serif;"));
    EXPECT_EQ(css.count("font-family: 'Test Family', sans-serif;"), 3);
    EXPECT_TRUE(css.contains("font-family: 'Consolas', 'Courier New', monospace;"));
    EXPECT_TRUE(css.contains("qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 #33ddff,stop:1 #33ee99)"));
}

}  // namespace
}  // namespace skarvel
