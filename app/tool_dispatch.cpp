/*
 * Turns a leading tool flag into a hosted Python run that takes the place of the normal start.
 * _dispatch_bundled_tool gets the request from parse_tool_flag, checks its name against a fixed
 * list and hands the arguments to run_hosted_tool; it comes back to its caller only when there was
 * no flag.
 */
#include "app/tool_dispatch.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "app/python_host.h"

namespace skarvel {

namespace {

constexpr std::array<std::string_view, 3> HOSTED_TOOLS = {"esptool", "espsecure", "espefuse"};

}  // namespace

std::optional<ToolInvocation> parse_tool_flag(int argc, const char* const* argv) {
    // Only as the first argument: anywhere else it is a value the user gave
    // (a port named "--run-tool=espefuse", say), never a request to host.
    if (argc < 2 || !std::string_view(argv[1]).starts_with(RUN_TOOL_FLAG)) {
        return std::nullopt;
    }
    ToolInvocation invocation;
    invocation.tool = std::string(std::string_view(argv[1]).substr(RUN_TOOL_FLAG.size()));
    // The name stands in for argv[0], where the bootstrap looks for the module to import:
    // `--run-tool=esptool -p X` gives {"esptool", "-p", "X"}.
    invocation.argv.push_back(invocation.tool);
    for (int j = 2; j < argc; ++j) {
        invocation.argv.emplace_back(argv[j]);
    }
    return invocation;
}

bool is_hosted_tool(std::string_view name) {
    for (const auto tool : HOSTED_TOOLS) {
        if (name == tool) {
            return true;
        }
    }
    return false;
}

void _dispatch_bundled_tool(int argc, char** argv, const std::filesystem::path& bundled_tool_dir) {
    const auto invocation = parse_tool_flag(argc, argv);
    if (!invocation) {
        return;
    }
    // Kept for an unlisted name, including the empty one a bare `--run-tool=` gives.
    int status = 2;
    if (is_hosted_tool(invocation->tool)) {
        status = run_hosted_tool(invocation->argv, bundled_tool_dir);
    } else {
        std::fprintf(
            stderr,
            "skarvel: --run-tool=%s: unknown tool (expected esptool, espsecure or espefuse)\n",
            invocation->tool.c_str());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}

}  // namespace skarvel
