// Where an executable finds its resources, and which launch form it uses.

#include <gtest/gtest.h>

#include <QDir>

#include "core/launch_config.h"
#include "core/resource_layout.h"
#include "tests/support/qt_print.h"
#include "tests/support/temp_tree.h"

namespace skarvel {
namespace {

using testing::TempTree;
namespace fs = std::filesystem;

fs::path to_path(const QString& path) {
    return fs::path(path.toStdWString());
}

TEST(ResourceLayout, InstalledLayoutIsFrozenAndUsesShareSkarvel) {
    TempTree tree;
    tree.write(QStringLiteral("prefix/bin/skarvel"));
    tree.mkdir(QStringLiteral("prefix/share/skarvel/esptool"));

    const ResourceLayout layout =
        detect_resource_layout(to_path(tree.path(QStringLiteral("prefix/bin/skarvel"))));
    EXPECT_TRUE(layout.frozen);
    EXPECT_EQ(fs::canonical(layout.project_dir),
              fs::canonical(to_path(tree.path(QStringLiteral("prefix/share/skarvel")))));
}

TEST(ResourceLayout, BuildTreeUsesTheSourceResourcesAndIsNotFrozen) {
    TempTree tree;
    // A build tree: no share/skarvel beside the executable's folder.
    tree.write(QStringLiteral("build/app/skarvel"));
    tree.mkdir(QStringLiteral("build/share/other"));

    for (const fs::path& executable :
         {to_path(tree.path(QStringLiteral("build/app/skarvel"))), fs::path()}) {
        const ResourceLayout layout = detect_resource_layout(executable);
        EXPECT_FALSE(layout.frozen) << executable;
        // The source tree's resources folder, which holds the logo.
        EXPECT_TRUE(fs::is_regular_file(layout.project_dir / "assets" / "skarvel_logo.png"))
            << layout.project_dir;
    }
}

TEST(ResourceLayout, CurrentExecutableIsThisTestBinary) {
    const fs::path self = current_executable_path(nullptr);
    EXPECT_TRUE(self.is_absolute());
    EXPECT_EQ(self.filename(), "test_launch_config");
}

TEST(LaunchConfig, DirectoriesFollowTheConfiguredResourceDirectory) {
    const LaunchConfig saved = launch_config();
    TempTree tree;
    set_launch_config({true, tree.path(), tree.path(QStringLiteral("bin/skarvel"))});
    EXPECT_TRUE(FROZEN());
    EXPECT_EQ(PROJECT_DIR(), QDir::toNativeSeparators(tree.path()));
    EXPECT_EQ(BUNDLED_TOOL_DIR(), QDir::toNativeSeparators(tree.path() + "/esptool"));

    const ResourceLayout layout{false, to_path(tree.path(QStringLiteral("res")))};
    const LaunchConfig made = make_launch_config(layout, to_path(tree.path("bin/skarvel")));
    EXPECT_FALSE(made.frozen);
    EXPECT_EQ(made.project_dir, tree.path(QStringLiteral("res")));
    EXPECT_EQ(made.executable, tree.path(QStringLiteral("bin/skarvel")));
    set_launch_config(saved);
}

}  // namespace
}  // namespace skarvel
