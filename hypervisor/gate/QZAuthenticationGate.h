// The hypervisor's authentication gate: while authentication is on, a peer
// that has not proved a CAS identity reaches nothing of the hypervisor but
// its own registration, its monitoring request and its ticket; its other
// messages wait until its ticket is validated, or end its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "runtime/channels/QZClient.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class Channel;
class ConnectionInfos;
class HypervisorInterpreter;
class InflightBound;
class StringView;

// Compute thread "Hypervisor", except where said.
class AuthenticationGate {
 public:
  // A client holds at most this many messages while it authenticates.
  static constexpr std::size_t kMaxHeld = 1000;
  // Bytes held for one client, and for all of them: a client whose message
  // would pass either is rejected and closed.
  static constexpr std::size_t kMaxHeldBytes = std::size_t(4) << 20;
  static constexpr std::size_t kMaxHeldBytesInAll = std::size_t(64) << 20;
  // Tickets being validated at once, for all clients (one per client).
  static constexpr std::size_t kMaxValidations = 32;
  // How long a refused peer that is not a WebSocket client keeps its
  // connection, so that the answer saying why reaches it before the close.
  static constexpr double kRefusedCloseSeconds = 1.0;

  // The bound on the messages still being received from peers that must
  // prove a user (mustProveUser, asked on the I/O thread): as large as
  // what the gate holds for them, per peer and in all, and counted apart
  // from it, the held bytes being the compute thread's.
  static std::shared_ptr<InflightBound> MakeInflightBound();

  explicit AuthenticationGate(HypervisorInterpreter& hypervisor);
  // Waits for the validations under way (each bounded by the time-out).
  ~AuthenticationGate();
  AuthenticationGate(const AuthenticationGate&) = delete;
  AuthenticationGate& operator=(const AuthenticationGate&) = delete;

  // Whether client must still prove its identity: authentication is on and
  // it is a WebSocket client, or a peer of another host (or of this host
  // running as another user) that is no linked hypervisor, not yet granted.
  bool MustPass(const Client& client) const;
  // The engine's check before dispatching: true when the gate took the
  // message (registered, answered, held, refused or rejected).
  bool CheckpointStop(const Client& client, const Binary& body, Channel& channel);
  // Ends one authentication: infos (taken; null when the ticket did not
  // validate) grants the client, cancels its timers and replays the
  // messages it held, in order.  Without infos the failure is published
  // with rc, the ticket masked, and the caller decides the client's fate.
  // True when granted; false (infos deleted) for a client that is gone or
  // already rejected.
  bool AuthenticationAnswer(ConnectionInfos* infos, const Client& client, const std::string& tollbayURL,
                            const std::string& serviceURL, const std::string& serviceTicket, int rc);
  // Adds "credentials" for client to out when authentication is on (waiting:
  // the client still has to send its ticket).  When the identity-service URL
  // is asked first (RetrieveServicesURLAsync(waiting)), the credentials only
  // say to wait and the rest comes with the registry's answer; a request
  // that cannot be sent is published.  Always true.
  bool StreamCredentialsIfThereAre(JSON::JOStream& out, const Client& client, bool waiting, const std::string& pool,
                                   const JSON::JIStream& message);
  // Whether the identity-service URL of a client's tenant is asked from the
  // service registry, answered later: flag, registry mode and the
  // authentication client node present.
  bool RetrieveServicesURLAsync(bool flag) const;

  // The service URL tickets are validated against: this hypervisor's own
  // (its WebSocket URL as its clients reach it), never one a peer names.
  std::string OwnServiceURL() const;
  // ticket with every character replaced by an asterisk.
  static std::string Masked(const std::string& ticket);

  // The gate's local messages: timers, answers of the authentication
  // sub-process and of the in-process validation.
  void OnAuthTimeout(const JSON::JIStream& message);
  void OnAuthenticationAnswer(const JSON::JIStream& message);
  void OnValidated(const JSON::JIStream& message);
  void OnRejectByTimeout(const JSON::JIStream& message);
  void OnRegistryTimeout(const JSON::JIStream& message);
  void OnRegistryAnswer(const JSON::JIStream& message);
  // "closeRefused": the connection of a peer refused by RefuseUnproven goes.
  void OnRefusedClose(const JSON::JIStream& message);
  // "roadTimeout": the peers that took the grid's road and still proved
  // nothing once a handshake's time is up are closed.
  void OnRoadTimeout(const JSON::JIStream& message);

  // What a peer that proved nothing may send of each key of the grid's
  // road on one connection: what one handshake needs, on either end, and
  // the few questions of another host's link command.  Past it the peer
  // is closed and the closure published.
  struct RoadAllowance {
    std::string_view key;
    int count;
  };
  static const RoadAllowance kRoadAllowances[];

  // The messages held for client (for tests and the monitor).
  std::size_t HeldCount(const Client& client) const;
  // Bytes held for all clients.
  std::size_t HeldBytes() const { return heldBytes_; }
  // Validations under way (a worker thread each, or a request to the
  // authentication sub-process).
  std::size_t ValidationsInFlight() const;
  // A client that left: what it held goes, and its validation is no longer
  // awaited.
  void Forget(const Client& client);

 private:
  struct Held {
    std::uint64_t header;
    Binary body;
  };
  // The result of an in-process validation, made on a worker thread.
  struct Validation {
    std::unique_ptr<ConnectionInfos> infos;
    int rc = 0;
    bool done = false;
  };

  // The client named by the message's "hypervisorId" and "id" (an invalid
  // handle when no such client is connected).
  Client FindClient(const JSON::JIStream& message) const;
  void ProxyValidate(const Client& client, const JSON::JIStream& message, Channel& channel, const std::string& suffix);
  // Validates on a worker thread; its answer comes back as "authValidated".
  void ValidateApart(const Client& client, const std::string& tollbayURL, const std::string& serviceURL,
                     const std::string& ticket, double timeout);
  void Hold(const Client& client, const JSON::JIStream& message, const Binary& body, Channel& channel,
            const std::string& suffix);
  // Answers a peer that is not a WebSocket client and proved no user that
  // its message (key; shown in the monitor) is refused and why, and closes
  // its connection kRefusedCloseSeconds later; meanwhile its messages are
  // dropped.
  void RefuseUnproven(const Client& client, const StringView& key, const std::string& shown, Channel& channel,
                      const std::string& suffix);
  // Removes and rejects the client, its timers and held messages gone.
  void RemoveAndReject(const Client& client);
  void RejectMessage(const Client& client, const std::string& shown, const std::string& suffix);
  void DropHeld(const Client& client);
  // Hands client's held messages back to the engine, in order, each with
  // its own header, as if they had just arrived.
  void ReplayHeld(const Client& client);
  // Counts a message of the grid's road (key) from a peer that must pass
  // the gate; starts its time at the first.  False when the peer went past
  // its allowance and was closed.
  bool CountRoad(const Client& client, std::string_view key, const std::string& suffix);
  // The one "roadTimeout" for the earliest peer of road_ to go, unless it
  // is due already.
  void ArmRoadTimeout();
  static constexpr double kRoadTimeoutStep = 0.05;

  struct HeldList {
    std::vector<Held> messages;
    std::size_t bytes = 0;
  };

  HypervisorInterpreter& h_;
  std::map<Client, HeldList> held_;
  std::size_t heldBytes_ = 0;  // the bytes of every list of held_
  // Clients whose ticket is being validated, by connection serial.
  std::map<std::uint64_t, Client> validating_;
  // Refused peers whose connection closes soon, by connection serial (at
  // most one entry per connection).
  std::map<std::uint64_t, Client> closing_;
  // Peers that proved nothing and took the grid's road, by connection
  // serial: the messages of each key counted so far.
  struct RoadUse {
    Client client;
    double since = 0.0;  // its first message of the road
    std::map<std::string, int, std::less<>> counts;
  };
  std::map<std::uint64_t, RoadUse> road_;
  bool roadTimeoutArmed_ = false;
  // Worker threads of in-process validations and their results, by the
  // serial of the validation; under mutex_ (workers write, the compute
  // thread reads and erases).
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Validation> validations_;
  // By validation serial; each is joined once its answer is handled.
  std::map<std::uint64_t, std::thread> workers_;  // compute thread
  std::uint64_t nextValidation_ = 0;  // compute thread
};

}  // namespace QZ
