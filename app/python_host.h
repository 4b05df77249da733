#pragma once

// Runs a device tool's Python package inside this process. Kept free of Qt
// headers: Qt's `slots` macro breaks <Python.h>.

#include <filesystem>
#include <string>
#include <vector>

namespace skarvel {

// Runs `<argv[0]>._main()` from `tool_dir` in an embedded, isolated CPython
// with this process's standard streams, and returns its exit status:
// the result of _main() (None gives 0), or the code of a SystemExit.
// A package that is not in `tool_dir`, or that cannot be imported, gives 2
// and one line on standard error.
int run_hosted_tool(const std::vector<std::string>& argv, const std::filesystem::path& tool_dir);

}  // namespace skarvel
