#pragma once

// The tool-hosting role of the executable: `skarvel --run-tool=<tool> ...`
// makes this process one of the device tools for its whole life. This file
// uses no Qt at all, because nothing of the desktop application may be
// created on that path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skarvel {

inline constexpr std::string_view RUN_TOOL_FLAG = "--run-tool=";

struct ToolInvocation {
    std::string tool;               // text after the first '=' of the flag
    std::vector<std::string> argv;  // tool name first, then every argument after the flag
};

// The tool request, when the first argument after the program path begins
// with "--run-tool="; every later argument, including further "--run-tool="
// arguments, belongs to the tool unchanged. Anywhere else the flag is an
// ordinary argument.
std::optional<ToolInvocation> parse_tool_flag(int argc, const char* const* argv);

// The device tools this executable can host.
bool is_hosted_tool(std::string_view name);

// Returns without any effect when the command line holds no tool flag.
// Otherwise runs the named tool from `bundled_tool_dir` (or first from the
// folder named by SKARVEL_TOOL_DIR) and ends the process
// with the tool's exit status; an unknown tool name ends it with status 2.
void _dispatch_bundled_tool(int argc, char** argv, const std::filesystem::path& bundled_tool_dir);

}  // namespace skarvel
