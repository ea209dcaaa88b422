/*
 * Builds launch options from whichever values a constructor is given, leaving the others at their
 * class defaults and keeping only the addresses of the caller's cells.
 */
#include "runtime/process/QZExecuteOptions.h"

namespace QZ {

ExecuteOptions::ExecuteOptions(int& returnCode) : returnCode_(&returnCode) {}

ExecuteOptions::ExecuteOptions(int& returnCode, std::atomic<int>& childPid)
    : returnCode_(&returnCode), childPid_(&childPid) {}

ExecuteOptions::ExecuteOptions(ExecutePolicy policy) : policy_(policy) {}

ExecuteOptions::ExecuteOptions(const ZULUnicodeString& output) : output_(utf8(output)) {}

ExecuteOptions::ExecuteOptions(const ZULUnicodeString& output, int& returnCode, ExecutePolicy policy,
                               ExecutePriority priority)
    : output_(utf8(output)), returnCode_(&returnCode), policy_(policy), priority_(priority) {}

std::string ExecuteOptions::utf8(const ZULUnicodeString& text) {
    std::size_t length = 0;
    // The byte length is obtained first because the string is built from pointer and length, which
    // does not stop at a NUL inside the text.
    text.ConvertToUTF8(nullptr, &length);
    return std::string(text.CastToCharPtr(), length);
}

}  // namespace QZ
