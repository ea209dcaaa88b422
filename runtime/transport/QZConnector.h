// Listening endpoints of an engine's owner and the set of them the I/O loop polls.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ids/QZUrl.h"

namespace JSON {
class JOStream;
}

namespace QZ {

class Clients;
class Readiness;

// One listening endpoint.
class ClientConnector {
 public:
  virtual ~ClientConnector() = default;
  // Accepts every pending connection and adds it to clients (I/O thread).
  virtual void Accept(Clients& clients, double now) = 0;
  // Housekeeping of the connections it accepted, once per I/O step whether
  // or not a connection waits (I/O thread).
  virtual void Sweep(double /*now*/) {}
  // Descriptor that becomes readable when a connection waits; -1 when the
  // endpoint has none (it is then polled once per I/O step).
  virtual int GetSocketHandle() const { return -1; }
  // A descriptor that is readable whenever Accept has a connection to take;
  // -1 when Accept must run in every I/O step.
  virtual int GetAcceptHandle() const { return -1; }
  // Around the I/O loop's idle wait, as IPC::ArmWakeup and DisarmWakeup:
  // false when a connection already waits.
  virtual bool ArmWakeup() { return true; }
  virtual void DisarmWakeup() {}
};

// The owner's connectors, in the order added; not owned.  Connectors may be
// added from any thread while the I/O loop accepts.
class ConnectorComposite {
 public:
  void Add(ClientConnector& connector);
  // With readiness (polled after AddAcceptHandles), skips the connectors
  // it shows have nothing pending.
  void Accept(Clients& clients, double now, const Readiness* readiness = nullptr);
  // Adds the connectors that have an accept handle; returns how many.
  std::size_t AddAcceptHandles(Readiness& readiness);
  // Around the I/O loop's idle wait (see ClientConnector): collects the
  // descriptors to poll; false when a connection already waits.
  bool ArmWakeups(std::vector<int>& out);
  void DisarmWakeups();

 private:
  std::mutex mutex_;
  std::vector<ClientConnector*> connectors_;  // under mutex_
};

// Published description of one listening endpoint.
class ConnectorInfos {
 public:
  virtual ~ConnectorInfos() = default;
  virtual void Serialize(JSON::JOStream& out) const = 0;
  virtual Url GetUrl() const = 0;
};

class CtxConnectorInfos : public ConnectorInfos {
 public:
  explicit CtxConnectorInfos(std::uint64_t number) : number(number) {}
  void Serialize(JSON::JOStream& out) const override;
  Url GetUrl() const override;
  std::uint64_t number;
};

class ShmConnectorInfos : public ConnectorInfos {
 public:
  explicit ShmConnectorInfos(std::uint32_t seed) : seed(seed) {}
  void Serialize(JSON::JOStream& out) const override;
  Url GetUrl() const override;
  std::uint32_t seed;
};

class SocketConnectorInfos : public ConnectorInfos {
 public:
  SocketConnectorInfos(std::int32_t port, bool ssl) : port(port), ssl(ssl) {}
  void Serialize(JSON::JOStream& out) const override;
  Url GetUrl() const override;
  std::int32_t port;
  bool ssl;
};

class WebConnectorInfos : public ConnectorInfos {
 public:
  WebConnectorInfos(std::int32_t port, bool ssl, std::string url, bool noSelfConnect)
      : port(port), ssl(ssl), url(std::move(url)), noSelfConnect(noSelfConnect) {}
  void Serialize(JSON::JOStream& out) const override;
  Url GetUrl() const override;
  std::int32_t port;
  bool ssl;
  std::string url;
  bool noSelfConnect;
};

}  // namespace QZ
