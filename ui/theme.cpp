#include "ui/theme.h"

#include <QComboBox>
#include <QStyledItemDelegate>

namespace skarvel {

QString build_stylesheet(const QString& font_family, bool compact) {
    const ThemeColors& c = COLORS;
    // Paddings: the designed ones, or tighter ones for a low window.
    const auto pad = [compact](const char* roomy, const char* tight) {
        return QString::fromLatin1(compact ? tight : roomy);
    };
    const QString family = QStringLiteral("'%1'").arg(font_family);
    const auto gradient = [](const QString& from, const QString& to) {
        return QStringLiteral("qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 %1,stop:1 %2)")
            .arg(from, to);
    };
    // Rule order matters: a later rule of equal specificity wins, which is
    // how check boxes get square-ish indicators while radio buttons stay round.
    QString css;
    const auto rule = [&css](const QString& selector, const QString& body) {
        css += selector + QStringLiteral(" {\n") + body + QStringLiteral("}\n");
    };
    // clang-format off
    rule("QMainWindow, QWidget", QStringLiteral(
        "    background-color: %1;\n    color: %2;\n    font-family: %3, 'Segoe UI', sans-serif;\n"
        "    font-size: 10pt;\n").arg(c.bg_dark, c.text_primary, family));
    rule("QLabel", QStringLiteral(
        "    background-color: transparent;\n    color: %1;\n    border: none;\n").arg(c.text_primary));
    rule("QFrame#card", QStringLiteral(
        "    background-color: %1;\n    border: 1px solid %2;\n    border-radius: 10px;\n")
        .arg(c.bg_primary, c.border));
    rule("QTabWidget::pane", QStringLiteral(
        "    border: 1px solid %1;\n    border-radius: 10px;\n    background-color: %2;\n    top: -1px;\n")
        .arg(c.border, c.bg_primary));
    rule("QTabBar::tab", QStringLiteral(
        "    background-color: %1;\n    color: %2;\n    padding: %4;\n    margin-right: 3px;\n"
        "    border-top-left-radius: 8px;\n    border-top-right-radius: 8px;\n"
        "    font-family: %3, sans-serif;\n    font-weight: 600;\n    letter-spacing: 0.5px;\n")
        .arg(c.bg_secondary, c.text_secondary, family, pad("11px 28px", "7px 22px")));
    rule("QTabBar::tab:selected", QStringLiteral(
        "    background-color: %1;\n    color: %2;\n    border-bottom: 2px solid %2;\n")
        .arg(c.bg_primary, c.accent_cyan));
    rule("QTabBar::tab:hover:!selected", QStringLiteral(
        "    background-color: %1;\n    color: %2;\n").arg(c.bg_tertiary, c.text_primary));
    rule("QGroupBox", QStringLiteral(
        "    background-color: %1;\n    border: 1px solid %2;\n    border-radius: 10px;\n"
        "    margin-top: %4;\n    padding: %5;\n"
        "    font-family: %3, sans-serif;\n    font-weight: 600;\n")
        .arg(c.bg_secondary, c.border, family, pad("18px", "14px"),
             pad("18px 14px 14px 14px", "8px 10px 6px 10px")));
    rule("QGroupBox::title", QStringLiteral(
        "    color: %1;\n    subcontrol-origin: margin;\n    left: 16px;\n    padding: 0 8px;\n"
        "    background-color: transparent;\n").arg(c.accent_cyan));
    rule("QPushButton", QStringLiteral(
        "    background-color: %1;\n    color: %2;\n    border: 1px solid %3;\n    border-radius: 7px;\n"
        "    padding: %5;\n    font-family: %4, sans-serif;\n    font-weight: 600;\n"
        "    min-height: 18px;\n")
        .arg(c.bg_elevated, c.text_primary, c.border, family, pad("10px 18px", "5px 14px")));
    rule("QPushButton:hover", QStringLiteral(
        "    background-color: %1;\n    border-color: %2;\n    color: %2;\n")
        .arg(c.bg_tertiary, c.accent_cyan));
    rule("QPushButton:pressed", QStringLiteral(
        "    background-color: %1;\n    color: %2;\n").arg(c.accent_cyan, c.bg_dark));
    rule("QPushButton:disabled", QStringLiteral(
        "    background-color: %1;\n    color: %2;\n    border-color: %1;\n")
        .arg(c.bg_secondary, c.text_muted));
    rule("QPushButton#primary", QStringLiteral(
        "    background: %1;\n    color: %2;\n    border: none;\n    font-weight: 700;\n")
        .arg(gradient(c.accent_cyan, c.accent_green), c.bg_dark));
    rule("QPushButton#primary:hover", QStringLiteral(
        "    background: %1;\n").arg(gradient("#33ddff", "#33ee99")));
    rule("QPushButton#success", QStringLiteral(
        "    background-color: %1;\n    color: %2;\n    border: none;\n    font-weight: 700;\n")
        .arg(c.success, c.bg_dark));
    rule("QPushButton#ghost", QStringLiteral(
        "    background-color: transparent;\n    border: 1px solid %1;\n    color: %2;\n")
        .arg(c.border, c.text_secondary));
    rule("QLineEdit, QComboBox", QStringLiteral(
        "    background-color: %1;\n    color: %2;\n    border: 1px solid %3;\n    border-radius: 7px;\n"
        "    padding: %5;\n    selection-background-color: %4;\n")
        .arg(c.bg_secondary, c.text_primary, c.border, c.accent_cyan, pad("9px 12px", "5px 10px")));
    rule("QLineEdit:focus, QComboBox:focus", QStringLiteral(
        "    border: 1px solid %1;\n").arg(c.border_focus));
    rule("QComboBox::drop-down", QStringLiteral(
        "    border: none;\n    width: 24px;\n"));
    // A drawn arrow: borders on an empty box render as a bar, not a triangle.
    rule("QComboBox::down-arrow", QStringLiteral(
        "    image: url(:/skarvel/images/arrow-down.png);\n    width: 12px;\n    height: 8px;\n"
        "    margin-right: 8px;\n"));
    rule("QRadioButton, QCheckBox", QStringLiteral(
        "    spacing: 10px;\n    color: %1;\n    background-color: transparent;\n    min-height: %2;\n"
        "    padding: %3;\n").arg(c.text_primary, pad("28px", "20px"), pad("4px 0", "2px 0")));
    rule("QRadioButton::indicator, QCheckBox::indicator", QStringLiteral(
        "    width: 16px;\n    height: 16px;\n    border: 2px solid %1;\n    border-radius: 8px;\n"
        "    background: transparent;\n").arg(c.accent_cyan));
    rule("QCheckBox::indicator", QStringLiteral(
        "    border-radius: 4px;\n"));
    rule("QRadioButton::indicator:checked, QCheckBox::indicator:checked", QStringLiteral(
        "    background-color: %1;\n").arg(c.accent_cyan));
    rule("QTextEdit, QTextEdit#log", QStringLiteral(
        "    background-color: %1;\n    color: %2;\n    border: 1px solid %3;\n    border-radius: 8px;\n"
        "    font-family: 'Consolas', 'Courier New', monospace;\n    font-size: 9pt;\n    padding: %4;\n")
        .arg(c.bg_secondary, c.text_primary, c.border, pad("10px", "6px")));
    rule("QProgressBar", QStringLiteral(
        "    background-color: %1;\n    border: 1px solid %2;\n    border-radius: 6px;\n"
        "    text-align: center;\n    color: %3;\n    min-height: 22px;\n")
        .arg(c.bg_secondary, c.border, c.text_primary));
    rule("QProgressBar::chunk", QStringLiteral(
        "    background: %1;\n    border-radius: 5px;\n").arg(gradient(c.accent_cyan, c.accent_green)));
    rule("QLabel#title", QStringLiteral(
        "    color: %1;\n    font-size: 20pt;\n    font-weight: 700;\n    letter-spacing: 1px;\n"
        "    background-color: transparent;\n").arg(c.accent_cyan));
    rule("QLabel#subtitle", QStringLiteral(
        "    color: %1;\n    font-size: 10pt;\n    background-color: transparent;\n").arg(c.text_secondary));
    rule("QLabel#badge", QStringLiteral(
        "    color: %1;\n    background-color: %2;\n    border: 1px solid %3;\n    border-radius: 12px;\n"
        "    padding: 4px 12px;\n    font-size: 9pt;\n    font-weight: 600;\n")
        .arg(c.accent_green, c.bg_tertiary, c.border));
    rule("QStatusBar", QStringLiteral(
        "    background-color: %1;\n    color: %2;\n    border-top: 1px solid %3;\n")
        .arg(c.bg_secondary, c.text_secondary, c.border));
    // Beyond the window's 32 rules. The button variants select by object
    // name, which outranks ":disabled": without these, a disabled "primary"
    // or "success" button would look exactly like an enabled one.
    rule("QPushButton#primary:disabled, QPushButton#success:disabled, QPushButton#ghost:disabled",
         QStringLiteral("    background: %1;\n    color: %2;\n    border: 1px solid %1;\n")
             .arg(c.bg_secondary, c.text_muted));
    // Scroll bars in the theme's colours (log panes, and pages that do not
    // fit a low screen, scroll).
    rule("QScrollBar:vertical", QStringLiteral(
        "    background: %1;\n    width: 12px;\n    margin: 0;\n    border: none;\n").arg(c.bg_secondary));
    rule("QScrollBar:horizontal", QStringLiteral(
        "    background: %1;\n    height: 12px;\n    margin: 0;\n    border: none;\n").arg(c.bg_secondary));
    rule("QScrollBar::handle:vertical, QScrollBar::handle:horizontal", QStringLiteral(
        "    background: %1;\n    border: 1px solid %2;\n    border-radius: 5px;\n"
        "    min-height: 24px;\n    min-width: 24px;\n    margin: 1px;\n").arg(c.bg_elevated, c.border));
    rule("QScrollBar::handle:hover", QStringLiteral(
        "    background: %1;\n").arg(c.bg_tertiary));
    rule("QScrollBar::add-line, QScrollBar::sub-line", QStringLiteral(
        "    width: 0;\n    height: 0;\n    border: none;\n    background: none;\n"));
    rule("QScrollBar::add-page, QScrollBar::sub-page", QStringLiteral(
        "    background: none;\n"));
    // The window's own additions: a greyed arrow, the Firmware tab's
    // address column and target line, the note over the protections, the
    // summary above a log.
    rule("QComboBox::down-arrow:disabled", QStringLiteral(
        "    image: url(:/skarvel/images/arrow-down-disabled.png);\n"));
    rule("QLabel#address", QStringLiteral(
        "    font-family: 'Consolas', 'Courier New', monospace;\n    color: %1;\n"
        "    background-color: transparent;\n").arg(c.text_secondary));
    rule("QFrame#summary", QStringLiteral(
        "    background-color: %1;\n    border: 1px solid %2;\n    border-radius: 8px;\n")
        .arg(c.bg_secondary, c.border));
    rule("QLabel#note", QStringLiteral(
        "    color: %1;\n    background-color: transparent;\n    font-weight: 400;\n")
        .arg(c.text_secondary));
    rule("QLabel#target", QStringLiteral(
        "    color: %1;\n    background-color: transparent;\n").arg(c.text_secondary));
    // A drop-down's rows (with roomy_list_rows): the text and room around it.
    rule("QComboBox QAbstractItemView::item", QStringLiteral(
        "    padding: 5px 10px;\n    min-height: 18px;\n"));
    // clang-format on
    return css;
}

void roomy_list_rows(QWidget* root) {
    for (QComboBox* combo : root->findChildren<QComboBox*>()) {
        // The style sheet's ::item sizes apply through a styled delegate only.
        combo->setItemDelegate(new QStyledItemDelegate(combo));
    }
}

}  // namespace skarvel
