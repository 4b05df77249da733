// Where an executable finds its resources, and which launch form it uses.

#include <gtest/gtest.h>

#include <QDir>

#include "core/tools/launch_config.h"
#include "core/tools/resource_layout.h"
#include "tests/support/qt_print.h"
#include "tests/support/temp_tree.h"

namespace skarvel {
namespace {

using testing::TempTree;
namespace fs = std::filesystem;

// Lays out small temporary folder trees, asks which resource folder and frozen flag follow from an
// executable's place in them, and then checks how that answer becomes the launch configuration.
// Paths come from TempTree as QString and go through to_path() wherever the code under test wants
// a filesystem path. The launch configuration is shared by the whole process, so the test that
// sets it keeps the old value and puts it back at the end.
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
    // Both sides are made canonical so that symbolic links in the temporary path cannot make equal
    // folders look different. It also requires the folder to exist, as canonical() throws
    // otherwise.
    EXPECT_EQ(fs::canonical(layout.project_dir),
              fs::canonical(to_path(tree.path(QStringLiteral("prefix/share/skarvel")))));
}

TEST(ResourceLayout, BuildTreeUsesTheSourceResourcesAndIsNotFrozen) {
    TempTree tree;
    // A build tree: no share/skarvel beside the executable's folder.
    tree.write(QStringLiteral("build/app/skarvel"));
    // A share folder alone must not count as an installation; the skarvel folder inside it
    // decides.
    tree.mkdir(QStringLiteral("build/share/other"));

    for (const fs::path& executable :
         {to_path(tree.path(QStringLiteral("build/app/skarvel"))), fs::path()}) {
        // The second argument is the build tree's root. An empty executable path, meaning an
        // unknown location, must give the same answer as a path inside that tree.
        const ResourceLayout layout =
            detect_resource_layout(executable, to_path(tree.path(QStringLiteral("build"))));
        EXPECT_FALSE(layout.frozen) << executable;
        // The source tree's resources folder, which holds the logo.
        EXPECT_TRUE(fs::is_regular_file(layout.project_dir / "assets" / "skarvel_logo.png"))
            << layout.project_dir;
    }
}

TEST(ResourceLayout, ACopyAwayFromItsBuildTreeNeverUsesTheBuildMachinesFolders) {
    TempTree tree;
    tree.write(QStringLiteral("elsewhere/pellmark_cli_v3"));
    tree.mkdir(QStringLiteral("build"));
    // Also not a folder whose name merely begins like the build tree's.
    tree.write(QStringLiteral("build-copy/pellmark_cli_v3"));
    for (const char* copy : {"elsewhere/pellmark_cli_v3", "build-copy/pellmark_cli_v3"}) {
        // "build-copy" starts with the characters of "build", so the containment test has to
        // compare whole path components rather than text.
        const ResourceLayout layout = detect_resource_layout(
            to_path(tree.path(QString::fromLatin1(copy))), to_path(tree.path("build")));
        // Hosted tools from its own (missing) bundle: no source tree, no
        // interpreter from PATH.
        EXPECT_TRUE(layout.frozen) << copy;
        EXPECT_FALSE(fs::exists(layout.project_dir)) << layout.project_dir;
        EXPECT_EQ(layout.project_dir.filename(), "skarvel");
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
    // With a layout that is not frozen, the given executable is kept as it is.
    const LaunchConfig made = make_launch_config(layout, to_path(tree.path("bin/skarvel")));
    EXPECT_FALSE(made.frozen);
    EXPECT_EQ(made.project_dir, tree.path(QStringLiteral("res")));
    EXPECT_EQ(made.executable, tree.path(QStringLiteral("bin/skarvel")));

    // Installed with the command line beside it: that one hosts the tools.
    const ResourceLayout installed{true, to_path(tree.path(QStringLiteral("res")))};
    EXPECT_EQ(make_launch_config(installed, to_path(tree.path("bin/skarvel"))).executable,
              tree.path(QStringLiteral("bin/skarvel")));
    // Creating this file is the sole difference between the two calls, so the choice is made from
    // the disk at call time.
    tree.write(QStringLiteral("bin/pellmark_cli_v3"));
    EXPECT_EQ(make_launch_config(installed, to_path(tree.path("bin/skarvel"))).executable,
              tree.path(QStringLiteral("bin/pellmark_cli_v3")));
    set_launch_config(saved);
}

}  // namespace
}  // namespace skarvel
