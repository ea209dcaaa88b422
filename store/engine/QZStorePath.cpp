#include "store/engine/QZStorePath.h"

#include <filesystem>
#include <system_error>

namespace QZ {
namespace fs = std::filesystem;

namespace {

bool isInside(const fs::path& base, const fs::path& candidate) {
    auto b = base.begin(), c = candidate.begin();
    for (; b != base.end(); ++b, ++c)
        if (c == candidate.end() || *b != *c) return false;
    return c != candidate.end();  // strictly below the base
}

}  // namespace

HRESULT confineStorePath(const std::string& directory, const std::string& requested, std::string& resolved) {
    resolved.clear();
    if (directory.empty() || requested.empty() || requested.find('\0') != std::string::npos) return E_ACCESSDENIED;
    const fs::path relative(requested);
    if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return E_ACCESSDENIED;
    for (const fs::path& part : relative)
        if (part == "..") return E_ACCESSDENIED;

    std::error_code ec;
    const fs::path base = fs::canonical(directory, ec);
    if (ec || !fs::is_directory(base, ec)) return E_ACCESSDENIED;

    // Walk one component at a time so that every link met on the way is
    // resolved and checked, the last one too: a dangling link would make
    // the writer create its target wherever it points.
    fs::path current = base;
    for (const fs::path& part : relative) {
        if (part.empty() || part == ".") continue;
        current /= part;
        const fs::file_status status = fs::symlink_status(current, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) return E_ACCESSDENIED;
        if (fs::is_symlink(status)) {
            current = fs::canonical(current, ec);
            if (ec) return E_ACCESSDENIED;
        }
        if (!isInside(base, current)) return E_ACCESSDENIED;
    }
    if (!isInside(base, current)) return E_ACCESSDENIED;
    resolved = current.string();
    return S_OK;
}

}  // namespace QZ
