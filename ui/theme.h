#pragma once

// The window's colours and the one style sheet that gives every widget its
// look. Widgets pick their variant by Qt object name ("card", "title",
// "subtitle", "badge", "primary", "success", "ghost", "log").

#include <QString>

class QWidget;

namespace skarvel {

struct ThemeColors {
    const char* bg_dark = "#060d18";
    const char* bg_primary = "#0c1829";
    const char* bg_secondary = "#122238";
    const char* bg_tertiary = "#1a2f4a";
    const char* bg_elevated = "#1e3554";
    const char* accent_cyan = "#00d4ff";
    const char* accent_blue = "#0088cc";
    const char* accent_green = "#00e676";
    const char* text_primary = "#e8f0f8";
    const char* text_secondary = "#8aa4c0";
    const char* text_muted = "#5a7088";
    const char* warning = "#ffb020";
    const char* error = "#ff4d6a";
    const char* success = "#00e676";
    const char* border = "#243a55";
    const char* border_focus = "#00d4ff";
};

inline constexpr ThemeColors COLORS{};

// The window style sheet with `font_family` as the preferred font; `compact`
// tightens the paddings for a window too low for the designed ones.
QString build_stylesheet(const QString& font_family, bool compact = false);

// Gives every drop-down list under `root` rows the style sheet sizes (the
// text's height and a padding), not the bare text height of Qt's own.
void roomy_list_rows(QWidget* root);

}  // namespace skarvel
