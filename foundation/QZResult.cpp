/*
 * Turns a result code into a constant text through a linear search of a small table; a code the
 * table lacks gets a text chosen by its sign.
 */
#include "foundation/QZResult.h"

namespace QZ {

namespace {

struct NamedCode {
    HRESULT code;
    const char* name;
};

constexpr NamedCode kNames[] = {
    {S_OK, "S_OK"},
    {S_FALSE, "S_FALSE"},
    {E_NOTIMPL, "E_NOTIMPL"},
    {E_NOINTERFACE, "E_NOINTERFACE"},
    {E_POINTER, "E_POINTER"},
    {E_ABORT, "E_ABORT"},
    {E_FAIL, "E_FAIL"},
    {E_PENDING, "E_PENDING"},
    {E_UNEXPECTED, "E_UNEXPECTED"},
    {E_ACCESSDENIED, "E_ACCESSDENIED"},
    {E_HANDLE, "E_HANDLE"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
    {E_INVALIDARG, "E_INVALIDARG"},
};

}  // namespace

const char* rcToString(HRESULT rc) {
    for (const auto& n : kNames) {
        if (n.code == rc) return n.name;
    }
    // S_OK is in the table, so what gets here is negative, a failure, or positive: 2 gives
    // "SUCCEEDED(rc)".
    return rc < 0 ? "FAILED(rc)" : "SUCCEEDED(rc)";
}

}  // namespace QZ
