#pragma once

// Helpers for tests of the main window: settings that do not show the
// one-time notice, waiting for the event loop, reading log panes.

#include <gtest/gtest.h>

#include <QStringList>
#include <functional>
#include <memory>

class QTextEdit;

namespace skarvel {
class MainWindow;
}

namespace skarvel::testing {

// Marks the one-time safety notice as seen in the (temporary) settings store.
void mark_safety_notice_seen();
// Removes every key of the settings store and of the legacy store.
void clear_settings();

// Runs the event loop until `done` is true or `timeout_ms` passes.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 60000);

// The paragraphs of a log pane.
QStringList pane_lines(QTextEdit* pane);

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A window as the user sees it after start, with no serial ports listed
    // unless the test says otherwise.
    std::unique_ptr<MainWindow> make_window();
    // Waits until the window's operation has ended.
    static void wait_for_idle(MainWindow& window);
};

}  // namespace skarvel::testing
