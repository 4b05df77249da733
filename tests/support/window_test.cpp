/*
 * Gives window tests empty settings and a port list without entries, and runs the Qt event loop on
 * the calling thread so that widgets keep working while a test waits. SetUp installs a port
 * enumerator that outlives the fixture object, and TearDown takes it out again, so a fixture that
 * overrides either must call the base version.
 */
#include "tests/support/window_test.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>

#include "core/constants.h"
#include "ui/main_window.h"
#include "serial/port_list.h"
#include "ui/worker.h"

namespace skarvel::testing {

void mark_safety_notice_seen() {
    QSettings(COMPANY, APP_NAME).setValue("saw_safety_notice", "1");
}

void clear_settings() {
    QSettings(COMPANY, APP_NAME).clear();
    QSettings("VESTRANE", "Pellmark").clear();
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0.
    while (!done()) {
        if (clock.elapsed() > timeout_ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

QStringList pane_lines(QTextEdit* pane) {
    QStringList lines;
    for (QTextBlock block = pane->document()->begin(); block.isValid(); block = block.next()) {
        lines << block.text();
    }
    // An empty QTextDocument still has one empty block, which would otherwise read as one blank
    // line.
    if (lines == QStringList{QString()}) {
        return {};
    }
    return lines;
}

void WindowTest::SetUp() {
    // Clearing comes first, since it would also erase the mark set next.
    clear_settings();
    mark_safety_notice_seen();
    set_port_enumerator([] { return QList<SerialPortEntry>(); });
}

void WindowTest::TearDown() {
    set_port_enumerator({});
    clear_settings();
}

std::unique_ptr<MainWindow> WindowTest::make_window() {
    return std::make_unique<MainWindow>(QStringLiteral("Oxanium"));
}

void WindowTest::wait_for_idle(MainWindow& window) {
    EXPECT_TRUE(wait_until([&window] { return window.state() == MainWindow::State::Idle; }))
        << "the operation did not end";
}

}  // namespace skarvel::testing
