/*
 * Turns a failed load of a JSON file into a sentence a user can act on. parseObjectFile checks the
 * file, reads it and parses it; only after a refused parse is the text scanned again to find the
 * place, so good files do not pay for the search. In the describe functions that return a string,
 * an empty one means nothing wrong was found.
 */
#include "foundation/json/QZJsonDiagnostics.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "foundation/binary/QZBinary.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJParser.h"
#include "foundation/json/QZJsonText.h"
#include "foundation/platform/QZPlatform.h"

namespace JSON {

namespace {

// "line L, column C" of the byte at offset (both counted from 1).
std::string lineAndColumn(const char* begin, const char* at) {
  std::size_t line = 1, column = 1;
  for (const char* p = begin; p < at; ++p) {
    if (*p == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The byte at p as a user sees it in an editor.
std::string shown(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and pass for
  // control characters.
  if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "a control character";
  return std::string("'") + c + "'";
}

}  // namespace

std::string describeUnreadableFile(const char* path) {
  struct stat info {};
  if (!path || ::stat(path, &info) != 0) {
    // A null path counts as a missing file; errno is read only when stat has really run.
    const int error = path ? errno : ENOENT;
    if (error == ENOENT || error == ENOTDIR) return "no such file";
    return std::string("it cannot be read (") + std::strerror(error) + ")";
  }
  if (S_ISDIR(info.st_mode)) return "it is a directory, not a file";
  // stat succeeds on a file the user may not read, so only opening it shows a permission problem.
  std::ifstream probe(path, std::ios::binary);
  if (!probe.is_open()) return std::string("it cannot be read (") + std::strerror(errno) + ")";
  return std::string();
}

std::string describeObjectError(const QZ::StringView& text) {
  const char* begin = text.Data();
  const char* end = begin + text.Size();
  const char* p = detail::skipSpaces(begin, end);
  if (p >= end) return "the text holds no JSON object";
  if (*p != '{') return lineAndColumn(begin, p) + ": a JSON object must begin with '{', found " + shown(*p);
  bool escape = false;
  // The messages rely on scanValue leaving p where it stopped: at the end means cut off, elsewhere
  // means a wrong byte.
  if (!detail::scanValue(p, end, escape)) {
    if (p >= end) return lineAndColumn(begin, end) + ": the text ends before the object is closed";
    return lineAndColumn(begin, p) + ": unexpected " + shown(*p);
  }
  const char* rest = detail::skipSpaces(p + 1, end);
  if (rest < end) return lineAndColumn(begin, rest) + ": text after the end of the object, found " + shown(*rest);
  return std::string();
}

bool parseObjectFile(const char* path, JIStream& out, bool acceptDuplicates, std::string& reason) {
  reason = describeUnreadableFile(path);
  if (!reason.empty()) return false;
  QZ::Binary content;
  // Can still fail after the check above, as the file may change in between.
  if (!QZ::readFile(path, content)) {
    reason = "it cannot be read";
    return false;
  }
  QZ::BinarySlice slice(content);
  // text borrows the slice's bytes, so content and slice must outlive both the parse and the
  // description.
  const QZ::StringView text(static_cast<const char*>(slice.GetData()), content.GetSize());
  if (out.Parse(text, acceptDuplicates)) return true;
  reason = describeObjectError(text);
  // The text scanned as one whole object, so the refusal is put down to a repeated key.
  if (reason.empty()) reason = "it holds a key twice";
  return false;
}

// Judges by the first byte alone, with "a number" for whatever is left over, so raw must be a
// valid value without leading whitespace.
const char* describeKind(const QZ::StringView& raw) {
  if (raw.Size() == 0) return "nothing";
  switch (raw.Data()[0]) {
    case '"': return "a string";
    case '{': return "an object";
    case '[': return "an array";
    case 't':
    case 'f': return "a boolean";
    case 'n': return "null";
    default: return "a number";
  }
}

}  // namespace JSON
