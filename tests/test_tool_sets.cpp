// Finding, probing and choosing the device tools, on simulated installs
// laid out as each kind of install lays them out, with versions that differ.

#include <gtest/gtest.h>

#include <QDir>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <functional>

#include "core/installs/install_choice.h"
#include "core/operations/operation.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sim_installs.h"

namespace skarvel {
namespace {

using testing::SimTools;

SimTools at_version(const char* version) {
    SimTools tools;
    tools.version = QString::fromLatin1(version);
    return tools;
}

// Every variable the finder reads, unset for the test; HOME and PATH are
// a case's own (fresh() below).
class ToolSets : public ::testing::Test {
  public:  // the cases' layouts use it
    void SetUp() override { forget_tool_probes(); }
    void TearDown() override { forget_tool_probes(); }

    // A home and a PATH of their own for one case.
    void fresh(const QString& name) {
        home_ = tree_.mkdir(name + "/home");
        bin_ = tree_.mkdir(name + "/bin");
        qputenv("HOME", home_.toUtf8());
        qputenv("PATH", bin_.toUtf8());
        // The python3 a PATH has, for a set of packages that brings no
        // interpreter of its own.
        QFile::link(testing::test_python(), bin_ + "/python3");
        for (const char* variable : VARIABLES) {
            qunsetenv(variable);
        }
        forget_tool_probes();
    }
    QString home(const QString& relative) const { return QDir(home_).filePath(relative); }
    QString arduino(const QString& version) const {
        return home(".arduino15/packages/esp32/tools/esptool_py/" + version);
    }

    ToolChoice choose(const QString& operation, const ToolChoices& choices = {}) {
        return choose_tools(choices, ToolNeeds{operation_tools(operation), "esp32s3"}, options_);
    }

    static constexpr const char* VARIABLES[] = {
        "SKARVEL_PYTHON", "VIRTUAL_ENV",   "PIPX_HOME",           "UV_TOOL_DIR", "XDG_DATA_HOME",
        "IDF_TOOLS_PATH", "IDF_PYTHON_ENV_PATH", "PLATFORMIO_CORE_DIR"};

    testing::TempTree tree_;
    testing::ScopedEnv saved_home_{"HOME", qEnvironmentVariable("HOME")};
    testing::ScopedEnv saved_path_{"PATH", qEnvironmentVariable("PATH")};
    testing::ScopedEnv saved_[8] = {{VARIABLES[0], QString()}, {VARIABLES[1], QString()},
                                    {VARIABLES[2], QString()}, {VARIABLES[3], QString()},
                                    {VARIABLES[4], QString()}, {VARIABLES[5], QString()},
                                    {VARIABLES[6], QString()}, {VARIABLES[7], QString()}};
    QString home_;
    QString bin_;
    EngineOptions options_;
};

// Each kind of install on its own: found as that kind, in its launch form,
// probed at its version, and chosen when it speaks Skarvel's dialect.
TEST_F(ToolSets, EachKindOfInstallIsFoundAndProbedOnItsOwn) {
    const struct {
        const char* name;
        std::function<void(ToolSets&)> lay;
        InstallKind kind;
        ToolForm form;
        const char* label;
        const char* version;
        const char* unusable;  // null: chosen for Burn Key
    } cases[] = {
        {"an active virtual environment",
         [](ToolSets& t) {
             const QString venv = t.tree_.path("active/venv");
             testing::make_sim_venv(venv, at_version("5.3.1"));
             qputenv("VIRTUAL_ENV", venv.toUtf8());
         },
         InstallKind::Venv, ToolForm::Interpreter, "the active virtual environment", "5.3.1", nullptr},
        {"pipx",
         [](ToolSets& t) {
             testing::make_sim_venv(t.home(".local/share/pipx/venvs/esptool"), at_version("5.1.0"));
         },
         InstallKind::Pipx, ToolForm::Interpreter, "pipx", "5.1.0", nullptr},
        {"Debian 12's pipx",
         [](ToolSets& t) {
             testing::make_sim_venv(t.home(".local/pipx/venvs/esptool"), at_version("5.3.1"));
         },
         InstallKind::Pipx, ToolForm::Interpreter, "pipx", "5.3.1", nullptr},
        {"uv",
         [](ToolSets& t) {
             testing::make_sim_venv(t.home(".local/share/uv/tools/esptool"), at_version("5.3.1"));
         },
         InstallKind::Uv, ToolForm::Interpreter, "uv", "5.3.1", nullptr},
        {"ESP-IDF 5.4 (version 4 tools)",
         [](ToolSets& t) {
             testing::make_sim_venv(t.home(".espressif/python_env/idf5.4_py3.11_env"),
                                    at_version("4.8.1"));
         },
         InstallKind::EspIdf, ToolForm::Interpreter, "ESP-IDF 5.4", "4.8.1", nullptr},
        {"ESP-IDF 6.0 under IDF_TOOLS_PATH",
         [](ToolSets& t) {
             const QString tools = t.tree_.path("idf-tools");
             testing::make_sim_venv(tools + "/python_env/idf6.0_py3.12_env", at_version("5.3.1"));
             qputenv("IDF_TOOLS_PATH", tools.toUtf8());
         },
         InstallKind::EspIdf, ToolForm::Interpreter, "ESP-IDF 6.0", "5.3.1", nullptr},
        {"PlatformIO's tool-esptoolpy",
         [](ToolSets& t) {
             testing::make_sim_venv(t.home(".platformio/penv"), std::nullopt);
             testing::write_sim_packages(t.home(".platformio/packages/tool-esptoolpy"),
                                         at_version("4.5.1"));
         },
         InstallKind::PlatformIO, ToolForm::Packages, "PlatformIO tool-esptoolpy", "4.5.1",
         nullptr},
        {"PlatformIO's community fork",
         [](ToolSets& t) { testing::make_sim_venv(t.home(".platformio/penv"), at_version("5.2.0")); },
         InstallKind::PlatformIO, ToolForm::Interpreter, "PlatformIO penv", "5.2.0", nullptr},
        {"the Arduino core 3.3.4 (executables)",
         [](ToolSets& t) { testing::write_sim_executables(t.arduino("5.1.0"), at_version("5.1.0")); },
         InstallKind::Arduino, ToolForm::Executables, "Arduino ESP32 core, esptool_py 5.1.0", "5.1.0",
         nullptr},
        {"the Arduino core 3.2.0 (.py set)",
         [](ToolSets& t) {
             testing::write_sim_packages(t.arduino("4.9.dev3"), at_version("4.8.1"));
         },
         InstallKind::Arduino, ToolForm::Packages, "Arduino ESP32 core, esptool_py 4.9.dev3",
         "4.8.1", nullptr},
        {"the Arduino core 2.0 (older than 4.5)",
         [](ToolSets& t) {
             testing::write_sim_packages(t.arduino("4.2.1"), at_version("4.2.1"));
         },
         InstallKind::Arduino, ToolForm::Packages, "Arduino ESP32 core, esptool_py 4.2.1",
         "4.2.1", "esptool 4.2.1 is older than 4.5, the oldest version Skarvel speaks"},
        {"the standalone release on PATH",
         [](ToolSets& t) { testing::write_sim_executables(t.bin_, at_version("5.3.1")); },
         InstallKind::Path, ToolForm::Executables, "executables on PATH", "5.3.1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh(QString::fromLatin1(c.name).replace(' ', '-'));
        c.lay(*this);
        const QList<ToolSet> sets = find_tool_sets();
        ASSERT_EQ(sets.size(), 1);
        EXPECT_EQ(sets[0].kind, c.kind);
        EXPECT_EQ(sets[0].form, c.form);
        EXPECT_EQ(sets[0].label, QString::fromLatin1(c.label));
        const ToolProbe probe = probe_tool_set(sets[0], options_);
        EXPECT_EQ(probe.of(Tool::Esptool).version, QString::fromLatin1(c.version));
        EXPECT_TRUE(probe.chips.contains("esp32s3")) << probe.chips.join(',').toStdString();
        const ToolChoice choice = choose("burn_key");
        if (c.unusable == nullptr) {
            ASSERT_TRUE(choice.set) << choice.problem.toStdString();
            EXPECT_EQ(choice.set->identity(), sets[0].identity());
        } else {
            EXPECT_FALSE(choice.set);
            EXPECT_TRUE(choice.problem.contains(c.unusable)) << choice.problem.toStdString();
        }
    }
}

// Several at once: listed in the order of trust, and the choice goes to
// 5.3 and later before other 5.x, trust breaking the tie; a program on
// PATH that is a link into the pipx environment is that set, not another.
TEST_F(ToolSets, AmongSeveralTheNewestUsableSetWinsAndTrustBreaksTies) {
    fresh("several");
    const QString pipx = home(".local/share/pipx/venvs/esptool");
    testing::make_sim_venv(pipx, at_version("5.1.0"));
    testing::write_sim_executables(pipx + "/bin", at_version("5.1.0"));
    QFile::link(pipx + "/bin/esptool", bin_ + "/esptool");
    testing::make_sim_venv(home(".espressif/python_env/idf5.4_py3.11_env"), at_version("4.8.1"));
    testing::write_sim_executables(arduino("5.1.0"), at_version("5.3.1"));
    testing::write_sim_executables(tree_.path("standalone"), at_version("5.3.1"));
    qputenv("PATH", (bin_ + ":" + tree_.path("standalone")).toUtf8());

    QStringList listed;
    for (const ToolSet& set : find_tool_sets()) {
        listed << set.label;
    }
    EXPECT_EQ(listed, (QStringList{"pipx", "ESP-IDF 5.4", "Arduino ESP32 core, esptool_py 5.1.0",
                                   "executables on PATH"}));
    const ToolChoice choice = choose("full");
    ASSERT_TRUE(choice.set) << choice.problem.toStdString();
    EXPECT_EQ(choice.set->kind, InstallKind::Arduino);
    EXPECT_EQ(tools_line(*choice.set, choice.probe, operation_tools("full")),
              QStringLiteral("Device tools: esptool 5.3.1, espefuse 5.3.1, espsecure 5.3.1 from "
                             "Arduino ESP32 core, esptool_py 5.1.0 (executables, %1)")
                  .arg(arduino("5.1.0")));
}

// A set whose tool cannot start says so and is never picked for an
// operation that runs that tool; one labelled 5.0.dev1 serves, each of its
// tools in its own dialect.
TEST_F(ToolSets, ABrokenOrMixedSetServesOnlyWhatItsWorkingToolsCan) {
    const auto penv_without_reedsolo = [](ToolSets& t) {
        SimTools tools;
        tools.lacks_module = "espefuse";
        testing::make_sim_venv(t.home(".platformio/penv"), tools);
    };
    const auto arduino_dev1 = [](ToolSets& t) {
        SimTools tools = at_version("5.0.dev1");
        tools.old_dialect_helpers = 4;
        testing::write_sim_executables(t.arduino("5.0.dev1"), tools);
    };
    const struct {
        const char* name;
        std::function<void(ToolSets&)> lay;
        const char* operation;
        QStringList problem;  // what the refusal says; empty: chosen
    } cases[] = {
        {"a penv lacking a module espefuse imports: Burn Key", penv_without_reedsolo, "burn_key",
         {"espefuse cannot start: it failed with exit status 1", "No module named 'reedsolo'"}},
        {"a penv lacking a module espefuse imports: Detect", penv_without_reedsolo, "detect_chip",
         {}},
        {"an executable that crashes",
         [](ToolSets& t) { testing::write_sim_executables(t.bin_, {}, "crashes"); }, "detect_chip",
         {"esptool cannot start: it was killed (signal 11)"}},
        {"an executable that answers garbage",
         [](ToolSets& t) { testing::write_sim_executables(t.bin_, {}, "garbage"); }, "detect_chip",
         {"esptool cannot start: it printed output that is not text"}},
        // Its version-5 esptool and version-4 espefuse each spoken as they speak.
        {"the Arduino core 3.2.1 (5.0.dev1): Flash & Encrypt", arduino_dev1, "encrypt_flash", {}},
        {"the Arduino core 3.2.1 (5.0.dev1): Read Chip Info", arduino_dev1, "chip_info", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh(QString::fromLatin1(c.name).replace(' ', '-').remove(':'));
        c.lay(*this);
        const ToolChoice choice = choose(c.operation);
        EXPECT_EQ(bool(choice.set), c.problem.isEmpty()) << choice.problem.toStdString();
        for (const QString& part : c.problem + QStringList{"pipx install esptool"}) {
            if (!c.problem.isEmpty()) {
                EXPECT_TRUE(choice.problem.contains(part)) << choice.problem.toStdString();
            }
        }
    }
}

// The user's choice wins over anything found, and an operation it cannot
// serve fails saying why; it never falls back on another set.
TEST_F(ToolSets, TheUsersChoiceWinsOrTheOperationFailsSayingWhy) {
    fresh("choice");
    testing::make_sim_venv(home(".local/share/pipx/venvs/esptool"), at_version("5.3.1"));
    const QString old = testing::write_sim_packages(tree_.path("old"), at_version("4.7.0"));
    const QString older = testing::write_sim_packages(tree_.path("older"), at_version("4.4.0"));
    const QString venv = tree_.path("venv");
    const QString python = testing::make_sim_venv(venv, at_version("5.1.0"));
    const QString programs = testing::write_sim_executables(tree_.path("programs"), at_version("5.2.0"));
    const QString packages = testing::write_sim_packages(tree_.path("packages"), at_version("5.0.0"));
    const QString partial = testing::write_sim_packages(tree_.path("partial"), at_version("5.3.1"));
    QDir(partial + "/espefuse").removeRecursively();
    QFile::remove(partial + "/espefuse.py");
    const struct {
        const char* name;
        ToolChoices choices;
        const char* version;  // null: refused
        QString problem;
    } cases[] = {
        {"a virtual environment", {venv, {}, {}}, "5.1.0", {}},
        {"an interpreter", {python, {}, {}}, "5.1.0", {}},
        {"a folder of executables", {programs, {}, {}}, "5.2.0", {}},
        {"a folder of packages", {packages, {}, {}}, "5.0.0", {}},
        {"one of the programs", {programs + "/esptool", {}, {}}, "5.2.0", {}},
        {"the old tool folder setting", {{}, packages, packages}, "5.0.0", {}},
        {"a folder of packages without espefuse (nothing from elsewhere)", {partial, {}, {}},
         nullptr, "espefuse cannot start"},
        {"an old tool folder without espefuse", {{}, {}, partial}, nullptr,
         "the tool folder " + partial + " does not hold espefuse"},
        {"a version 4 set, chosen over the newer pipx", {old, {}, {}}, "4.7.0", {}},
        {"a set older than 4.5", {older, {}, {}}, nullptr,
         "cannot serve this operation: esptool 4.4.0 is older than 4.5"},
        {"a folder that holds no tools", {tree_.mkdir("empty"), {}, {}}, nullptr,
         "holds no device tools"},
        {"a path that does not exist", {tree_.path("gone"), {}, {}}, nullptr, "does not exist"},
        {"an old tool folder that does not exist", {{}, {}, tree_.path("gone")}, nullptr,
         "the tool folder " + tree_.path("gone") + " does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolChoice choice = choose("burn_key", c.choices);
        if (c.version != nullptr) {
            ASSERT_TRUE(choice.set) << choice.problem.toStdString();
            EXPECT_EQ(choice.probe.of(Tool::Espefuse).version, QString::fromLatin1(c.version));
        } else {
            EXPECT_FALSE(choice.set);
            EXPECT_TRUE(choice.problem.contains(c.problem))
                << choice.problem.toStdString();
        }
    }
}

TEST_F(ToolSets, NothingFoundSaysWhatToRunOnThisSystem) {
    fresh("nothing");
    EXPECT_TRUE(find_tool_sets().isEmpty());
    const ToolChoice choice = choose("full");
    EXPECT_FALSE(choice.set);
    EXPECT_TRUE(choice.problem.startsWith("No device tools were found.")) << choice.problem.toStdString();
    EXPECT_TRUE(choice.problem.contains("pipx install esptool")) << choice.problem.toStdString();
    EXPECT_TRUE(choice.problem.contains("ESP-IDF, PlatformIO and the Arduino IDE are found by "
                                        "themselves"));
}

// A probe is remembered, in the cache folder too, until the set's files
// change.
TEST_F(ToolSets, AProbeIsRememberedUntilTheSetsFilesChange) {
    fresh("remembered");
    const QString venv = home(".local/share/uv/tools/esptool");
    testing::make_sim_venv(venv, at_version("5.1.0"));
    const ToolSet set = find_tool_sets().value(0);
    EXPECT_EQ(probe_tool_set(set, options_).of(Tool::Esptool).version, "5.1.0");
    // Another version in place, with the old files' sizes and times
    // unchanged, is still the one remembered ...
    const QString init = venv + "/lib/" +
                         QDir(venv + "/lib").entryList({"python3*"}, QDir::Dirs).value(0) +
                         "/site-packages/esptool/__init__.py";
    QFile file(init);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    const QDateTime modified = QFileInfo(init).lastModified();
    QByteArray after = before;
    after.replace("5.1.0", "5.1.1");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(after.left(before.size()));
    file.close();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
    file.close();
    EXPECT_EQ(probe_tool_set(set, options_).of(Tool::Esptool).version, "5.1.0");
    // ... also by the next process, from the cache file ...
    forget_tool_probes(true);
    EXPECT_EQ(probe_tool_set(set, options_).of(Tool::Esptool).version, "5.1.0");
    // ... and one whose files changed is probed again.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(after + "\n");
    file.close();
    EXPECT_EQ(probe_tool_set(set, options_).of(Tool::Esptool).version, "5.1.1");
}

// Whether a probed set serves what an operation needs: each needed tool
// answered, is 4.5 or later, and knows the chip.
TEST(ToolFit, EveryNeededToolMustStartBeFourFiveOrLaterAndKnowTheChip) {
    ToolProbe fine;
    for (ToolAnswer& answer : fine.tools) {
        answer = {"5.3.1", 5, {}};
    }
    fine.chips = {"esp32", "esp32c3", "esp32p4"};
    fine.efuse_chips = {"esp32", "esp32c3"};
    ToolProbe broken_secure = fine;
    broken_secure.tools[std::size_t(Tool::Espsecure)] = {{}, 0, "espsecure cannot start: ..."};
    ToolProbe old_efuse = fine;
    old_efuse.tools[std::size_t(Tool::Espefuse)] = {"5.0.dev1", 4, {}};
    ToolProbe older_efuse = fine;
    older_efuse.tools[std::size_t(Tool::Espefuse)] = {"4.4.0", 4, {}};
    const QList<Tool> all{Tool::Esptool, Tool::Espefuse, Tool::Espsecure};
    const struct {
        const char* name;
        ToolProbe probe;
        ToolNeeds needs;
        const char* unfit;  // empty: it serves
    } cases[] = {
        {"all three, a chip both know", fine, {all, "esp32c3"}, ""},
        {"a chip espefuse does not know", fine, {all, "esp32p4"},
         "espefuse 5.3.1 does not know the esp32p4 (it knows esp32, esp32c3)"},
        {"esptool alone: espefuse's chips do not matter", fine, {{Tool::Esptool}, "esp32p4"}, ""},
        {"no chip asked (detect)", fine, {{Tool::Esptool}, ""}, ""},
        {"a chip no tool knows", fine, {{Tool::Esptool}, "esp32h2"},
         "esptool 5.3.1 does not know the esp32h2 (it knows esp32, esp32c3, esp32p4)"},
        {"a tool that cannot start", broken_secure, {all, "esp32"}, "espsecure cannot start: ..."},
        {"a tool that cannot start and is not needed", broken_secure,
         {{Tool::Esptool, Tool::Espefuse}, "esp32"}, ""},
        {"a version-4 espefuse of a 5.0.dev1 set", old_efuse, {all, "esp32"}, ""},
        {"a version-4 espefuse older than 4.5", older_efuse, {all, "esp32"},
         "espefuse 4.4.0 is older than 4.5, the oldest version Skarvel speaks (pipx install "
         "esptool gives a current one)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unfit_for(c.probe, c.needs), QString::fromUtf8(c.unfit));
    }
}

TEST(ToolProbeReaders, HelpGivesVersionAndDialectGoodAndBroken) {
    const struct {
        const char* name;
        Tool tool;
        const char* help;
        const char* version;
        int dialect;
        const char* problem;
    } cases[] = {
        {"esptool 5", Tool::Esptool,
         " Usage: esptool [OPTIONS] COMMAND [ARGS]...\n\n esptool v5.3.1 - serial utility\n"
         "| write-flash    Write a binary blob to flash.\n",
         "5.3.1", 5, ""},
        {"esptool 4", Tool::Esptool,
         "usage: esptool [-h] {load_ram,write_flash} ...\n\nesptool.py v4.7.0 - Espressif chips "
         "ROM Bootloader Utility\n",
         "4.7.0", 4, ""},
        {"espefuse of a 5.0.dev1 set", Tool::Espefuse,
         "usage: espefuse [-h] {burn_efuse,burn_key,summary} ...\n\nespefuse.py v5.0.dev1 - "
         "[ESP32xx] efuse get/set tool\n",
         "5.0.dev1", 4, ""},
        {"espsecure 5", Tool::Espsecure,
         " espsecure v5.1.0 - ESP32 Secure Boot & Flash Encryption tool\n| encrypt-flash-data\n",
         "5.1.0", 5, ""},
        {"no version", Tool::Esptool, "Usage: something else entirely\n write-flash\n", "", 0,
         "esptool answered no version (pipx install esptool gives one Skarvel speaks)"},
        {"no command of ours", Tool::Espefuse, " espefuse v5.3.1 - ...\n| dump\n", "5.3.1", 0,
         "espefuse 5.3.1 lists none of the commands Skarvel uses (pipx install esptool gives one "
         "Skarvel speaks)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolAnswer answer = read_tool_help(c.tool, QString::fromUtf8(c.help));
        EXPECT_EQ(answer.version, QString::fromLatin1(c.version));
        EXPECT_EQ(answer.dialect, c.dialect);
        EXPECT_EQ(answer.problem, QString::fromLatin1(c.problem));
    }
}

TEST(ToolProbeReaders, ChipChoicesFromEitherLibrarysErrorGoodAndBroken) {
    const QStringList three{"esp8266", "esp32", "esp32s3"};
    const struct {
        const char* name;
        const char* error;
        QStringList chips;
    } cases[] = {
        {"click, boxed and wrapped",
         "| Invalid value for '--chip' / '-c': 'none' is not one of 'auto', 'esp8266', |\n"
         "| 'esp32', 'esp32s3'.                                                        |\n",
         three},
        {"argparse, quoted",
         "esptool: error: argument --chip/-c: invalid choice: 'none' (choose from 'auto', "
         "'esp8266', 'esp32', 'esp32s3')\n",
         three},
        {"argparse, unquoted (newer Python)",
         "espefuse: error: argument --chip/-c: invalid choice: 'none' (choose from auto, esp8266, "
         "esp32, esp32s3)\n",
         three},
        {"a usage line before the list names no chip twice",
         "usage: esptool [-h] [--chip {auto,esp32c3}]\nesptool: error: argument --chip/-c: invalid "
         "choice: 'none' (choose from 'auto', 'esp32')\n",
         {"esp32"}},
        {"no list", "A fatal error occurred: get_esp: Unsupported chip (none)\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_chip_choices(QString::fromUtf8(c.error)), c.chips);
    }
}

// An operation end to end with the tools of each kind of install: the log
// names the set, and every tool run, probes and steps alike, was that set's.
struct Install {
    const char* name;
    std::function<QString(ToolSets&)> lay;  // returns where the set lives
    const char* label;
    bool chosen = false;  // given as the user's choice rather than found
};

class ToolSetsEndToEnd : public ToolSets, public ::testing::WithParamInterface<Install> {};

// A virtual environment of the tools at `version`, at `relative` in the
// case's home.
std::function<QString(ToolSets&)> home_venv(const char* relative, const char* version) {
    return [relative, version](ToolSets& t) {
        const QString venv = t.home(QString::fromLatin1(relative));
        testing::make_sim_venv(venv, at_version(version));
        return venv;
    };
}

const Install INSTALLS[] = {
    {"venv",
     [](ToolSets& t) {
         const QString venv = t.tree_.path("venv");
         testing::make_sim_venv(venv, at_version("5.3.1"));
         qputenv("VIRTUAL_ENV", venv.toUtf8());
         return venv;
     },
     "the active virtual environment"},
    {"pipx", home_venv(".local/share/pipx/venvs/esptool", "5.1.0"), "pipx"},
    {"uv", home_venv(".local/share/uv/tools/esptool", "5.2.0"), "uv"},
    {"EspIdf6", home_venv(".espressif/python_env/idf6.0_py3.11_env", "5.3.1"), "ESP-IDF 6.0"},
    // Version 4, spoken in its own spelling.
    {"EspIdf54", home_venv(".espressif/python_env/idf5.4_py3.11_env", "4.8.1"), "ESP-IDF 5.4"},
    {"PlatformIO",
     [](ToolSets& t) {
         testing::make_sim_venv(t.home(".platformio/penv"), std::nullopt);
         return testing::write_sim_packages(t.home(".platformio/packages/tool-esptoolpy"),
                                            at_version("4.5.1"));
     },
     "PlatformIO tool-esptoolpy"},
    {"PlatformIOFork", home_venv(".platformio/penv", "5.0.0"), "PlatformIO penv"},
    {"Arduino",
     [](ToolSets& t) {
         return testing::write_sim_executables(t.arduino("5.1.0"), at_version("5.1.0"));
     },
     "Arduino ESP32 core, esptool_py 5.1.0"},
    {"Standalone",
     [](ToolSets& t) { return testing::write_sim_executables(t.bin_, at_version("5.3.1")); },
     "executables on PATH"},
    {"ChosenPackages",
     [](ToolSets& t) {
         return testing::write_sim_packages(t.tree_.path("chosen"), at_version("5.1.0"));
     },
     "chosen in Settings or with --tools", true},
};

TEST_P(ToolSetsEndToEnd, AFullProcessRunsOnTheChosenSetAlone) {
    const Install& install = GetParam();
    fresh(install.name);
    const QString place = install.lay(*this);
    testing::SimBoards sim;
    const QString port = QStringLiteral("SIM-INSTALL");
    sim.create(port, "esp32c3");
    const testing::ArduinoBuild build(tree_, "build", 1, "esp32c3");
    OperationParams params = testing::operation_params(
        port, "esp32c3", tree_.write("key.bin", testing::test_key(4)), build.set);
    params.tools = install.chosen ? place : QString();
    // What the user's environment says never reaches a tool of any form.
    const testing::ScopedEnv chip("ESPTOOL_CHIP", "esp32");
    testing::Log log;
    const OperationResult result = run_operation("full", params, {log.sink(), nullptr});
    ASSERT_TRUE(result.success) << result.message.toStdString() << "\n" << log.dump();
    EXPECT_TRUE(sim.boots(port).first) << sim.boots(port).second.toStdString();
    const qsizetype named = log.find("Device tools: esptool ");
    ASSERT_GE(named, 0) << log.dump();
    EXPECT_TRUE(log.lines[named].contains(QStringLiteral(" from %1 (").arg(install.label)))
        << log.lines[named].toStdString();
    const QList<QJsonObject> runs = sim.environment();
    ASSERT_FALSE(runs.isEmpty());
    for (const QJsonObject& run : runs) {
        EXPECT_TRUE(run["program"].toString().startsWith(place + "/"))
            << run["program"].toString().toStdString() << " is not of " << place.toStdString();
        EXPECT_TRUE(run["esptool_variables"].toObject().isEmpty());
        EXPECT_TRUE(run["config_settings"].toArray().isEmpty());
        EXPECT_TRUE(run["cwd_entries"].toArray().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Installs, ToolSetsEndToEnd, ::testing::ValuesIn(INSTALLS),
                         [](const ::testing::TestParamInfo<Install>& info) {
                             return std::string(info.param.name);
                         });

// The command line's list: what the window's Settings list shows, in text
// and as JSON, with the set operations run marked, and the exit status
// saying whether one can.
TEST_F(ToolSets, TheCommandLineListsEverySetFoundAndTheOneOperationsRun) {
    fresh("cli");
    testing::make_sim_venv(home(".espressif/python_env/idf5.4_py3.11_env"), at_version("4.8.1"));
    testing::make_sim_venv(home(".local/share/pipx/venvs/esptool"), at_version("5.3.1"));
    testing::write_sim_packages(arduino("4.2.1"), at_version("4.2.1"));
    const auto cli = [](const QStringList& args) {
        QProcess process;
        process.start(QStringLiteral(SKARVEL_CLI_PATH), args);
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(60000));
        return std::pair{process.exitCode(), QString::fromUtf8(process.readAllStandardOutput())};
    };
    const auto [status, text] = cli({"tools"});
    EXPECT_EQ(status, 0) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("* 1. pipx (Python environment, %1)")
                                  .arg(home(".local/share/pipx/venvs/esptool"))))
        << text.toStdString();
    EXPECT_TRUE(text.contains("  2. ESP-IDF 5.4 (Python environment,")) << text.toStdString();
    EXPECT_TRUE(text.contains("not usable: esptool 4.2.1 is older than 4.5")) << text.toStdString();

    const auto [json_status, json] = cli({"tools", "--json"});
    EXPECT_EQ(json_status, 0);
    const QJsonArray sets = QJsonDocument::fromJson(json.toUtf8()).object()["sets"].toArray();
    ASSERT_EQ(sets.size(), 3) << json.toStdString();
    EXPECT_EQ(sets[0]["label"].toString(), "pipx");
    EXPECT_TRUE(sets[0]["chosen"].toBool());
    EXPECT_EQ(sets[0]["tools"]["espefuse"]["version"].toString(), "5.3.1");
    EXPECT_TRUE(sets[1]["usable"].toBool());
    EXPECT_EQ(sets[1]["tools"]["esptool"]["dialect"].toInt(), 4);
    EXPECT_FALSE(sets[2]["usable"].toBool());

    // The user's choice is listed first and runs, even below the best found.
    const QString chosen = testing::write_sim_packages(tree_.path("chosen"), at_version("5.1.0"));
    const auto [chosen_status, with_choice] = cli({"tools", "--tools", chosen});
    EXPECT_EQ(chosen_status, 0);
    EXPECT_TRUE(with_choice.contains(QStringLiteral("* 1. chosen in Settings or with --tools "
                                                    "(Python packages, %1)").arg(chosen)))
        << with_choice.toStdString();

    fresh("cli-nothing");
    const auto [none_status, none] = cli({"tools"});
    EXPECT_EQ(none_status, 1);
    EXPECT_TRUE(none.startsWith("No device tools were found.")) << none.toStdString();
    EXPECT_TRUE(none.contains("pipx install esptool")) << none.toStdString();
}

}  // namespace
}  // namespace skarvel
