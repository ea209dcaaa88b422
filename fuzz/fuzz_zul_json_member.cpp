// The system library's small JSON reader over arbitrary bytes (answers of the
// identity service arrive from the network).
#include "zulsys/ZULJsonMember.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string value;
    ZULJsonMember(reinterpret_cast<const char*>(data), size).Find("access_token", value);
    ZULJsonMember(reinterpret_cast<const char*>(data), size).Find("", value);
    return 0;
}
