// The scan that decides whether this process hosts a device tool, and with
// which argument vector.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tool_dispatch.h"

namespace skarvel {
namespace {

using Args = std::vector<std::string>;

// Checks how a command line is sorted into a tool request or an ordinary start. Readable strings
// are turned here into the C-style vector that main receives, and the table rows are parsed from
// it; the other tests cover the accepted tool names and a dispatcher call that has to return. The
// raw pointers borrow from args, so args must stay alive and unchanged during the parse.
std::optional<ToolInvocation> scan(const Args& args) {
    std::vector<const char*> raw;
    for (const auto& arg : args) {
        raw.push_back(arg.c_str());
    }
    // The closing null mirrors main's argv and is left out of the count: {"skarvel"} gives a count
    // of 1 and two pointers.
    raw.push_back(nullptr);
    return parse_tool_flag(static_cast<int>(args.size()), raw.data());
}

// The tool and tool_argv fields are compared only when hosts is true, so rows that expect no
// request leave them empty.
struct ScanCase {
    const char* name;
    Args command_line;  // program path first
    bool hosts;
    std::string tool;
    Args tool_argv;
};

// The name is what follows the first equals sign, and it takes the place of both program path and
// flag: {"skarvel", "--run-tool=a=b", "x"} becomes {"a=b", "x"}. An empty name is still a request
// here; which names are accepted is is_hosted_tool's question.
const ScanCase kScanCases[] = {
    {"flag first",
     {"skarvel", "--run-tool=esptool", "--chip", "esp32s2", "-p", "COM5", "chip-id"},
     true,
     "esptool",
     {"esptool", "--chip", "esp32s2", "-p", "COM5", "chip-id"}},
    {"a flag after another argument is that argument's value, never a tool request",
     {"skarvel", "-p", "--run-tool=espefuse", "summary"},
     false,
     "",
     {}},
    {"a later flag belongs to the tool",
     {"skarvel", "--run-tool=esptool", "--run-tool=espsecure"},
     true,
     "esptool",
     {"esptool", "--run-tool=espsecure"}},
    {"tool without arguments",
     {"skarvel", "--run-tool=espsecure"},
     true,
     "espsecure",
     {"espsecure"}},
    {"further equals signs belong to the name",
     {"skarvel", "--run-tool=a=b", "x"},
     true,
     "a=b",
     {"a=b", "x"}},
    {"empty name", {"skarvel", "--run-tool="}, true, "", {""}},
    {"arguments are passed unchanged",
     {"skarvel", "--run-tool=esptool", "", " spaced ", "é"},
     true,
     "esptool",
     {"esptool", "", " spaced ", "é"}},
    {"no flag", {"skarvel", "-style", "fusion"}, false, "", {}},
    {"program path alone", {"skarvel"}, false, "", {}},
    {"the program path itself is never the flag", {"--run-tool=esptool", "x"}, false, "", {}},
    {"flag must start the argument", {"skarvel", "x--run-tool=esptool"}, false, "", {}},
    {"flag spelled with a space", {"skarvel", "--run-tool", "esptool"}, false, "", {}},
};

TEST(ToolDispatch, OnlyAFirstArgumentFlagHostsAToolAndWhatFollowsIsKept) {
    for (const ScanCase& c : kScanCases) {
        SCOPED_TRACE(c.name);
        const auto invocation = scan(c.command_line);
        // Fatal on purpose: the lines below dereference the optional, which is undefined when it
        // is empty.
        ASSERT_EQ(invocation.has_value(), c.hosts);
        if (c.hosts) {
            EXPECT_EQ(invocation->tool, c.tool);
            EXPECT_EQ(invocation->argv, c.tool_argv);
        }
    }
}

TEST(ToolDispatch, OnlyTheThreeDeviceToolsAreHosted) {
    for (const char* name : {"esptool", "espsecure", "espefuse"}) {
        EXPECT_TRUE(is_hosted_tool(name)) << name;
    }
    // Near misses show that the match is exact: other case, a trailing space or a .py suffix is
    // enough to be refused.
    for (const char* name : {"", "python", "esptool.py", "ESPTOOL", "espefuse ", "pip"}) {
        EXPECT_FALSE(is_hosted_tool(name)) << '"' << name << '"';
    }
}

TEST(ToolDispatch, CommandLineWithoutFlagReturnsAndChangesNothing) {
    std::string program = "skarvel";
    std::string option = "-platform";
    std::string value = "offscreen";
    // data() gives the writable pointers that main's argv has, and they stay valid only while the
    // three strings live unchanged.
    char* argv[] = {program.data(), option.data(), value.data(), nullptr};
    _dispatch_bundled_tool(3, argv, "unused");  // must return
    EXPECT_STREQ(argv[1], "-platform");
}

}  // namespace
}  // namespace skarvel
