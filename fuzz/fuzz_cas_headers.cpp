// Response headers of the identity service, as the CAS session reads them.
#include "runtime/auth/QZCASSession.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string headers(reinterpret_cast<const char*>(data), size);
    QZ::CASSession::SearchHeader("HTTP", " ", " ", headers);
    QZ::CASSession::SearchHeader("location:", "ticket", "&", headers);
    QZ::CASSession::SearchHeader("set-cookie:", "CASTGC", ";", headers);
    QZ::CASSession::SearchHeader("set-cookie:", "CASTGC_ACME", ";", headers);
    return 0;
}
