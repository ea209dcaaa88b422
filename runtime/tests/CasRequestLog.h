// Test helper: reads the request log of the identity-service fixture
// (tests/fixtures/cas_fixture.py), one flat JSON object per request.
#pragma once

#include <cstdlib>
#include <string>

namespace QZTest {

// The text of the member `key` of one flat log line, JSON escapes undone
// (\uXXXX only for ASCII, which is all the tests compare).
inline std::string LogField(const std::string& line, const std::string& key) {
    const std::string needle = "\"" + key + "\": \"";
    const auto start = line.find(needle);
    if (start == std::string::npos) return {};
    std::string out;
    for (std::size_t i = start + needle.size(); i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') break;
        if (c != '\\' || i + 1 >= line.size()) {
            out.push_back(c);
            continue;
        }
        const char e = line[++i];
        switch (e) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            const long code = std::strtol(line.substr(i + 1, 4).c_str(), nullptr, 16);
            if (code < 0x80) {
                out.push_back(static_cast<char>(code));
            } else {
                out += "\\u" + line.substr(i + 1, 4);
            }
            i += 4;
            break;
        }
        default: out.push_back(e);
        }
    }
    return out;
}

}  // namespace QZTest
