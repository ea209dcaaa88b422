// Command-line argument helpers of the system library.  Arguments are written
// "-name=value" (or "-name" alone, which is found with an empty value).
#pragma once

#include <cstddef>

#include "zulsys/ZULUnicodeString.h"

// Keeps a copy of the program's arguments (argv[0] is the program) for the
// following lookups.  Any thread; replaces an earlier set.
void XWYSysTSSetArg(int argc, const char* const* argv);

// Looks up "-name=value": `found` becomes 1 and `value` the text after the
// first '=' (the last occurrence wins); otherwise `found` becomes 0 and
// `value` is left as it is.  Names compare exactly.  Answers found != 0.
bool XWYSysTSGetArg(const char* name, int& found, ZULUnicodeString& value);

// Hides a secret given on the command line once the program holds its own
// copy: every character of arg from offset `from` on becomes '*', in place,
// so that process listings (ps, /proc/<pid>/cmdline) no longer show it.  The
// argument keeps its length.  A null arg or an offset past its end changes
// nothing.
void XWYSysTSHideArg(char* arg, std::size_t from);
