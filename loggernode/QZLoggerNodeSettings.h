// The settings of one logger node: the transports it listens on, the most
// verbose level it keeps, how its log files are buffered and flushed, and
// which event providers go to which log file.  A plain value, copied by its
// holders (the program, the embedded sink, the hypervisor); no locking.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/logging/QZLogProvider.h"
#include "foundation/json/QZJIStream.h"
#include "runtime/auth/QZAuthenticationSettings.h"  // complete type for NodeSettings' members
#include "runtime/node/QZNodeSettings.h"

namespace QZ {

class LoggerNodeSettings {
 public:
  // Indexes of connectionTypes (the values of QZ::ConnectionType).
  enum : int { kInProcess = 0, kSharedMemory = 1, kSocket = 2, kWebSocket = 3, kNoConnectionType = 4 };

  // Reads the settings file at `path` (one JSON object).  When it cannot be
  // read or parsed: "Could not parse JSON file: " and the reason (no such
  // file, a directory, the line and column of the fault) into *error, false,
  // and the value unchanged.  Otherwise the result of the stream form.
  static bool FromJSON(const std::string& path, LoggerNodeSettings& settings, std::string* error = nullptr);
  // The form of FromJSON that QZLoggerNode reads its file with: the same,
  // after CheckFile has refused what a person would not mean.
  static bool FromCheckedJSON(const std::string& path, LoggerNodeSettings& settings, std::string* error);
  // What the program refuses in a settings object before it reads it (the
  // stream form of FromJSON turns each into a silent choice): a key it does
  // not know, a value of the wrong JSON type, a port outside 0-65535, a
  // shared-memory seed outside 32 bits, a buffer size outside 0 to
  // kMaxBufferSize, an unknown level name.  False with *error naming the
  // key, the value and what is expected.
  static bool CheckFile(const JSON::JIStream& stream, std::string* error);
  // The providers of `events` that no event of the framework's catalogue
  // names (a typing slip: nothing will ever reach their file).
  std::vector<std::string> UnknownProviders() const;
  // The providers of the framework's events, in catalogue order.
  static std::vector<std::string> KnownProviders();

  // Each log file allocates a buffer of this size: a bound keeps a typing
  // slip from reserving gigabytes per file.
  static constexpr int32_t kMaxBufferSize = 64 * 1024 * 1024;
  // Reads a settings object: "shmSeed" (enables shared memory), "socketRange"
  // or else "socketPort" or else "port" (enables the socket; the socket is
  // disabled when none is given), "bufferSize", "flushFrequency", "logLevel"
  // (any case) and "events" (log-file path to an array of provider names).
  // A member of "events" that is not a non-empty array of strings fails the
  // read with "Failed to parse events, error on key \"<key>\""; what was read
  // before it stays.  onlyLocal is always set.
  static bool FromJSON(const JSON::JIStream& stream, LoggerNodeSettings& settings, std::string* error = nullptr);

  // The first enabled connection type in the order in-process, shared
  // memory, socket, WebSocket; kNoConnectionType when none is enabled.
  int GetConnnectionType() const;

  // The connection settings of the logger node: every enabled type in the
  // order in-process, shared memory, socket, WebSocket, with the seed and
  // ranges of the enabled ones, and local interfaces only when onlyLocal.
  NodeSettings ToNodeSettings() const;

  // Where each provider's events go: provider name to log-file path.  A
  // provider listed under several files goes to the file whose path comes
  // first in byte order; its other listings are ignored.  Files whose
  // provider list is empty are left out.
  std::map<std::string, std::string> ProviderFiles() const;

  std::array<bool, 4> connectionTypes{};  // by QZ::ConnectionType; all off
  uint32_t shmSeed = 0;                   // 0: chosen automatically
  std::string socketRange = "0";          // port or range; "0": automatic
  std::string webSocketRange = "0";
  bool onlyLocal = true;
  LogLevel logLevel = LogLevel::Info;  // most verbose level kept
  double flushFrequency = 5.0;         // seconds; 0 or less flushes every line
  int32_t bufferSize = 16000;          // bytes of each file's write buffer
  // Log-file path to provider names, in byte order of the paths.
  std::map<std::string, std::vector<std::string>> events;
};

}  // namespace QZ
