#pragma once

#include <QMainWindow>
#include <QSettings>
#include <QSize>

class QCloseEvent;
class QComboBox;
class QFrame;
class QLabel;
class QTabWidget;
class QWidget;

namespace skarvel {

// Minimum and opening size of the main window on a screen whose available
// area is `available`: the designed sizes where they fit, otherwise limited
// so that the whole window, status bar included, stays reachable.
struct WindowSizes {
    QSize minimum;
    QSize initial;
};
WindowSizes window_sizes_for(const QSize& available);

class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    explicit MainWindow(const QString& font_family, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Frame.
    QString font_family;
    QSettings settings;
    QLabel* status_dot = nullptr;
    QLabel* status_text = nullptr;
    QTabWidget* tabs = nullptr;

    // Operations page.
    QComboBox* chip_combo = nullptr;

    // Firmware page.
    QLabel* boot_label = nullptr;

    void _set_status(const QString& text, const QString& color);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void _build_ui();
    QString _stylesheet() const;
    QFrame* _header();
    QTabWidget* _tabs();
    void _statusbar();
    static void _clear_label_backgrounds(QWidget* root);
    QLabel* _logo_label() const;

    // One file per page: operations_tab.cpp, firmware_tab.cpp,
    // settings_tab.cpp, help_tab.cpp.
    QWidget* _operations_tab();
    QWidget* _firmware_tab();
    QWidget* _settings_tab();
    QWidget* _help_tab();

    void _on_chip_changed();
    void _select_chip(const QString& chip_id);
    void _populate_all_ports();
    void _restore_settings();
    void _save_settings();
    void _show_safety_notice_once();
    void _show_about();
};

}  // namespace skarvel
