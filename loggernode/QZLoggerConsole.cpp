/*
 * Composes each console line in memory before handing it to the standard error stream, so time,
 * level and message reach the stream in one call.
 */
#include "loggernode/QZLoggerConsole.h"

#include <chrono>
#include <cstdio>

#include "loggernode/QZEventLine.h"

namespace QZ {

std::string LoggerConsole::UtcNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  char text[EventLine::kTimestampSize];
  EventLine::WriteTimestamp(text, static_cast<uint64_t>(us) * 1000u);
  // The three digits dropped are zeros, since the time was whole microseconds: 123456 becomes
  // 123456000 nanoseconds and is cut back to 123456.
  return std::string(text, EventLine::kTimestampSize - 3);  // nine fraction digits cut to six
}

void LoggerConsole::WriteRaw(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void LoggerConsole::Write(std::string_view level, std::string_view message) {
  std::string line;
  line.reserve(40 + level.size() + message.size());
  line += '[';
  line += UtcNow();
  line += "] [";
  line += level;
  line += "] - ";
  line += message;
  line += '\n';
  WriteRaw(line);
}

}  // namespace QZ
