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
// installed one. Anything else runs from the build tree and uses the source
// tree's resources directory.
ResourceLayout detect_resource_layout(const std::filesystem::path& executable);

// Absolute path of the running executable (links resolved), falling back to
// argv[0] made absolute when the platform cannot tell.
std::filesystem::path current_executable_path(const char* argv0);

}  // namespace skarvel
