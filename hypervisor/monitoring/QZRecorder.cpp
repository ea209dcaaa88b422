/*
 * Collects messages in memory and writes them all to one file. Add gives the client a number
 * through FindId and keeps the payload by index; WriteFile then walks the map, whose key order
 * becomes the order of the file, and reports a failure to the sink. The destructor calls WriteFile
 * as well, also after an explicit call.
 */
#include "hypervisor/monitoring/QZRecorder.h"

#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/platform/QZPlatform.h"

namespace QZ {

namespace {
constexpr std::size_t kNarrowClients = 256;  // client numbers that fit 8 bits
}

Recorder::Recorder(ErrorSink onError)
    : path_(getEnvAsString(kVariable) + ".qzr"), onError_(std::move(onError)) {}

Recorder::~Recorder() { WriteFile(); }

bool Recorder::IsActive() { return isEnvSet(kVariable); }

std::uint32_t Recorder::FindId(const Client& client) {
  for (std::size_t i = 0; i < clients_.size(); ++i)
    if (clients_[i] == client) return static_cast<std::uint32_t>(i);
  // A client's number is its position in this vector, so clients are only appended; removing or
  // reordering one would change the owner of stored records.
  clients_.push_back(client);
  return static_cast<std::uint32_t>(clients_.size() - 1);
}

void Recorder::Add(const Client& client, const JSON::JIStream& description, const Binary& payload) {
  const std::uint32_t number = FindId(client);
  const std::int32_t index = description.ReadInt32("index");
  messages_.try_emplace(index, Record{payload, number, static_cast<std::uint8_t>(description.ReadBoolean("isBinary")),
                                      static_cast<std::uint8_t>(description.ReadInteger("type") == 0)});
}

bool Recorder::WriteFile() {
  // The last number that fits a byte is 255, so 256 clients still give format 1 and a 257th
  // switches the whole file to 2.
  const bool wide = clients_.size() > kNarrowClients;
  BinaryWriter out(1024);
  bool ok = out.WriteUint8(wide ? 2 : 1);
  for (const auto& [index, r] : messages_) {
    ok = ok && (wide ? out.WriteUint32(r.client) : out.WriteUint8(static_cast<std::uint8_t>(r.client)));
    ok = ok && out.WriteUint8(r.binary) && out.WriteUint8(r.typeZero);
    ok = ok && out.WriteUint32(static_cast<std::uint32_t>(r.payload.GetSize()));
    ok = ok && SUCCEEDED(out.WriteBuffer(r.payload, Copy));
  }
  if (ok) ok = writeFile(path_.c_str(), out.CreateBinary(true));
  if (!ok && onError_) onError_("The hypervisor can't write the recording file '" + path_ + "'");
  return ok;
}

}  // namespace QZ
