#pragma once

// How this process runs the device tools and where its resources are.
//
// The entry point fills this once at start-up, from the executable's own
// location (see resource_layout.h). Tests set it to exercise either launch
// form with a resource directory and a tool-hosting executable of their
// choice. Set it before any worker thread starts; it is only read afterwards.

#include <QString>
#include <filesystem>

namespace skarvel {

struct ResourceLayout;

struct LaunchConfig {
    // Installed layout: tools run as `<executable> --run-tool=<tool> ...`.
    // Development layout: tools run as `<python> -m <tool> ...`.
    bool frozen = false;
    // Absolute resource directory holding fonts, assets and esptool.
    QString project_dir;
    // The executable that hosts the tools in the installed launch form.
    QString executable;
};

const LaunchConfig& launch_config();
void set_launch_config(const LaunchConfig& config);

// The configuration of an executable at `executable` with the given layout.
// Installed, the tools are hosted by the command line beside it when there is
// one (it starts faster, linking no GUI library), else by itself.
LaunchConfig make_launch_config(const ResourceLayout& layout,
                                const std::filesystem::path& executable);

QString PROJECT_DIR();
QString BUNDLED_TOOL_DIR();
bool FROZEN();

}  // namespace skarvel
