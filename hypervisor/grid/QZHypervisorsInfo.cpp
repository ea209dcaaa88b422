/*
 * Keeps a mutex-guarded vector with this hypervisor in front and its linked peers behind, and
 * picks from it the hypervisor for the next node. Add hands out an index, SetHypervisor binds a
 * client to it, the UpdateInfo methods refresh load and CheckHypervisors refreshes the responding
 * flag; ChooseHypervisor and SerializeComputeLoadWithGroup read both. This hypervisor must be
 * added first, since loops over peers start at position 1 and local updates write to front(). The
 * mutex is not recursive, so code holding it uses the NoLock helpers, and callbacks run under it
 * must not call locking methods.
 */
#include "hypervisor/grid/QZHypervisorsInfo.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <utility>

#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLog.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/node/QZUniqueName.h"

namespace QZ {

namespace {

// The standard Fisher-Yates pass: position i swaps with the one j further
// on, j drawn uniformly among the remaining positions.
template <class T>
void shuffleWith(std::vector<T>& values, Random& generator) {
  if (values.size() < 2) return;
  // The last position is left out because it has nothing after it to swap with. With 4 values, i =
  // 0 draws j from 0..3 and i = 2 draws from 0..1, then the pass ends. The draws depend only on
  // the generator's state and the vector's size, which GetVMsForRollingUpgrade uses to shuffle two
  // lists alike.
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    std::uniform_int_distribution<std::size_t> draw(0, values.size() - i - 1);
    const std::size_t j = draw(generator);
    if (j > 0) std::swap(values[i], values[i + j]);
  }
}

std::vector<std::string> strings(const JSON::JIStream& message, const char* key) {
  std::vector<std::string> list;
  for (const StringView& text : message.ReadStringViews(key)) list.push_back(text.ToString());
  return list;
}
std::vector<std::string> users(const JSON::JIStream& message) { return strings(message, "users"); }

std::string localTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct, where localtime would share one static buffer
  // between threads. The formatted text takes 19 characters plus the terminator, so it fits in the
  // 32 bytes.
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

const HypervisorInfo& HypervisorsInfo::Empty() {
  // Built once, on the first call, and kept until the program ends, so lookups that return a
  // reference have something to refer to when no entry matches.
  static const HypervisorInfo empty;
  return empty;
}

// ---- Entries ----

int HypervisorsInfo::Add(const HypervisorIdentifier& identifier, const MonitorText& monitor, const std::string& group,
                         const std::string& vmInstanceId, int vmInstanceNumber, bool simulController) {
  std::lock_guard<std::mutex> g(mutex_);
  // Adding a known identifier changes nothing: the existing index comes back, and the group,
  // instance id and other arguments of this call are ignored.
  for (const HypervisorInfo& entry : entries_)
    if (entry.identifier == identifier) return entry.index;
  HypervisorInfo entry;
  entry.identifier = identifier;
  // The counter only grows, so after a removal the index and the vector position differ. Adding
  // three entries and removing index 1 leaves index 2 at position 1, which is why code looks
  // entries up by their index field.
  entry.index = nextIndex_++;
  entry.group = group;
  entry.vmInstanceId = vmInstanceId;
  entry.vmInstanceNumber = vmInstanceNumber;
  entry.simulController = simulController;
  entries_.push_back(std::move(entry));
  // Index 0 is this hypervisor itself, which is not a connection, so it is neither logged nor
  // announced. The monitor callback may be empty and is tested first; it runs with mutex_ held.
  if (entries_.back().index != 0) {
    const std::string text = "New connection to hypervisor " + identifier.Stringify();
    Log::HypervisorInfoAdd(text);
    if (monitor) monitor(text);
  }
  return entries_.back().index;
}

void HypervisorsInfo::Remove(const Client& client, const MonitorText& monitor) {
  std::lock_guard<std::mutex> g(mutex_);
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&client](const HypervisorInfo& e) { return e.client == client; });
  if (it == entries_.end()) return;
  // A hypervisor the grid expects (known and not announced as stopping)
  // was lost against its will: the grid will repair the link.
  const bool wanted = !grid_.Find(it->identifier) || grid_.IsStopped(it->identifier);
  // The text must be built before the erase, which invalidates the iterator it reads the
  // identifier from.
  const std::string text =
      (wanted ? "DISCONNECTED from hypervisor " : "UNWANTED DISCONNECTION from hypervisor ") +
      it->identifier.Stringify();
  entries_.erase(it);
  Log::HypervisorInfoRemove(text);
  if (monitor) monitor(text);
}

void HypervisorsInfo::SetHypervisor(int index, const Client& client, const JSON::JIStream& message,
                                    const NodeUid& uid) {
  std::lock_guard<std::mutex> g(mutex_);
  for (HypervisorInfo& entry : entries_) {
    // Matched on the index field and not on the position. An index that has been removed in the
    // meantime matches nothing, and the call then has no effect.
    if (entry.index != index) continue;
    entry.client = client;
    entry.client->Set(ClientId::From(index, -2), UniqueName::From(message), uid);
    entry.load = LoadInfo(message);
    return;
  }
}

void HypervisorsInfo::UpdateNbNodes(const Client& client, int delta) {
  std::lock_guard<std::mutex> g(mutex_);
  for (HypervisorInfo& entry : entries_) {
    // Asks the client whether it came through the entry's link instead of comparing for equality
    // as the other client lookups do. Only the first match is adjusted; a negative delta lowers
    // the count.
    if (!client->IsFromHypervisor(entry.client)) continue;
    entry.nbNodes += delta;
    return;
  }
}

void HypervisorsInfo::UpdateInfo(Engine& engine, const Client& client, const JSON::JIStream& message) {
  std::lock_guard<std::mutex> g(mutex_);
  HypervisorInfo* entry = FindNoLock(client);
  if (!entry) {
    // A hypervisor that still believes in a link this one no longer has.
    if (client->IsValid() && message.ReadBoolean("fromLoop"))
      engine.SendText(client, Message("{\"_\":\"removeLink\"}"), SendOptions());
    return;
  }
  // Load and probes are replaced by each message, while the monitoring users are replaced only
  // when the key is present. A message without that key therefore leaves the earlier patterns in
  // force.
  entry->load = LoadInfo(message);
  entry->probes = message.ReadObject("probes");
  if (message.Exist("monitoringUsers")) entry->monitoringUsers = strings(message, "monitoringUsers");
}

void HypervisorsInfo::UpdateInfo(const LoadInfo& load) {
  std::lock_guard<std::mutex> g(mutex_);
  // The local figures belong to entry 0; before it has been added there is nowhere to store them
  // and they are dropped.
  if (!entries_.empty()) entries_.front().load = load;
}

void HypervisorsInfo::UpdateProbes(const JSON::JIStream& probes) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!entries_.empty()) entries_.front().probes = probes;
}

// ---- Lookups ----

const HypervisorInfo* HypervisorsInfo::FindNoLock(const std::function<bool(const HypervisorInfo&)>& test) const {
  // The caller must hold mutex_. The result points into the vector, so a later push_back or erase
  // can invalidate it.
  for (const HypervisorInfo& entry : entries_)
    if (test(entry)) return &entry;
  return nullptr;
}

HypervisorInfo* HypervisorsInfo::FindNoLock(const Client& client) {
  for (HypervisorInfo& entry : entries_)
    if (entry.client == client) return &entry;
  return nullptr;
}

bool HypervisorsInfo::Exists(const HypervisorIdentifier& identifier) const {
  std::lock_guard<std::mutex> g(mutex_);
  return FindNoLock([&](const HypervisorInfo& e) { return e.identifier == identifier; }) != nullptr;
}

Client HypervisorsInfo::Find(const HypervisorIdentifier& identifier) const {
  std::lock_guard<std::mutex> g(mutex_);
  const HypervisorInfo* e = FindNoLock([&](const HypervisorInfo& e) { return e.identifier == identifier; });
  // Unlike FindInfoNoLock, this does not ask for a valid client, so the caller may get back a link
  // that is no longer usable. An unknown identifier gives a default-constructed client.
  return e ? e->client : Client();
}

const HypervisorInfo& HypervisorsInfo::FindInfo(const HypervisorIdentifier& identifier) const {
  std::lock_guard<std::mutex> g(mutex_);
  // The lock ends with this call but the reference lives on, pointing straight into the vector.
  // Code that needs the data after an Add or Remove has to copy it first.
  return FindInfoNoLock(identifier);
}

const HypervisorInfo& HypervisorsInfo::FindInfoNoLock(const HypervisorIdentifier& identifier) const {
  const HypervisorInfo* e =
      FindNoLock([&](const HypervisorInfo& e) { return e.identifier == identifier && e.client->IsValid(); });
  return e ? *e : Empty();
}

const HypervisorInfo& HypervisorsInfo::FindInfoFromUid(const NodeUid& uid) const {
  std::lock_guard<std::mutex> g(mutex_);
  const HypervisorInfo* e = FindNoLock([&](const HypervisorInfo& e) { return e.identifier.GetUid() == uid; });
  return e ? *e : Empty();
}

HypervisorIdentifier HypervisorsInfo::FindByIndex(int index) const {
  std::lock_guard<std::mutex> g(mutex_);
  const HypervisorInfo* e = FindNoLock([&](const HypervisorInfo& e) { return e.index == index; });
  return e ? e->identifier : HypervisorIdentifier();
}

HypervisorIdentifier HypervisorsInfo::FindByClient(const Client& client) const {
  std::lock_guard<std::mutex> g(mutex_);
  const HypervisorInfo* e = FindNoLock([&](const HypervisorInfo& e) { return e.client == client; });
  return e ? e->identifier : HypervisorIdentifier();
}

const HypervisorInfo& HypervisorsInfo::FindByInstanceId(const std::string& vmInstanceId) const {
  std::lock_guard<std::mutex> g(mutex_);
  const HypervisorInfo* e = FindNoLock([&](const HypervisorInfo& e) { return e.vmInstanceId == vmInstanceId; });
  return e ? *e : Empty();
}

int HypervisorsInfo::FindIndex(const std::string& hostname, unsigned port) const {
  std::lock_guard<std::mutex> g(mutex_);
  const HypervisorInfo* e = FindNoLock([&](const HypervisorInfo& e) {
    return e.identifier.GetPort() == port && e.identifier.GetHostname() == hostname;
  });
  // 0 cannot mean "not found" because it is the index of this hypervisor, hence -1.
  return e ? e->index : -1;
}

int HypervisorsInfo::Size(const std::string& group) const {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [&](const HypervisorInfo& e) {
    return e.client->IsValid() && (group.empty() || e.group == group);
  }));
}

// ---- Sending ----

void HypervisorsInfo::SendText(Engine& engine, JSON::JOStream& message) {
  // Takes no lock itself: SendTextToGroup locks, and locking the same mutex twice on one thread
  // would hang or worse. The empty group stands for all peers.
  SendTextToGroup(engine, message, std::string());
}

bool HypervisorsInfo::SendTextToGroup(Engine& engine, JSON::JOStream& message, const std::string& group) {
  std::lock_guard<std::mutex> g(mutex_);
  bool sent = false;
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    const HypervisorInfo& entry = entries_[i];
    if (!entry.client->IsValid() || (!group.empty() && entry.group != group)) continue;
    // The id differs per recipient, so it is written and the message serialised again for each
    // one. The caller's message is modified by this.
    message.Add("distantId", entry.index);
    engine.SendText(entry.client, message.ToMessage(), SendOptions());
    sent = true;
  }
  return sent;
}

void HypervisorsInfo::SendText(Multiplexer& multiplexer, Engine& engine, JSON::JOStream& message) {
  std::lock_guard<std::mutex> g(mutex_);
  for (std::size_t i = 1; i < entries_.size(); ++i) HypervisorInfo::SendText(entries_[i], multiplexer, engine, message);
}

// ---- Serialisation ----

void HypervisorsInfo::FillLinks(std::vector<JSON::JOStream>& list) const {
  std::lock_guard<std::mutex> g(mutex_);
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    const HypervisorInfo& entry = entries_[i];
    if (!entry.client->IsValid()) continue;
    JSON::JOStream link;
    entry.identifier.Serialize(link);
    link.Add("group", entry.group.c_str());
    link.Add("id", entry.index);
    // Written only when true, so a reader has to take a missing key as false. The links are
    // appended to what list already holds.
    if (entry.simulController) link.Add("simulController", true);
    list.push_back(link);
  }
}

void HypervisorsInfo::SerializeLoadInfo(JSON::JOStream& message) const {
  std::lock_guard<std::mutex> g(mutex_);
  if (entries_.empty()) return;
  entries_.front().load.Serialize(message);
  message.Add("probes", JSON::JOStream(entries_.front().probes));
}

void HypervisorsInfo::SerializeMonitoringUsers(JSON::JOStream& message) const {
  std::lock_guard<std::mutex> g(mutex_);
  // The key is written even for an empty table, as an empty list, whereas SerializeLoadInfo then
  // writes nothing at all.
  message.Add("monitoringUsers", entries_.empty() ? std::vector<std::string>() : entries_.front().monitoringUsers);
}

void HypervisorsInfo::SerializeComputeLoadWithGroup(JSON::JOStream& message, int minimumCount,
                                                    bool byIdentifier) const {
  std::lock_guard<std::mutex> g(mutex_);
  const std::string own = entries_.empty() ? std::string() : entries_.front().group;
  bool enough = minimumCount == 0;
  if (!enough) {
    const auto alive = std::count_if(entries_.begin(), entries_.end(),
                                     [&](const HypervisorInfo& e) { return e.responding && e.group == own; });
    // Strictly greater, so that one member can leave and the minimum still remains. With
    // minimumCount 2, three responding members of the group are enough and two are not. Frozen
    // members count here although the loop below leaves them out of the report.
    enough = alive > minimumCount;
  }
  std::vector<double> cpuLoad, ramPercent, hypervisorLoad, nodesLoad;
  std::map<std::string, std::vector<double>> perPool;
  std::vector<JSON::JOStream> instances;
  std::vector<std::string> probes;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const HypervisorInfo& e = entries_[i];
    // The lists filled below run in parallel: position k in cpuLoad, ramPercent, vmInstanceId and
    // probes describes the same member. Skipping must therefore happen here, before the first
    // push.
    if (e.load.freeze || !e.responding || e.group != own) continue;
    cpuLoad.push_back(e.load.cpuLoad);
    ramPercent.push_back(e.load.GetRamPercent(0));
    hypervisorLoad.push_back(e.load.hypervisorLoad);
    nodesLoad.push_back(e.load.nodesLoad);
    // A member without a given pool adds nothing to it, so the per-pool lists can be shorter than
    // the others and their positions do not identify members. The map yields the pools sorted by
    // name.
    for (const auto& [pool, load] : e.load.nodesLoadPerPool) perPool[pool].push_back(load);
    bool canScaleIn = false;
    // A member that has nodes can never be scaled in. With no minimum, being idle suffices; with a
    // minimum, enough must hold too. Unless byIdentifier is set, this hypervisor (position 0) and
    // instance number 0 are kept as well.
    if (minimumCount == 0)
      canScaleIn = !e.load.hasNodes;
    else if (byIdentifier)
      canScaleIn = enough && !e.load.hasNodes;
    else
      canScaleIn = enough && e.vmInstanceNumber != 0 && i != 0 && !e.load.hasNodes;
    JSON::JOStream instance;
    instance.Add("name", e.vmInstanceId.c_str());
    instance.Add("canScalein", canScaleIn);
    instances.push_back(instance);
    probes.push_back(JSON::JOStream(e.probes).ToString());
  }
  std::vector<JSON::JOStream> pools;
  for (const auto& [pool, loads] : perPool) {
    JSON::JOStream entry;
    entry.Add("pool", pool.c_str());
    entry.Add("nodesLoad", loads);
    pools.push_back(entry);
  }
  message.Add("cacheUpdateTime", localTimeNow().c_str());
  message.Add("cpuLoad", cpuLoad);
  message.Add("ramPercent", ramPercent);
  message.Add("hypervisorLoad", hypervisorLoad);
  message.Add("nodesLoad", nodesLoad);
  message.Add("nodesLoadPerPool", pools);
  message.Add("vmInstanceId", instances);
  message.Add("probes", probes);
}

// ---- Monitoring users ----

void HypervisorsInfo::AddMonitoringUsers(const JSON::JIStream& message) {
  // Parsed before the lock is taken, to hold it for less time. Duplicates are not filtered: adding
  // the same user twice stores it twice, and RemoveMonitoringUsers then drops both copies.
  const std::vector<std::string> added = users(message);
  std::lock_guard<std::mutex> g(mutex_);
  if (entries_.empty()) return;
  std::vector<std::string>& list = entries_.front().monitoringUsers;
  list.insert(list.end(), added.begin(), added.end());
}

void HypervisorsInfo::RemoveMonitoringUsers(const JSON::JIStream& message) {
  const std::vector<std::string> removed = users(message);
  std::lock_guard<std::mutex> g(mutex_);
  if (entries_.empty()) return;
  std::vector<std::string>& list = entries_.front().monitoringUsers;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const std::string& u) {
                              // Compares the text exactly, without wildcards. Removing "ad*"
                              // deletes the pattern "ad*" but leaves an entry "admin" in place.
                              return std::find(removed.begin(), removed.end(), u) != removed.end();
                            }),
             list.end());
}

void HypervisorsInfo::SetMonitoringUsers(const std::vector<std::string>& list) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!entries_.empty()) entries_.front().monitoringUsers = list;
}

bool HypervisorsInfo::IsAuthorizedForMonitoring(const std::string& user) const {
  std::lock_guard<std::mutex> g(mutex_);
  // Patterns that peers sent through UpdateInfo count as much as the local ones. With no patterns
  // in the table, nobody is authorised.
  for (const HypervisorInfo& entry : entries_)
    for (const std::string& pattern : entry.monitoringUsers)
      if (match(pattern.c_str(), user.c_str())) return true;
  return false;
}

// ---- Liveness ----

void HypervisorsInfo::CheckHypervisors(Engine& engine, double now, HypervisorInterpreter& interpreter) {
  std::lock_guard<std::mutex> g(mutex_);
  for (HypervisorInfo& entry : entries_) {
    if (entry.index == 0 || !entry.client->IsValid()) continue;
    entry.client->Ping();
    const double lastPong = entry.client->LastPong();
    // No pong yet: a new link is not held against its peer.
    const double elapsed = lastPong > 0.0 ? now - lastPong : 0.0;
    // The limit itself already counts as silent. With now = 1000, a last pong at 911 gives 89
    // seconds and the link is responsive; one at 910 gives 90 and it is not.
    const bool responsive = elapsed < kNotRespondingAfter;
    // Published only when the state flips, so a peer that stays silent is reported once and not on
    // each check.
    if (responsive != entry.responding) {
      const std::string who = "Hypervisor " + entry.identifier.Stringify();
      interpreter.PublishError(responsive ? who + " is responsive again"
                                          : who + " is not responding since " +
                                                std::to_string(static_cast<long long>(elapsed)) + " seconds");
    }
    // Repeated on each check while the peer is silent, not just on the change, so handlers
    // registered in between are dropped too.
    if (!responsive) engine.RemoveResults(entry.client);
    entry.responding = responsive;
  }
}

// ---- Grid ----

void HypervisorsInfo::ClearGrid() {
  std::lock_guard<std::mutex> g(mutex_);
  grid_.Clear();
}

void HypervisorsInfo::AddToGrid(const HypervisorIdentifier& identifier) {
  std::lock_guard<std::mutex> g(mutex_);
  grid_.Add(identifier);
}

void HypervisorsInfo::AddToGrid(const std::vector<JSON::JIStream>& list, bool linked) {
  std::lock_guard<std::mutex> g(mutex_);
  grid_.Add(list, linked);
}

void HypervisorsInfo::SetStatus(const HypervisorIdentifier& identifier, int status) {
  std::lock_guard<std::mutex> g(mutex_);
  grid_.SetStatus(identifier, status);
}

void HypervisorsInfo::SetExpBackoff(double seconds) {
  std::lock_guard<std::mutex> g(mutex_);
  grid_.SetExpBackoff(seconds);
}

void HypervisorsInfo::SetMaxRepairCount(int count) {
  std::lock_guard<std::mutex> g(mutex_);
  grid_.SetMaxRepairCount(count);
}

void HypervisorsInfo::RemoveFromGrid(const HypervisorIdentifier& identifier) {
  std::lock_guard<std::mutex> g(mutex_);
  // The stop mark set here is read by Remove, SerializeKnownLinks and the choice of the
  // disconnection text, so it has to come before the entry is erased.
  if (FindNoLock([&](const HypervisorInfo& e) { return e.identifier == identifier; })) grid_.SetStopped(identifier);
}

std::vector<HypervisorIdentifier> HypervisorsInfo::ClearLinks() { return grid_.ClearLinks(); }

void HypervisorsInfo::SerializeKnownLinks(JSON::JOStream& message) const {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<JSON::JOStream> known, stopped;
  for (const HypervisorInfo& entry : entries_) {
    if (grid_.IsStopped(entry.identifier)) continue;
    JSON::JOStream link;
    entry.identifier.Serialize(link);
    known.push_back(link);
  }
  grid_.SerializeStopped(stopped);
  message.Add("knownLinks", known);
  message.Add("stoppedLinks", stopped);
}

void HypervisorsInfo::UnserializeKnownLinks(const JSON::JIStream& message) {
  std::lock_guard<std::mutex> g(mutex_);
  grid_.Add(message.ReadObjects("knownLinks"));
  grid_.AddStopped(message.ReadObjects("stoppedLinks"));
}

std::vector<HypervisorIdentifier> HypervisorsInfo::CheckAndRepairLinks() {
  std::lock_guard<std::mutex> g(mutex_);
  // The call stamps the due elements as repaired, so it counts as an attempt even for those
  // filtered out below or when the table is empty.
  const std::vector<HypervisorIdentifier> due = grid_.GetLinksToRepair();
  std::vector<HypervisorIdentifier> missing;
  if (entries_.empty()) return missing;
  const HypervisorIdentifier own = entries_.front().identifier;
  for (const HypervisorIdentifier& identifier : due) {
    // The grid can hold this hypervisor too, because a peer's knownLinks list the peer's own
    // links; it must not try to connect to itself.
    if (identifier == own) continue;
    // An entry whose client is no longer valid does not count as linked, so its identifier is
    // still returned for repair.
    const bool linked = FindNoLock([&](const HypervisorInfo& e) {
                          return e.identifier == identifier && e.client->IsValid();
                        }) != nullptr;
    if (linked) continue;
    Log::HypervisorLinkRepairRequest(own, identifier);
    missing.push_back(identifier);
  }
  return missing;
}

// ---- Rolling upgrade ----

std::vector<std::string> HypervisorsInfo::GetVMsForRollingUpgrade(const std::string& group,
                                                                  const std::string& version,
                                                                  std::vector<int>& ports, bool withPorts) {
  std::vector<std::string> result;
  if (group.empty()) return result;
  std::lock_guard<std::mutex> g(mutex_);
  for (const HypervisorInfo& entry : entries_) {
    if (!entry.client->IsValid() || entry.group != group || entry.load.podDefVersion == version) continue;
    result.push_back(entry.vmInstanceId);
    // Pushed in the same pass as the instance id, so that both lists pair up by position. As ports
    // is appended to, it must arrive empty: other lengths would lead to other draws and break the
    // pairing in the shuffle below.
    if (withPorts) ports.push_back(static_cast<int>(entry.identifier.GetPort()));
  }
  if (withPorts) {
    // One permutation for both lists: two generators in the same state.
    Random first;
    Random second = first;
    shuffleWith(result, first);
    shuffleWith(ports, second);
  } else {
    shuffleWith(result, random_);
  }
  return result;
}

// ---- Choosing a hypervisor ----

int HypervisorsInfo::ChooseHypervisor(const AutoScalingStrategy& strategy, const HypervisorCategory& category,
                                      const IsExcluded& isExcluded, const EstimatedMemory& estimate,
                                      OverloadStatus& status) {
  // Filters the entries, lets the strategy compare the rest in table order, and returns the
  // winner's index field. The isExcluded callback runs under this lock. status is written only in
  // some branches, so the caller must give it a meaningful value beforehand.
  std::lock_guard<std::mutex> g(mutex_);
  const CriterionStrategy kind = strategy.GetStrategy();
  const bool v2 = strategy.IsV2Strategy();
  const double maxRam = static_cast<double>(strategy.GetMaxRAMPercent());
  // Capped because the unsigned 32-bit estimate can exceed int: 3,000,000,000 becomes
  // 2,147,483,647 instead of a negative number.
  const int extraGpu = estimate.gpuMemory > static_cast<std::uint32_t>(std::numeric_limits<int>::max())
                           ? std::numeric_limits<int>::max()
                           : static_cast<int>(estimate.gpuMemory);
  // Starting at Max() makes it the worst rank still accepted, through the equality branch below.
  int best = category.Max();
  std::vector<int> candidates;
  int result = -1;
  int fewest = std::numeric_limits<int>::max();
  double highest = -1.0, lowest = 100.0;

  for (const HypervisorInfo& entry : entries_) {
    if (!entry.client->IsValid() || !entry.responding || entry.simulController) continue;
    if (isExcluded && isExcluded(entry.identifier)) continue;
    const bool self = entry.index == 0;
    // A hypervisor whose memory is unknown reads as full, and never wins a
    // memory-based choice over one with real figures.
    const bool known = entry.load.HasMemoryFigures();
    const double ram = known ? entry.load.GetRamPercent(estimate.memory) : 100.0;
    const int nodes = entry.nbNodes;
    // The first entry to pass the filters is the fallback. It is returned when no later step
    // prefers another one, for example when all are above the memory limit.
    if (result == -1) result = entry.index;

    if (v2) {
      const double gpu = extraGpu < 1 ? 0.0 : entry.GetGpuPercent(extraGpu);
      const double cpu = entry.load.cpuLoad;
      const bool hasNodes = nodes != 0;
      if (self) status = category.CheckOverloadStatus(cpu, ram, gpu, hasNodes);
      // Unknown memory ranks one beyond Max(), so such an entry never becomes a candidate. If no
      // entry does, the fallback is returned.
      const int rank = known ? category.Order(cpu, ram, gpu, hasNodes) : category.Max() + 1;
      // A better rank restarts the list and an equal one extends it. Ranks 3, 2, 2 for indexes 0,
      // 1, 2 give [0], then [1], then [1, 2].
      if (rank < best) {
        best = rank;
        candidates.assign(1, entry.index);
      } else if (rank == best) {
        candidates.push_back(entry.index);
      }
    } else if (kind == CriterionStrategy::linearDistribution) {
      // Strictly fewer, so a tie stays with the earlier entry. Node counts 3, 1, 1 select the
      // second entry.
      if (nodes < fewest) {
        fewest = nodes;
        result = entry.index;
      } else if (self) {
        status = {OverloadStatus::kNodes, static_cast<double>(nodes), static_cast<double>(fewest)};
      }
    } else if (kind == CriterionStrategy::linearDistributionByMemory) {
      if (!known) {
        // kept only when nothing with figures comes
      } else if (ram < lowest) {
        result = entry.index;
        fewest = nodes;
        lowest = ram;
      } else if (ram == lowest && nodes < fewest) {
        result = entry.index;
        fewest = nodes;
      }
      if (self && result != 0) {
        if (ram >= lowest)
          status = {OverloadStatus::kRam, ram, lowest};
        else if (nodes >= fewest)
          status = {OverloadStatus::kNodes, static_cast<double>(nodes), static_cast<double>(fewest)};
      }
    } else if (kind == CriterionStrategy::maximizeDistribution) {
      // Picks the fullest entry still below maxRam, to pack nodes together. Entries at or above
      // the limit are passed over.
      if (known && highest < ram && ram < maxRam) {
        result = entry.index;
        // An entry without nodes can be chosen but does not raise the bar, so a later one with
        // nodes can still replace it. With maxRam 80 and entries at 30% (2 nodes), 50% (none) and
        // 40% (1 node), the bar goes 30, 30, 40 and the third wins.
        if (nodes != 0) highest = ram;
      } else if (self) {
        status = ram > highest ? OverloadStatus{OverloadStatus::kRam, ram, maxRam}
                               : OverloadStatus{OverloadStatus::kRam, highest, ram};
      }
    }
  }

  if (v2 && !candidates.empty()) {
    // Candidates stand in table order, so if this hypervisor shares the best rank it is at the
    // front and is kept without a draw, which saves forwarding the request.
    result = candidates.front();
    // This hypervisor wins among the best ranks; otherwise one of the best
    // linked ones is drawn.
    if (result != 0 && candidates.size() >= 2) {
      shuffleWith(candidates, random_);
      result = candidates.front();
    }
  }
  return result;
}

}  // namespace QZ
