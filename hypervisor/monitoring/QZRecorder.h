// Recording of the monitored messages of a hypervisor's monitoring clients,
// written to one binary file when the recording ends (QZ_RECORD_FILE).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "runtime/channels/QZClient.h"

namespace JSON {
class JIStream;
}

namespace QZ {

// File: QZ_RECORD_FILE + ".qzr", little-endian.  A format byte, then per
// recorded message in ascending index order its client number, binary flag
// (u8), type-zero flag (u8), payload length (u32) and payload.  The format
// byte is 1 with 8-bit client numbers; when more than 256 clients were seen
// it is 2 and client numbers take 32 bits, so that no two clients share a
// number.
//
// No lock: used on the thread that runs the monitor node's handlers.
class Recorder {
 public:
  static constexpr const char* kVariable = "QZ_RECORD_FILE";
  using ErrorSink = std::function<void(const std::string&)>;

  // The path is read from the environment now; errors go to onError.
  explicit Recorder(ErrorSink onError = {});
  // Writes the file.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Recording is asked for (the variable is set, even empty).  Any thread.
  static bool IsActive();

  // Records payload under the description's "index" unless that index is
  // recorded already.
  void Add(const Client& client, const JSON::JIStream& description, const Binary& payload);
  // The client's number, the client appended when new.
  std::uint32_t FindId(const Client& client);
  // Writes the whole file at once; false, reported to the sink, on failure.
  bool WriteFile();
  const std::string& GetPath() const { return path_; }

 private:
  struct Record {
    Binary payload;
    std::uint32_t client;
    std::uint8_t binary;
    std::uint8_t typeZero;
  };
  std::string path_;
  ErrorSink onError_;
  std::map<std::int32_t, Record> messages_;
  std::vector<Client> clients_;
};

}  // namespace QZ
