#pragma once

#include <QString>

namespace skarvel {

// Registers every *.ttf directly inside PROJECT_DIR/fonts, in ascending path
// order, and returns the family the application uses: the first family of
// the last file that registered, else "Oxanium" when the system has it,
// else "Segoe UI". Failures are silent: the style sheet has fallbacks.
QString load_app_fonts();

}  // namespace skarvel
