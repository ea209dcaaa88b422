/*
 * Keeps one process-wide copy of the program's arguments behind a mutex for lookups by name, and
 * masks secrets in the caller's own argument memory, which leaves that copy intact.
 */
#include "zulsys/XWYSysArgs.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex gArgsLock;
std::vector<std::string> gArgs;  // under gArgsLock; argv[1..]

}  // namespace

void XWYSysTSSetArg(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; argv && i < argc; ++i) {
        if (argv[i]) args.emplace_back(argv[i]);
    }
    // Only the swap needs the lock; the old strings are freed after it is released.
    std::lock_guard<std::mutex> lock(gArgsLock);
    gArgs.swap(args);
}

bool XWYSysTSGetArg(const char* name, int& found, ZULUnicodeString& value) {
    found = 0;
    if (!name || !*name) return false;
    const std::size_t n = std::strlen(name);
    std::lock_guard<std::mutex> lock(gArgsLock);
    for (auto it = gArgs.rbegin(); it != gArgs.rend(); ++it) {
        const std::string& a = *it;
        if (a.size() < n + 1 || a[0] != '-' || a.compare(1, n, name) != 0) continue;
        if (a.size() == n + 1) {
            value.Reset();
        } else if (a[n + 1] == '=') {
            // For "-User=a=b", n is 4 and the value starts at offset 6, giving "a=b".
            value.BuildFromUTF8(a.data() + n + 2, a.size() - n - 2);
        } else {
            continue;  // "-nameX..." is another parameter
        }
        found = 1;
        return true;
    }
    return false;
}

void XWYSysTSHideArg(char* arg, std::size_t from) {
    if (!arg) return;
    const std::size_t n = std::strlen(arg);
    for (std::size_t i = from; i < n; ++i) arg[i] = '*';
}
