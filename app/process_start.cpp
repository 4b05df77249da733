#include "app/process_start.h"

#include "app/tool_dispatch.h"
#include "core/tools/launch_config.h"
#include "core/tools/resource_layout.h"

namespace skarvel {

void start_process(int argc, char** argv) {
    const auto executable = current_executable_path(argc > 0 ? argv[0] : nullptr);
    const ResourceLayout layout = detect_resource_layout(executable);
    // Before anything of Qt exists.
    _dispatch_bundled_tool(argc, argv, layout.project_dir / "esptool");
    set_launch_config(make_launch_config(layout, executable));
}

}  // namespace skarvel
