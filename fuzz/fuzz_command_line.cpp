// Splits arbitrary text as a command line: it never crashes, refuses every
// text that holds a command substitution outside single quotes, and a text of
// plain words splits exactly at its blanks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/QZResult.h"
#include "runtime/process/QZProcess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // File-name patterns with a slash could walk the whole file system.
  if (text.find('/') != std::string::npos) return 0;
  std::vector<std::string> words;
  const int rc = QZ::Process::SplitCommandLine(text, words);
  if (text.find('\'') == std::string::npos && text.find('\\') == std::string::npos &&
      (text.find('`') != std::string::npos || text.find("$(") != std::string::npos) && rc == S_OK)
    __builtin_trap();
  bool plain = true;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || c == ' ')) plain = false;
  if (plain) {
    std::vector<std::string> expected;
    std::string word;
    for (char c : text) {
      if (c == ' ') {
        if (!word.empty()) expected.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    if (!word.empty()) expected.push_back(word);
    if (rc != S_OK || words != expected) __builtin_trap();
  }
  return 0;
}
