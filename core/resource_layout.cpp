#include "core/resource_layout.h"

#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace skarvel {

namespace fs = std::filesystem;

ResourceLayout detect_resource_layout(const fs::path& executable) {
    std::error_code ec;
    if (executable.empty()) {
        return {false, fs::path(SKARVEL_SOURCE_RESOURCE_DIR)};
    }
    const fs::path installed =
        (executable.parent_path() / SKARVEL_RELATIVE_RESOURCE_DIR).lexically_normal();
    if (fs::is_directory(installed, ec)) {
        return {true, fs::weakly_canonical(installed, ec)};
    }
    return {false, fs::path(SKARVEL_SOURCE_RESOURCE_DIR)};
}

fs::path current_executable_path(const char* argv0) {
    std::error_code ec;
#if defined(_WIN32)
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    // A result that fills the buffer is a truncated path, so argv[0] is used instead.
    if (n > 0 && n < std::size(buffer)) {
        return fs::weakly_canonical(fs::path(std::wstring(buffer, n)), ec);
    }
#elif defined(__APPLE__)
    char buffer[4096];
    uint32_t size = sizeof buffer;
    if (_NSGetExecutablePath(buffer, &size) == 0) {
        return fs::weakly_canonical(fs::path(buffer), ec);
    }
#else
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        return self;
    }
#endif
    if (argv0 == nullptr || *argv0 == '\0') {
        return {};
    }
    const fs::path given = fs::absolute(fs::path(argv0), ec);
    const fs::path resolved = fs::weakly_canonical(given, ec);
    return ec ? given : resolved;
}

}  // namespace skarvel
