#include "loggernode/QZLoggerNodeSettings.h"

#include "foundation/json/QZJVisitor.h"

namespace QZ {

namespace {

// Walks the "events" object: each member is a log-file path and its array of
// provider names.  Any other kind of value stops the walk.
class EventsJSONVisitor : public JSON::JVisitor {
 public:
  explicit EventsJSONVisitor(std::map<std::string, std::vector<std::string>>& events)
      : JSON::JVisitor(false), events_(events) {}

  using JSON::JVisitor::Visit;
  bool Visit(const StringView& key, const std::vector<StringView>& values) override {
    if (values.empty()) return false;
    std::vector<std::string> providers;
    providers.reserve(values.size());
    for (const StringView& v : values) providers.push_back(v.ToString());
    events_.emplace(key.ToString(), std::move(providers));  // an existing entry stays
    return true;
  }

 private:
  std::map<std::string, std::vector<std::string>>& events_;
};

std::string upperAscii(const StringView& s) {
  std::string out = s.ToString();
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

bool LoggerNodeSettings::FromJSON(const std::string& path, LoggerNodeSettings& settings, std::string* error) {
  JSON::JIStream stream;
  if (!stream.ParseFile(path.c_str(), true)) {
    if (error) *error = "Could not parse JSON file";
    return false;
  }
  return FromJSON(stream, settings, error);
}

bool LoggerNodeSettings::FromJSON(const JSON::JIStream& stream, LoggerNodeSettings& settings, std::string* error) {
  if (stream.Exist("shmSeed")) {
    settings.connectionTypes[kSharedMemory] = true;
    settings.shmSeed = stream.ReadUint32("shmSeed");
  }

  if (stream.Exist("socketRange")) {
    settings.socketRange = stream.ReadStringView("socketRange").ToString();
    settings.connectionTypes[kSocket] = true;
  } else if (stream.Exist("socketPort")) {
    settings.socketRange = std::to_string(stream.ReadInt32("socketPort"));
    settings.connectionTypes[kSocket] = true;
  } else if (stream.Exist("port")) {
    settings.socketRange = std::to_string(stream.ReadInt32("port"));
    settings.connectionTypes[kSocket] = true;
  } else {
    settings.connectionTypes[kSocket] = false;
  }

  settings.onlyLocal = true;
  if (stream.Exist("bufferSize")) settings.bufferSize = stream.ReadInt32("bufferSize");
  if (stream.Exist("flushFrequency")) settings.flushFrequency = stream.ReadDouble("flushFrequency");
  if (stream.Exist("logLevel")) settings.logLevel = ParseLogLevel(upperAscii(stream.ReadStringView("logLevel")));

  if (stream.Exist("events")) {
    EventsJSONVisitor visitor(settings.events);
    const JSON::JIStream events = stream.ReadObject("events");  // failedKey points into it
    StringView failedKey;
    if (!events.Apply(visitor, &failedKey)) {
      if (error) *error = "Failed to parse events, error on key \"" + failedKey.ToString() + "\"";
      return false;
    }
  }
  return true;
}

int LoggerNodeSettings::GetConnnectionType() const {
  for (int i = 0; i < 4; ++i)
    if (connectionTypes[static_cast<std::size_t>(i)]) return i;
  return kNoConnectionType;
}

NodeSettings LoggerNodeSettings::ToNodeSettings() const {
  NodeSettings node;
  for (int i = 0; i < kConnectionTypeCount; ++i) {
    if (!connectionTypes[static_cast<std::size_t>(i)]) continue;
    const auto type = static_cast<ConnectionType>(i);
    node.AddConnectionType(type);
    if (type == ConnectionSharedMemory) node.SetShmSeed(shmSeed);
    if (type == ConnectionSocket) node.SetSocketRange(socketRange.c_str());
    if (type == ConnectionWebSocket) node.SetWebSocketRange(webSocketRange.c_str());
  }
  if (onlyLocal) node.SetOnlyLocal();
  return node;
}

std::map<std::string, std::string> LoggerNodeSettings::ProviderFiles() const {
  std::map<std::string, std::string> files;
  for (const auto& [path, providers] : events)  // byte order of the paths
    for (const std::string& provider : providers) files.emplace(provider, path);
  return files;
}

}  // namespace QZ
