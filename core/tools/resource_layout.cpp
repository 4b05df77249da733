#include "core/tools/resource_layout.h"

#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace skarvel {

namespace fs = std::filesystem;

namespace {

// Whether `path` lies inside `folder` (both made absolute, links resolved).
bool inside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(path, ec);
    const fs::path f = fs::weakly_canonical(folder, ec);
    if (f.empty()) {
        return false;
    }
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty()) {
            continue;  // a trailing separator
        }
        if (pi == p.end() || *pi != *fi) {
            return false;
        }
    }
    return true;
}

}  // namespace

ResourceLayout detect_resource_layout(const fs::path& executable) {
    return detect_resource_layout(executable, fs::path(SKARVEL_BINARY_DIR));
}

ResourceLayout detect_resource_layout(const fs::path& executable, const fs::path& build_dir) {
    std::error_code ec;
    if (executable.empty()) {
        return {false, fs::path(SKARVEL_SOURCE_RESOURCE_DIR)};
    }
    const fs::path installed =
        (executable.parent_path() / SKARVEL_RELATIVE_RESOURCE_DIR).lexically_normal();
    if (fs::is_directory(installed, ec)) {
        return {true, fs::weakly_canonical(installed, ec)};
    }
    if (inside(executable, build_dir)) {
        return {false, fs::path(SKARVEL_SOURCE_RESOURCE_DIR)};
    }
    // A copy away from both: its own (missing) resources, hosted tools only.
    return {true, installed};
}

fs::path current_executable_path(const char* argv0) {
    std::error_code ec;
#if defined(_WIN32)
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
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
