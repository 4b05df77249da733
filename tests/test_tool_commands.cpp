// Command lines and environments of the device tools in both launch forms.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "core/tools/demo_mode.h"
#include "core/tools/launch_config.h"
#include "core/tools/tool_commands.h"
#include "tests/support/qt_print.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sim_boards.h"
#include "tests/support/temp_tree.h"

namespace skarvel {
namespace {

using testing::TempTree;

using testing::ScopedEnv;

// Gives each test its own temporary tree and a known launch configuration. That configuration is
// shared by the whole process, so SetUp saves it before replacing it and TearDown puts it back,
// also after a failed assertion.
class ToolCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = launch_config();
        // The resource directory, whose esptool folder is the bundled tool directory.
        tree_.mkdir("res/esptool");
        // The first value chooses the launch form: false for development, true for installed. The
        // resource directory and the executable path follow.
        set_launch_config({false, tree_.path("res"), tree_.path("bin/skarvel")});
    }
    void TearDown() override { set_launch_config(saved_); }

    // Uses native separators because the tests compare it with environment values as text.
    QString bundled() const { return QDir::toNativeSeparators(tree_.path("res/esptool")); }

    TempTree tree_;

  private:
    LaunchConfig saved_;
};

// Checks the order of PYTHONPATH entries. With a custom directory and /opt/a:/opt/b already set,
// the result on Unix is custom:bundled:/opt/a:/opt/b. An entry placed earlier wins when Python
// looks for a module.
TEST_F(ToolCommands, PythonPathPutsCustomThenBundledThenEarlierValue) {
    const QString sep = QDir::listSeparator();
    tree_.mkdir("custom");
    tree_.write("custom/esptool.py");
    QFile::link(tree_.path("custom"), tree_.path("link-to-custom"));
    const QString custom = QDir::toNativeSeparators(tree_.path("custom"));

    const struct {
        const char* name;
        QString custom_path;
        // Null and empty are separate cases: the first removes the variable, the second sets it to
        // nothing. Neither may leave a trailing separator, since Python can read an empty entry as
        // the current directory.
        QString earlier;  // null: unset
        QString expected;
    } cases[] = {
        {"no custom path", "", QString(), bundled()},
        {"custom directory", tree_.path("custom"), QString(), custom + sep + bundled()},
        {"custom path names a file: its directory", tree_.path("custom/esptool.py"), QString(),
         custom + sep + bundled()},
        {"links are resolved", tree_.path("link-to-custom"), QString(), custom + sep + bundled()},
        {"custom equal to the bundled directory is listed once", bundled(), QString(), bundled()},
        {"missing custom path changes nothing", tree_.path("nowhere"), QString(), bundled()},
        {"earlier value comes last", tree_.path("custom"), "/opt/a" + sep + "/opt/b",
         custom + sep + bundled() + sep + "/opt/a" + sep + "/opt/b"},
        {"empty earlier value is not appended", "", "", bundled()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be in place before _tool_env runs, which builds on the process environment, and
        // is undone at the end of each pass.
        ScopedEnv python_path("PYTHONPATH", c.earlier);
        const QProcessEnvironment env = _tool_env(c.custom_path);
        EXPECT_EQ(env.value("PYTHONPATH"), c.expected);
        EXPECT_EQ(env.value("NO_COLOR"), "1");
    }
}

TEST_F(ToolCommands, RelativeCustomPathIsTakenFromTheWorkingDirectory) {
    tree_.mkdir("work/tools");
    // The working directory belongs to the whole process, so it is put back before the result is
    // checked. An ASSERT between the two setCurrent calls would skip that step.
    const QString cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(tree_.path("work")));
    ScopedEnv python_path("PYTHONPATH", QString());
    const QString value = _tool_env("tools").value("PYTHONPATH");
    QDir::setCurrent(cwd);
    // canonicalPath removes links and relative parts from the expected path, matching the rule
    // that links in a custom path are resolved.
    EXPECT_EQ(value, QDir::toNativeSeparators(QDir(tree_.path("work/tools")).canonicalPath()) +
                         QDir::listSeparator() + bundled());
}

TEST_F(ToolCommands, DevelopmentFormRunsTheToolAsAModule) {
    // Fixes the interpreter, so the expected argv does not depend on the Python installed on the
    // machine.
    ScopedEnv python("SKARVEL_PYTHON", "/usr/bin/python3.11");
    // The commands are only built, not run, so the same arguments serve all three tools and must
    // come through unchanged after the module name.
    const struct {
        ToolCommand command;
        const char* tool;
    } cases[] = {
        {build_esptool_cmd({"--chip", "esp32s3", "chip-id"}), "esptool"},
        {build_espsecure_cmd({"--chip", "esp32s3", "chip-id"}), "espsecure"},
        {build_espefuse_cmd({"--chip", "esp32s3", "chip-id"}), "espefuse"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.command.argv, (QStringList{"/usr/bin/python3.11", "-m", c.tool, "--chip",
                                               "esp32s3", "chip-id"}));
        // Only the first entry is compared, because a PYTHONPATH already set on the machine may
        // follow it.
        EXPECT_EQ(c.command.env.value("PYTHONPATH").split(QDir::listSeparator()).first(),
                  bundled());
        EXPECT_EQ(c.command.env.value("NO_COLOR"), "1");
    }
    // espsecure takes the esptool directory setting.
    tree_.mkdir("custom");
    EXPECT_TRUE(build_espsecure_cmd({}, tree_.path("custom"))
                    .env.value("PYTHONPATH")
                    .startsWith(QDir::toNativeSeparators(tree_.path("custom"))));
}

// The setting may be a command with arguments or a path containing spaces. "py -3" is split into
// two elements, while the path of an existing file stays whole, which is why that file is created
// first. With the variable unset, a default name for the platform is used.
TEST_F(ToolCommands, InterpreterComesFromSkarvelPythonOrPath) {
    {
        ScopedEnv python("SKARVEL_PYTHON", "py -3");
        EXPECT_EQ(python_command(), (QStringList{"py", "-3"}));
    }
    {
        tree_.write("my python/python3");
        ScopedEnv python("SKARVEL_PYTHON", tree_.path("my python/python3"));
        EXPECT_EQ(python_command(), QStringList{tree_.path("my python/python3")});
    }
    {
        ScopedEnv python("SKARVEL_PYTHON", QString());
#ifdef Q_OS_WIN
        EXPECT_TRUE(python_command().first() == "py" || python_command().first() == "python");
#else
        EXPECT_EQ(python_command(), QStringList{"python3"});
#endif
    }
}

TEST_F(ToolCommands, InstalledFormRunsTheOwnExecutableWithTheCustomFolderNamed) {
    // Replaces the development form set by SetUp; TearDown still restores the configuration saved
    // before both.
    set_launch_config({true, tree_.path("res"), tree_.path("bin/skarvel")});
    ScopedEnv python_path("PYTHONPATH", "/opt/earlier");
    tree_.mkdir("custom");
    const ToolCommand command = build_espefuse_cmd({"summary"}, tree_.path("custom"));
    EXPECT_EQ(command.argv,
              (QStringList{tree_.path("bin/skarvel"), "--run-tool=espefuse", "summary"}));
    // PYTHONPATH is left alone; the hosting executable gets the folder.
    EXPECT_EQ(command.env.value("PYTHONPATH"), "/opt/earlier");
    EXPECT_EQ(command.env.value("SKARVEL_TOOL_DIR"), QDir::toNativeSeparators(tree_.path("custom")));
    // Without a custom folder the variable must be absent, not merely empty.
    EXPECT_FALSE(build_espefuse_cmd({"summary"}).env.contains("SKARVEL_TOOL_DIR"));
}

TEST_F(ToolCommands, TheToolsSeeNoneOfTheUsersEsptoolSettings) {
    ScopedEnv baud("ESPTOOL_BAUD", "9600");
    ScopedEnv chip("ESPTOOL_CHIP", "esp32");
    ScopedEnv config("ESPTOOL_CFGFILE", tree_.path("user/esptool.cfg"));
    ScopedEnv stale("SKARVEL_TOOL_DIR", "/somewhere/else");
    // Both forms must clean the inherited environment, so the four variables above stay set for
    // both passes.
    for (const bool frozen : {false, true}) {
        SCOPED_TRACE(frozen ? "installed" : "development");
        set_launch_config({frozen, tree_.path("res"), tree_.path("bin/skarvel")});
        const QProcessEnvironment env = build_esptool_cmd({"version"}).env;
        for (const QString& name : env.keys()) {
            // Checks by prefix, so an inherited ESPTOOL_ variable not listed above would be found
            // too. ESPTOOL_CFGFILE is exempt because it must be replaced, not removed: without it
            // esptool searches the working directory and the user's folders for a configuration
            // file.
            EXPECT_FALSE(name.startsWith("ESPTOOL_") && name != "ESPTOOL_CFGFILE")
                << name.toStdString();
        }
        // No custom folder is passed, so the inherited value would otherwise reach the tool as if
        // it had been chosen.
        EXPECT_FALSE(env.contains("SKARVEL_TOOL_DIR"));
        EXPECT_EQ(env.value("NO_COLOR"), "1");
        // A configuration file of Skarvel's own, with an [esptool] section
        // and no settings.
        QFile file(env.value("ESPTOOL_CFGFILE"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << env.value("ESPTOOL_CFGFILE").toStdString();
        EXPECT_EQ(file.readAll().trimmed(), "[esptool]");
    }
}

TEST(DemoMode, OnExactlyWhenASimulatorFolderIsSetAndListsItsBoards) {
    {
        ScopedEnv sim_dir("SKARVEL_SIM_DIR", QString());
        EXPECT_FALSE(demo_mode());
        EXPECT_TRUE(simulated_ports().isEmpty());
    }
    // Creating the simulator turns demo mode on while it still has no boards, so an empty port
    // list does not mean that demo mode is off.
    testing::SimBoards sim;
    EXPECT_TRUE(demo_mode());
    EXPECT_TRUE(simulated_ports().isEmpty());
    // Created in the reverse of the expected order, which shows that the list is sorted: SIM-ESP32
    // is a prefix of SIM-ESP32-S3 and comes first.
    sim.create("SIM-ESP32-S3", "esp32s3");
    sim.create("SIM-ESP32", "esp32");
    EXPECT_EQ(simulated_ports(), (QStringList{"SIM-ESP32", "SIM-ESP32-S3"}));
}

}  // namespace
}  // namespace skarvel
