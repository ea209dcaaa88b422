// What a person must fix when a JSON settings file cannot be used: why the
// file cannot be read, or where its text stops being one JSON object.
#pragma once

#include <string>

#include "foundation/binary/QZStringView.h"

namespace JSON {

class JIStream;

// Why the file at path cannot be read, in words a user acts on: "no such
// file", "it is a directory", "it cannot be read (Permission denied)".
// Empty when nothing stops the file from being read.
std::string describeUnreadableFile(const char* path);

// Where text stops being exactly one JSON object, as
// "line 3, column 14: <what was found>"; empty when it is one.
std::string describeObjectError(const QZ::StringView& text);

// The kind of a raw JSON value as a person names it: "a string", "an object",
// "an array", "a boolean", "null", "a number", or "nothing" when empty.
const char* describeKind(const QZ::StringView& raw);

// Reads the file at path as one JSON object into out.  False with reason
// set (one of the two descriptions above, or "it is empty") otherwise.
bool parseObjectFile(const char* path, JIStream& out, bool acceptDuplicates, std::string& reason);

}  // namespace JSON
