// Shared main() of every test binary.
//
// - No display needed: the offscreen platform is chosen unless the caller
//   chose another, also for `--gtest_list_tests` during test discovery.
// - SKARVEL_PYTHON names Debian's interpreter unless the caller chose one;
//   Python's bytecode cache is kept in the build tree. A window's tools are
//   the simulator, unless the caller put something else on PYTHONPATH.
// - HOME and the XDG folders point into a temporary folder, so that no test
//   reads or writes the user's real settings or key folder; so does the
//   folder of the ports' locks, so that tests running side by side with
//   boards of the same port name do not take each other's locks.
// - GUI tests (SKARVEL_TEST_GUI) get a QApplication, and a message box or
//   file dialog that a test did not expect fails that test at once instead
//   of waiting for a click that never comes. Core tests link no widgets.

#include <gtest/gtest.h>

#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#ifdef SKARVEL_TEST_GUI
#include <QApplication>

#include "tests/support/dialog_answers.h"
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Code under test that runs the device tools in the development form
    // uses Debian's interpreter, which has `cryptography` for the simulator.
    if (qEnvironmentVariableIsEmpty("SKARVEL_PYTHON")) {
        qputenv("SKARVEL_PYTHON", SKARVEL_TEST_PYTHON);
    }
#ifdef SKARVEL_TEST_GUI
    // A window looks for the device tools at start and says so when it finds
    // none: the simulator is its tools, as in demo mode, unless a test says
    // otherwise.
    if (qEnvironmentVariableIsEmpty("PYTHONPATH")) {
        qputenv("PYTHONPATH", SKARVEL_DEVICESIM_DIR);
    }
#endif
    // The simulator runs thousands of times; where the caller's environment
    // forbids bytecode files (to keep source trees clean) it would be compiled
    // on every run. Its bytecode goes into the build tree instead.
    qunsetenv("PYTHONDONTWRITEBYTECODE");
    qputenv("PYTHONPYCACHEPREFIX", SKARVEL_TEST_PYCACHE);
#ifdef SKARVEL_SANITIZE
    // Child processes that host the embedded interpreter would report its
    // own allocations as leaks and change their exit status. The test
    // binary itself has read its options already and keeps leak checks.
    if (!qEnvironmentVariableIsSet("ASAN_OPTIONS")) {
        qputenv("ASAN_OPTIONS", "detect_leaks=0");
    }
#endif

    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/skarvel-test-home-XXXXXX"));
    if (!home.isValid()) {
        fprintf(stderr, "cannot create a temporary home folder\n");
        return 1;
    }
    const QByteArray root = QFile::encodeName(home.path());
    qputenv("HOME", root);
    qputenv("USERPROFILE", root);
    qputenv("XDG_CONFIG_HOME", root + "/.config");
    qputenv("XDG_DATA_HOME", root + "/.local/share");
    qputenv("XDG_CACHE_HOME", root + "/.cache");
    if (qEnvironmentVariableIsEmpty("SKARVEL_LOCK_DIR")) {
        QDir(home.path()).mkpath(QStringLiteral("locks"));
        qputenv("SKARVEL_LOCK_DIR", root + "/locks");
    }

    TestApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path() + "/.config");
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, home.path() + "/.config");

#ifdef SKARVEL_TEST_GUI
    skarvel::testing::fail_on_unexpected_dialogs();
#endif

    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
