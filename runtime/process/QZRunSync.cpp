/*
 * Caches two environment variables and appends quoted export lines to a shell script named after
 * the detach seed. The two-argument ExportForQTR passes the cached values to the four-argument
 * one, which does the checks and the writing.
 */
#include "runtime/process/QZRunSync.h"

#include "foundation/binary/QZBinary.h"
#include "foundation/platform/QZPlatform.h"

namespace QZ {

std::string RunSync::GetEnvDetachSeed() {
    static const std::string seed = getEnvAsString("QZRUN_DETACH_SEED");  // initialised once, thread-safe
    return seed;
}

std::string RunSync::GetWbsQtrTmp() {
    static const std::string directory = getEnvAsString("WBS_QTR_TMP");  // initialised once, thread-safe
    return directory;
}

void RunSync::ExportForQTR(const std::string& name, const std::string& value) {
    ExportForQTR(GetWbsQtrTmp(), GetEnvDetachSeed(), name, value);
}

namespace {

bool isShellName(const std::string& name) {
    // The empty test comes first so that name[0] is a real character. A leading digit is refused:
    // A1 passes, 1A does not.
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// Single quotes keep every byte literal in sh; a quote itself is closed,
// escaped and reopened.
std::string shellQuote(const std::string& value) {
    // For example, it's becomes 'it'\''s', which sh reads back as one word.
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

}  // namespace

bool RunSync::ExportForQTR(const std::string& directory, const std::string& seed, const std::string& name,
                           const std::string& value) {
    if (directory.empty() || seed.empty() || !isShellName(name)) return false;
    // With directory /tmp/t and seed 42 the path is /tmp/t/qzrun42.sh.
    const std::string path = directory + "/qzrun" + seed + ".sh";
    const std::string line = "export " + name + "=" + shellQuote(value) + "\n";
    return appendToFile(path.c_str(), Binary(line.data(), line.size(), nullptr));
}

}  // namespace QZ
