#pragma once

// Where the program's resources lie, decided from the location of its own
// executable. Deliberately free of Qt: the tool-hosting path of the entry
// point uses it before anything of Qt exists.

#include <filesystem>

namespace skarvel {

struct ResourceLayout {
    // True for the installed layout, whose own executable hosts the device
    // tools; false when running from a build tree.
    bool frozen = false;
    // Absolute resource directory (holds fonts, assets and esptool).
    std::filesystem::path project_dir;
};

// An executable installed as <prefix>/bin/skarvel finds its resources in
// <prefix>/share/skarvel, relative to its own location; that layout is the
// installed one. Only an executable inside the build tree it was built in
// (`build_dir`; by default this build's own) uses the source tree's
// resources. Anything else (a copy somewhere else) is taken as installed,
// with resources that are not there: it then says that its tools are
// missing, and never reaches for the build machine's folders or for an
// interpreter on PATH.
ResourceLayout detect_resource_layout(const std::filesystem::path& executable);
ResourceLayout detect_resource_layout(const std::filesystem::path& executable,
                                      const std::filesystem::path& build_dir);

// Absolute path of the running executable (links resolved), falling back to
// argv[0] made absolute when the platform cannot tell.
std::filesystem::path current_executable_path(const char* argv0);

}  // namespace skarvel
