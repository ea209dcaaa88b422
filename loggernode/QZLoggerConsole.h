// Console messages of the logger subsystem, on the standard error stream:
// "[<UTC time, six fraction digits>] [<LEVEL>] - <message>" for the program
// and the logger node.  Each message goes out in one write, so messages of
// several threads never mix within a line.
#pragma once

#include <string>
#include <string_view>

namespace QZ {

class LoggerConsole {
 public:
  // "[2026-12-15 09:35:59.123456] [INFO] - Logger node stopped" and a line
  // feed, written and flushed.  Any thread.
  static void Write(std::string_view level, std::string_view message);
  // The current UTC time as "%F %T" with six fraction digits.
  static std::string UtcNow();
  // Writes `text` to the standard error stream in one piece and flushes it.
  static void WriteRaw(std::string_view text);
};

}  // namespace QZ
