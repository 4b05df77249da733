// Which font family the application uses, from the *.ttf files of its
// resource directory.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>

#include "app/app_fonts.h"
#include "app/app_identity.h"
#include "core/tools/launch_config.h"
#include "tests/support/qt_print.h"
#include "tests/support/temp_tree.h"

namespace skarvel {
namespace {

using testing::fixture;
using testing::TempTree;

// The family names expected from the fixtures alpha.ttf and beta.ttf; they differ, so the resolved
// family tells which file won.
const QString kAlpha = QStringLiteral("Skarvel Test Alpha");
const QString kBeta = QStringLiteral("Skarvel Test Beta");

// The launch configuration and the registered application fonts outlive a single test, so the
// fixture puts the first back and empties the second after each one.
class AppFonts : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = launch_config(); }
    void TearDown() override {
        QFontDatabase::removeAllApplicationFonts();
        set_launch_config(saved_);
    }

    // Points the resource directory at `tree` and resolves the family.
    QString family_with(const TempTree& tree) {
        set_launch_config({false, tree.path(), QString()});
        return load_app_fonts();
    }

    // "Oxanium" unless the system itself has that family.
    static QString system_fallback() {
        // Call this only while no application font named Oxanium is registered: families() lists
        // those too, not just the system's own.
        return QFontDatabase::families().contains("Oxanium") ? QStringLiteral("Oxanium")
                                                             : QStringLiteral("Segoe UI");
    }

  private:
    LaunchConfig saved_;
};

TEST_F(AppFonts, FamilyOfTheLastFileThatRegistersInPathOrder) {
    const struct {
        const char* name;
        QStringList files;  // fixture file -> name in fonts/, pairs
        QString family;
    } cases[] = {
        {"one good, one broken", {"alpha.ttf", "a.ttf", "broken.ttf", "b.ttf"}, kAlpha},
        {"both register: the later path wins", {"alpha.ttf", "a.ttf", "beta.ttf", "b.ttf"}, kBeta},
        {"order is by path, not by family", {"beta.ttf", "a.ttf", "alpha.ttf", "b.ttf"}, kAlpha},
        {"broken file last",
         {"beta.ttf", "a.ttf", "alpha.ttf", "b.ttf", "broken.ttf", "c.ttf"},
         kAlpha},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        // Steps through the pairs: i = 0 copies files[0] to files[1], i = 2 copies files[2] to
        // files[3].
        for (qsizetype i = 0; i + 1 < c.files.size(); i += 2) {
            tree.copy(fixture("fonts/" + c.files[i]), "fonts/" + c.files[i + 1]);
        }
        EXPECT_EQ(family_with(tree), c.family);
        // TearDown runs only after the whole loop, so each case has to drop its own fonts before
        // the next one starts.
        QFontDatabase::removeAllApplicationFonts();
    }
}

// Both decoys hold Beta and sort after a.ttf, so registering either one would make Beta win and
// fail the test.
TEST_F(AppFonts, OnlyTtfFilesDirectlyInTheFontFolderAreRegistered) {
    TempTree tree;
    tree.copy(fixture("fonts/alpha.ttf"), "fonts/a.ttf");
    tree.copy(fixture("fonts/beta.ttf"), "fonts/sub/z.ttf");  // sub-folders are not searched
    tree.copy(fixture("fonts/beta.ttf"), "fonts/z.otf");      // only *.ttf
    EXPECT_EQ(family_with(tree), kAlpha);
}

TEST_F(AppFonts, FallsBackWhenNothingRegisters) {
    const struct {
        const char* name;
        QStringList files;
    } cases[] = {
        {"no font folder", {}},
        {"empty font folder", {"fonts/"}},
        {"only broken files", {"fonts/x.ttf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        for (const QString& file : c.files) {
            // A name ending in a slash makes an empty folder; any other becomes a file whose text
            // no font loader accepts.
            file.endsWith('/') ? tree.mkdir(file) : tree.write(file, "not a font");
        }
        EXPECT_EQ(family_with(tree), system_fallback());
    }
}

TEST_F(AppFonts, SegoeUiWhenOxaniumIsNowhere) {
    if (QFontDatabase::families().contains("Oxanium")) {
        GTEST_SKIP() << "this system has an Oxanium font installed";
    }
    TempTree tree;
    EXPECT_EQ(family_with(tree), "Segoe UI");
}

TEST_F(AppFonts, ShippedFontsGiveOxanium) {
    const QString shipped = QStringLiteral(SKARVEL_SOURCE_RESOURCE_DIR) + "/fonts";
    if (!QFileInfo::exists(shipped + "/Oxanium-Regular.ttf")) {
        GTEST_SKIP() << "the Oxanium fonts were not fetched (offline set-up)";
    }
    set_launch_config({false, QStringLiteral(SKARVEL_SOURCE_RESOURCE_DIR), QString()});
    EXPECT_EQ(load_app_fonts(), "Oxanium");
}

// Without the AppFonts fixture this test must save and restore the launch configuration itself.
// The checks are EXPECT rather than ASSERT, so a failed one still reaches the restore at the end.
TEST(AppIdentity, TheWindowHasItsIconAndItsDesktopEntry) {
    const LaunchConfig saved = launch_config();
    // Resources with the logo, and no icon theme that knows Skarvel.
    set_launch_config({false, QStringLiteral(SKARVEL_SOURCE_RESOURCE_DIR), QString()});
    set_application_identity();
    EXPECT_FALSE(QGuiApplication::windowIcon().isNull());
    EXPECT_EQ(QGuiApplication::desktopFileName(), "skarvel");
    EXPECT_EQ(QGuiApplication::applicationName(), "Skarvel");
    set_launch_config(saved);
}

}  // namespace
}  // namespace skarvel
