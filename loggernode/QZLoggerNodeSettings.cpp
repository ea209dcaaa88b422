/*
 * Turns a JSON settings file into a LoggerNodeSettings value and derives from that value what a
 * node needs to run. Both path forms parse the file into a stream and end in the stream form of
 * FromJSON; FromCheckedJSON puts CheckFile in between, on the same parsed stream. The stream form
 * mostly assigns just the keys it finds, so other fields keep the defaults or earlier values the
 * caller passed in. ToNodeSettings and ProviderFiles then read the filled value without changing
 * it.
 */
#include "loggernode/QZLoggerNodeSettings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "foundation/json/QZJVisitor.h"
#include "foundation/json/QZJsonDiagnostics.h"
#include "foundation/logging/QZEventCatalogue.h"
#include "runtime/transport/QZSocket.h"

namespace QZ {

namespace {

// Walks the "events" object: each member is a log-file path and its array of
// provider names.  Any other kind of value stops the walk.
class EventsJSONVisitor : public JSON::JVisitor {
 public:
  // Keeps a reference to the caller's map, so each entry lands there during the walk and stays
  // even when a later member fails.
  explicit EventsJSONVisitor(std::map<std::string, std::vector<std::string>>& events)
      : JSON::JVisitor(false), events_(events) {}

  using JSON::JVisitor::Visit;
  bool Visit(const StringView& key, const std::vector<StringView>& values) override {
    // An empty list stops the walk, which FromJSON reports as a failure on this key.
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

// Changes only the bytes a to z, whatever the locale, so the bytes of UTF-8 letters pass through
// as they are.
std::string upperAscii(const StringView& s) {
  std::string out = s.ToString();
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A raw JSON number that is a whole number within [low, high].
bool wholeNumberIn(const StringView& raw, long long low, long long high) {
  const std::string text = raw.ToString();
  // The character filter comes first because strtoll alone would accept leading blanks or a plus
  // sign. It also refuses forms JSON allows for numbers, such as 80.0 or 1e3.
  if (text.empty() || text.find_first_not_of("-0123456789") != std::string::npos) return false;
  // strtoll sets errno on overflow but does not reset it on success, so a value left by an earlier
  // call would refuse a good number.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // The end test catches what the filter lets through: "1-2" stops at the second character, and a
  // lone "-" converts nothing.
  return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// Every key a settings file may hold, with the kind of its value.
struct KnownKey {
  const char* name;
  const char* kind;  // as kindOf names it
};
// A key that FromJSON learns to read must be added here too, or FromCheckedJSON refuses files that
// use it. "$schema" is accepted and its kind checked, but no setting is taken from it.
constexpr KnownKey kKnownKeys[] = {
    {"shmSeed", "a number"},       {"socketRange", "a string"},   {"socketPort", "a number"},
    {"port", "a number"},          {"bufferSize", "a number"},    {"flushFrequency", "a number"},
    {"logLevel", "a string"},      {"events", "an object"},       {"$schema", "a string"},
};
constexpr const char* kLevelNames[] = {"CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"};

bool sameIgnoringCase(const std::string& a, const char* b) {
  const std::string upper = upperAscii(StringView(b));
  return upperAscii(StringView(a)) == upper;
}

// Collects the top-level keys of a settings object (a raw walk).
class KeysVisitor : public JSON::JVisitor {
 public:
  KeysVisitor() : JSON::JVisitor(true) {}
  using JSON::JVisitor::Visit;
  bool Visit(const StringView& key, const StringView&) override { return Add(key); }
  bool Visit(const StringView& key, const JSON::JIStream&) override { return Add(key); }
  bool Visit(const StringView& key, const std::vector<StringView>&) override { return Add(key); }
  bool Visit(const StringView& key, const std::vector<JSON::JIStream>&) override { return Add(key); }
  std::vector<std::string> keys;

 private:
  // Returning true for every kind of value keeps the walk going, so CheckFile sees each key
  // whatever its value looks like.
  bool Add(const StringView& key) {
    keys.push_back(key.ToString());
    return true;
  }
};

}  // namespace

bool LoggerNodeSettings::FromJSON(const std::string& path, LoggerNodeSettings& settings, std::string* error) {
  JSON::JIStream stream;
  std::string reason;
  if (!JSON::parseObjectFile(path.c_str(), stream, true, reason)) {
    if (error) *error = "Could not parse JSON file: " + reason;
    return false;
  }
  return FromJSON(stream, settings, error);
}

bool LoggerNodeSettings::FromCheckedJSON(const std::string& path, LoggerNodeSettings& settings, std::string* error) {
  JSON::JIStream stream;
  std::string reason;
  if (!JSON::parseObjectFile(path.c_str(), stream, true, reason)) {
    if (error) *error = "Could not parse JSON file: " + reason;
    return false;
  }
  // Runs before anything is assigned, so a refused file leaves settings as it was. A failure
  // inside "events" comes later, when other fields may already have changed.
  if (!CheckFile(stream, error)) return false;
  return FromJSON(stream, settings, error);
}

bool LoggerNodeSettings::CheckFile(const JSON::JIStream& stream, std::string* error) {
  // Returns false in every case so that a check can end with "return refuse(...)"; with a null
  // error the message is dropped.
  auto refuse = [&](const std::string& message) {
    if (error) *error = message;
    return false;
  };
  KeysVisitor visitor;
  stream.ApplyRaw(visitor, nullptr);
  for (const std::string& key : visitor.keys) {
    const KnownKey* known = nullptr;
    // The match is exact, including case. "loglevel" is therefore unknown, and the message below
    // suggests "logLevel" because the two differ only in case.
    for (const KnownKey& k : kKnownKeys)
      if (key == k.name) known = &k;
    if (!known) {
      std::string message = "Unknown key \"" + key + "\"";
      for (const KnownKey& k : kKnownKeys)
        if (sameIgnoringCase(key, k.name)) message += " (did you mean \"" + std::string(k.name) + "\"?)";
      message += "; the keys are shmSeed, socketRange, socketPort, port, bufferSize, flushFrequency, logLevel and events";
      return refuse(message);
    }
    // The raw text is kept so that numbers are judged as written, before a conversion could round
    // or cut them, and so that the message can quote them.
    const StringView raw = stream.ReadRawObject(key.c_str());
    const std::string found = raw.ToString();
    // The std::string makes this a comparison of characters; two plain char pointers would compare
    // addresses.
    if (std::string(JSON::describeKind(raw)) != known->kind)
      return refuse("The key \"" + key + "\" must be " + known->kind + ", found " + JSON::describeKind(raw) + " " + found);
    if ((key == "socketPort" || key == "port") && !wholeNumberIn(raw, 0, kHighestTcpPort))
      return refuse("The key \"" + key + "\" must be a port number from 0 to " + std::to_string(kHighestTcpPort) +
                    " (0: a port the system picks), found " + found);
    if (key == "shmSeed" && !wholeNumberIn(raw, 0, 0xFFFFFFFFll))
      return refuse("The key \"shmSeed\" must be a whole number from 0 to 4294967295 (0: a seed the system "
                    "picks), found " + found);
    if (key == "bufferSize" && !wholeNumberIn(raw, 0, kMaxBufferSize))
      return refuse("The key \"bufferSize\" must be a whole number of bytes from 0 to " +
                    std::to_string(kMaxBufferSize) + ", found " + found);
    if (key == "logLevel") {
      const std::string level = stream.ReadStringView("logLevel").ToString();
      if (std::none_of(std::begin(kLevelNames), std::end(kLevelNames),
                       [&](const char* name) { return sameIgnoringCase(level, name); }))
        return refuse("The key \"logLevel\" must be CRITICAL, ERROR, WARNING, INFO or DEBUG, found \"" + level +
                      "\"");
    }
  }
  // Beyond their JSON kind, the text of socketRange, the value of flushFrequency and the members
  // of "events" are not examined here. A bad "events" member fails in FromJSON instead.
  return true;
}

std::vector<std::string> LoggerNodeSettings::KnownProviders() {
  std::vector<std::string> known;
  // The linear search keeps the order in which providers first appear; a set would sort them.
  for (const EventInfo& e : kEventCatalogue)
    if (std::find(known.begin(), known.end(), e.provider) == known.end()) known.emplace_back(e.provider);
  return known;
}

std::vector<std::string> LoggerNodeSettings::UnknownProviders() const {
  const std::vector<std::string> known = KnownProviders();
  // The set sorts the names and drops repeats, so a misspelt provider listed under two files is
  // reported once.
  std::set<std::string> unknown;
  for (const auto& [path, providers] : events)
    for (const std::string& provider : providers)
      if (std::find(known.begin(), known.end(), provider) == known.end()) unknown.insert(provider);
  return std::vector<std::string>(unknown.begin(), unknown.end());
}

bool LoggerNodeSettings::FromJSON(const JSON::JIStream& stream, LoggerNodeSettings& settings, std::string* error) {
  // Shared memory is switched on here but not off: without the key, a value that already had it
  // enabled keeps it. The socket below is set either way.
  if (stream.Exist("shmSeed")) {
    settings.connectionTypes[kSharedMemory] = true;
    settings.shmSeed = stream.ReadUint32("shmSeed");
  }

  // Presence alone decides, in this order: with "socketPort" 9000 and "port" 9001 the range
  // becomes "9000" and "port" is not read.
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
  // Upper-cased first, so "info" and "Info" both reach ParseLogLevel as "INFO".
  if (stream.Exist("logLevel")) settings.logLevel = ParseLogLevel(upperAscii(stream.ReadStringView("logLevel")));

  if (stream.Exist("events")) {
    // The visitor adds to what settings.events already holds; a path present before the call keeps
    // its old provider list.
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
    // The cast relies on the array index being the numeric value of ConnectionType, so the two
    // must be kept in the same order.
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
  // emplace ignores a provider that is already mapped, so the first path wins. With "a.log"
  // listing p and "b.log" listing p and q, p goes to "a.log" and q to "b.log".
  for (const auto& [path, providers] : events)  // byte order of the paths
    for (const std::string& provider : providers) files.emplace(provider, path);
  return files;
}

}  // namespace QZ
