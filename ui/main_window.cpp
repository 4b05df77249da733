#include "ui/main_window.h"

#include "ledger/sql_ledger.h"
#include "ui/devices_tab.h"
#include "ui/production_tab.h"

#include <QApplication>
#include <QDialog>

#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "core/constants.h"
#include "core/tools/launch_config.h"
#include "ui/dialogs.h"
#include "ui/log_feed.h"
#include "ui/pane_heights.h"
#include "ui/theme.h"
#include "ui/wheel_guard.h"
#include "ui/worker.h"

namespace skarvel {

namespace {

// Small enough to sit beside an editor on a 1920-pixel screen and to fit a
// 1366 x 768 laptop; the designed size where the screen has room.
constexpr QSize DESIGN_MINIMUM(940, 640);
constexpr QSize DESIGN_INITIAL(1240, 1180);
// Room for the window manager's title bar and borders, which lie outside
// the sizes set here.
constexpr QSize FRAME_ALLOWANCE(16, 40);
// Below this height the paddings tighten, so that a laptop screen shows
// every control; above it the designed look stays.
constexpr int COMPACT_BELOW_HEIGHT = 900;

QString dot_style(const QString& color) {
    return QStringLiteral("color: %1; font-size: 22pt; background: transparent;").arg(color);
}

}  // namespace

WindowSizes window_sizes_for(const QSize& available) {
    if (!available.isValid() || available.isEmpty()) {
        return {DESIGN_MINIMUM, DESIGN_INITIAL};
    }
    const QSize usable = (available - FRAME_ALLOWANCE).expandedTo(QSize(1, 1));
    return {DESIGN_MINIMUM.boundedTo(usable), DESIGN_INITIAL.boundedTo(usable)};
}

MainWindow::MainWindow(const QString& family, QWidget* parent)
    : QMainWindow(parent), font_family(family), settings(COMPANY, APP_NAME) {
    setWindowTitle(QStringLiteral("%1 v%2 \u2014 %3").arg(APP_NAME, VERSION, COMPANY));

    // A 1080-pixel-high minimum does not fit a 1920 x 1080 screen less its
    // task bar; keep the designed sizes only where the screen has room.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const WindowSizes sizes =
        window_sizes_for(screen != nullptr ? screen->availableGeometry().size() : QSize());
    setMinimumSize(sizes.minimum);
    resize(sizes.initial);

    _build_ui();
    _restore_settings();
    open_ledger();
    _populate_all_ports();
    _show_safety_notice_once();
    look_for_tools();
    if (!key_folder_warning_.isEmpty()) {
        dialogs::message(this, QMessageBox::Warning, QStringLiteral("Settings"),
                         key_folder_warning_);
    }
    update_controls();
}

// A running operation keeps its worker; the worker's own destructor cancels
// it and waits (a burn in progress finishes first). Both the worker and the
// Production tab's boards end here, before the ledger they record into goes.
MainWindow::~MainWindow() {
    delete production;
    production = nullptr;
    worker.reset();
}

void MainWindow::_build_ui() {
    auto* central = new QWidget(this);
    setCentralWidget(central);
    central_layout_ = new QVBoxLayout(central);
    central_layout_->addWidget(_header(), 0);
    central_layout_->addWidget(_tabs(), 1);
    apply_density(height() < COMPACT_BELOW_HEIGHT);

    _statusbar();
    _clear_label_backgrounds(central);
    (new WheelGuard(this))->guard_children(central);
    roomy_list_rows(central);
}

QString MainWindow::_stylesheet() const {
    return build_stylesheet(font_family, compact_);
}

void MainWindow::apply_density(bool compact) {
    compact_ = compact;
    setStyleSheet(_stylesheet());
    central_layout_->setContentsMargins(compact ? QMargins(12, 8, 12, 6)
                                                : QMargins(20, 16, 20, 12));
    central_layout_->setSpacing(compact ? 8 : 14);
    header_row_->setContentsMargins(compact ? QMargins(14, 6, 14, 6) : QMargins(20, 16, 20, 16));
    // A low window gives the version's line to the log (the title bar and
    // the status bar still show it).
    header_badge_->setVisible(!compact);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    const bool compact = height() < COMPACT_BELOW_HEIGHT;
    if (central_layout_ != nullptr && compact != compact_) {
        apply_density(compact);
    }
}

QLabel* MainWindow::_logo_label() const {
    auto* logo = new QLabel;
    logo->setFixedSize(72, 72);
    logo->setAlignment(Qt::AlignCenter);
    logo->setStyleSheet(QStringLiteral("background: transparent; border: none;"));

    const QString assets = PROJECT_DIR() + QStringLiteral("/assets/");
    QString path = assets + QStringLiteral("skarvel_logo.png");
    if (!QFileInfo(path).isFile()) {
        path = assets + QStringLiteral("vestrane_logo.png");
    }
    if (QFileInfo(path).isFile()) {
        // An unreadable image leaves the area empty, on purpose: a broken
        // asset should not look like the intended monogram.
        const QPixmap pixmap(path);
        if (!pixmap.isNull()) {
            logo->setPixmap(pixmap.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        }
    } else {
        logo->setText(QStringLiteral("SK"));
        logo->setStyleSheet(QStringLiteral("color: %1; font-size: 28pt; font-weight: 700; "
                                           "background: transparent; border: none;")
                                .arg(COLORS.accent_cyan));
    }
    return logo;
}

QFrame* MainWindow::_header() {
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("card"));
    auto* row = new QHBoxLayout(card);
    header_row_ = row;

    row->addWidget(_logo_label());

    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto* title = new QLabel(APP_NAME);
    title->setObjectName(QStringLiteral("title"));
    auto* subtitle =
        new QLabel(TAGLINE + QStringLiteral("  \u00b7  ESP32, S2, S3, C2, C3, C6, H2, P4"));
    subtitle->setObjectName(QStringLiteral("subtitle"));
    auto* badge = new QLabel(QStringLiteral("v%1").arg(VERSION));
    badge->setObjectName(QStringLiteral("badge"));
    header_badge_ = badge;
    titles->addWidget(title);
    titles->addWidget(subtitle);
    // The badge sizes to its text instead of stretching across the column.
    titles->addWidget(badge, 0, Qt::AlignLeft);
    row->addLayout(titles);

    row->addStretch();

    auto* indicator = new QVBoxLayout;
    indicator->setAlignment(Qt::AlignCenter);
    status_dot = new QLabel(QStringLiteral("\u25cf"));
    status_dot->setStyleSheet(dot_style(COLORS.success));
    status_text = new QLabel(QStringLiteral("Ready"));
    status_text->setObjectName(QStringLiteral("subtitle"));
    indicator->addWidget(status_dot, 0, Qt::AlignCenter);
    indicator->addWidget(status_text, 0, Qt::AlignCenter);
    row->addLayout(indicator);

    auto* about = new QPushButton(QStringLiteral("About"));
    about->setObjectName(QStringLiteral("ghost"));
    connect(about, &QPushButton::clicked, this, &MainWindow::_show_about);
    row->addWidget(about, 0, Qt::AlignVCenter);
    return card;
}

void MainWindow::_set_status(const QString& text, const QString& color) {
    status_text->setText(text);
    status_dot->setStyleSheet(dot_style(color));
    preview_status_ = false;  // a preview's verdict sets it again after this
}

QTabWidget* MainWindow::_tabs() {
    // On a screen lower than the pages, a page scrolls instead of squeezing
    // its widgets into each other.
    const auto scrollable = [](QWidget* page) {
        auto* area = new QScrollArea;
        area->setWidget(page);
        area->setWidgetResizable(true);
        area->setFrameShape(QFrame::NoFrame);
        return area;
    };
    tabs = new QTabWidget;
    tabs->addTab(scrollable(_operations_tab()), QStringLiteral("Operations"));
    tabs->addTab(scrollable(_firmware_tab()), QStringLiteral("Firmware"));
    production = new ProductionTab([this] { return _params(); });
    tabs->addTab(production, QStringLiteral("Production"));
    // One kind of run at a time: the pages' own operations wait while the
    // bench runs, and the bench while they run.
    connect(production, &ProductionTab::running_changed, this, [this](bool running) {
        update_controls();
        // The header follows the bench as it follows a single run.
        const QString outcome = production->outcome();
        _set_status(outcome, outcome == QLatin1String("Complete")                 ? COLORS.success
                             : outcome == QLatin1String("Finished with failures") ? COLORS.error
                                                                                  : COLORS.warning);
        if (!running && idle() && ledger_ && ledger_->lost()) {
            ledger_changed_ = false;
            mend_ledger();
        } else if (!running && ledger_changed_ && idle()) {
            ledger_changed_ = false;
            open_ledger();
        }
        if (!running && close_after_production_) {
            close_after_production_ = false;
            // Not from inside the close that asked for it, which Qt ignores.
            QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        }
    });
    devices = new DevicesTab;
    connect(production, &ProductionTab::board_finished, devices, &DevicesTab::refresh);
    connect(devices, &DevicesTab::ledger_lost, this, &MainWindow::mend_ledger, Qt::QueuedConnection);
    connect(devices, &DevicesTab::board_named, this, &MainWindow::name_board);
    tabs->addTab(devices, QStringLiteral("Devices"));
    tabs->addTab(scrollable(_settings_tab()), QStringLiteral("Settings"));
    tabs->addTab(_help_tab(), QStringLiteral("Help"));

    // Connected only now: the Firmware page's label must exist before the
    // chip selector may notify it. The selection made while the Operations
    // page was built ran no handler, so bring the label up to date once.
    // Every log and history keeps a third of the page, summary or not.
    new PaneHeights(tabs->findChild<QStackedWidget*>(),
                    QList<QWidget*>{log_area, fw_log, devices->history, production->log},
                    LOG_MINIMUM_HEIGHT);
    connect(chip_combo, &QComboBox::currentIndexChanged, this, &MainWindow::_on_chip_changed);
    connect(port_combo, &QComboBox::currentTextChanged, this, &MainWindow::show_firmware_target);
    // A preview's verdict is about the page, board and chip it was made for.
    connect(tabs, &QTabWidget::currentChanged, this, &MainWindow::clear_preview_status);
    connect(chip_combo, &QComboBox::currentIndexChanged, this, &MainWindow::clear_preview_status);
    connect(port_combo, &QComboBox::currentTextChanged, this, &MainWindow::clear_preview_status);
    _on_chip_changed();
    return tabs;
}

QSplitter* MainWindow::split_page(QWidget* controls, QWidget* output, QSplitter*& splitter) {
    splitter = new QSplitter(Qt::Vertical);
    splitter->addWidget(controls);
    splitter->addWidget(output);
    splitter->setChildrenCollapsible(false);
    splitter->setContentsMargins(8, 8, 8, 4);
    // Extra height goes to the log.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    return splitter;
}

void MainWindow::_statusbar() {
    auto* bar = new QStatusBar(this);
    setStatusBar(bar);
    bar->showMessage(QStringLiteral("Ready  \u00b7  %1  \u00b7  v%2").arg(COMPANY, VERSION));
}

void MainWindow::_clear_label_backgrounds(QWidget* root) {
    for (QLabel* label : root->findChildren<QLabel*>()) {
        label->setAutoFillBackground(false);
    }
}

void MainWindow::close_unattended() {
    unattended_close_ = true;
    // A question that is open now will never be answered: it counts as no.
    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        dialog->reject();
    }
    close();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (production != nullptr && production->running()) {
        // The boards stop first (burns in progress finish); the window
        // closes when the last one has ended (at once when only the watch
        // ran).
        event->ignore();
        if (close_after_production_) {
            return;
        }
        if (!unattended_close_ &&
            !dialogs::ask_yes_no(this, QStringLiteral("Boards running"),
                                 QStringLiteral("Boards are still being prepared on the "
                                                "Production tab.\n\nClose %1 anyway? Every board "
                                                "is stopped first; an eFuse burn in progress "
                                                "always finishes before the window closes.")
                                     .arg(APP_NAME))) {
            return;
        }
        close_after_production_ = true;
        production->stop_all();
        return;
    }
    if (worker && worker->isRunning()) {
        // Never close under a running operation: ask, then cancel it and
        // close when it has ended.
        event->ignore();
        if (state_ == State::Closing) {
            return;
        }
        if (unattended_close_) {
            set_state(State::Closing);
            _cancel_operation();
            return;
        }
        const bool close_anyway = dialogs::ask_yes_no(
            this, QStringLiteral("Operation running"),
            QStringLiteral("\"%1\" is still running.\n\nClose %2 anyway? The operation is "
                           "cancelled first; an eFuse burn in progress always finishes before the "
                           "window closes.")
                .arg(operation_title(worker->operation), APP_NAME));
        if (!close_anyway || !worker || !worker->isRunning()) {
            if (worker && !worker->isRunning()) {
                close();  // it ended while the question was open
            }
            return;
        }
        set_state(State::Closing);
        _cancel_operation();
        return;
    }
    _save_settings();
    QMainWindow::closeEvent(event);
}

}  // namespace skarvel
