#include "foundation/platform/QZHostCounters.h"

#include <fstream>
#include <iterator>
#include <sstream>

#ifdef __linux__
#include <dirent.h>
#include <sys/stat.h>
#endif

namespace QZ {

namespace {

// The sectors of the block layer's statistics are 512 bytes, whatever the
// disk's own sector size.
constexpr std::uint64_t kSectorBytes = 512;

#ifdef __linux__
bool readCounterFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}
#endif

}  // namespace

bool parseNetworkCounters(const std::string& text, std::map<std::string, InterfaceCounters>& interfaces) {
    interfaces.clear();
    std::istringstream lines(text);
    std::string line;
    bool any = false;
    while (std::getline(lines, line)) {
        // "  name: rx-bytes packets errs drop fifo frame compressed multicast tx-bytes ...";
        // the two heading lines have a '|' and no counters.  A name has no ':'.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || line.find('|') != std::string::npos) continue;
        const std::size_t first = line.find_first_not_of(' ');
        if (first >= colon) continue;
        std::istringstream fields(line.substr(colon + 1));
        std::uint64_t values[9];
        bool complete = true;
        for (std::uint64_t& value : values)
            if (!(fields >> value)) complete = false;
        if (!complete) continue;
        InterfaceCounters& counters = interfaces[line.substr(first, colon - first)];
        counters.received = values[0];
        counters.sent = values[8];
        any = true;
    }
    return any;
}

bool parseDiskStat(const std::string& text, std::uint64_t& read, std::uint64_t& written) {
    read = 0;
    written = 0;
    // "reads merged sectors ticks writes merged sectors ticks ...".
    std::istringstream fields(text);
    std::uint64_t values[7];
    for (std::uint64_t& value : values)
        if (!(fields >> value)) return false;
    read = values[2] * kSectorBytes;
    written = values[6] * kSectorBytes;
    return true;
}

bool hostNetworkCounters(std::map<std::string, InterfaceCounters>& interfaces) {
    interfaces.clear();
#ifdef __linux__
    std::string text;
    return readCounterFile("/proc/net/dev", text) && parseNetworkCounters(text, interfaces);
#else
    return false;
#endif
}

bool hostDiskCounters(std::uint64_t& read, std::uint64_t& written) {
    read = 0;
    written = 0;
#ifdef __linux__
    DIR* blocks = ::opendir("/sys/block");
    if (!blocks) return false;
    bool any = false;
    while (const dirent* entry = ::readdir(blocks)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') continue;
        const std::string folder = "/sys/block/" + name;
        // Only a disk backed by a device: loop, RAM, compressed-RAM and
        // mapped devices would count the same bytes again.
        struct stat info;
        if (::stat((folder + "/device").c_str(), &info) != 0) continue;
        std::string text;
        std::uint64_t r = 0, w = 0;
        if (!readCounterFile(folder + "/stat", text) || !parseDiskStat(text, r, w)) continue;
        read += r;
        written += w;
        any = true;
    }
    ::closedir(blocks);
    return any;
#else
    return false;
#endif
}

}  // namespace QZ
