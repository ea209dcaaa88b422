// The transport of one connection, as the engine sees every transport.
#pragma once

#include <string>

namespace QZ {

class Client;
class Engine;
class NodeInterpreter;
class Output;

class BatchSender;

class IPC {
 public:
  virtual ~IPC() = default;
  // Writes (as much as it can of) one output; true when the output is
  // finished with (written, or dropped because the connection is gone),
  // false when it must be retried in a later I/O step.
  virtual bool Send(Output& output) = 0;
  // The same from a pushing thread writing at once (Outputs::Push): a
  // transport whose connection is busy on another thread may answer false
  // without writing rather than make the pusher wait for it.
  virtual bool SendAtOnce(Output& output) { return Send(output); }
  virtual void Close() {}
  virtual bool IsLocal() const { return false; }
  // The user id of the process at the other end, when this host can tell
  // (a local peer); -1 when unknown.  Any thread.
  virtual int GetPeerUid() const { return -1; }
  // Whether both ends map the same memory (in-process, shared-memory rings):
  // only then may a message name a shared block instead of carrying bytes.
  virtual bool SharesMemory() const { return false; }
  virtual bool IsWebSocket() const { return false; }
  // The peer proved itself to the owner (a grid key, say): its messages
  // are no longer held to the bound of peers that proved nothing
  // (InflightBound).  Any thread.
  virtual void LiftInflightBound() {}
  // Reads what arrived and hands whole messages to the engine; true when the
  // connection is lost.  Runs on the engine's I/O thread.
  virtual bool Listen(Engine& engine, const Client& client, NodeInterpreter& interpreter, double now);
  // Whether the peer has delivered a whole message yet (a listener closes
  // connections that stay silent too long).  Any thread.
  virtual bool HasSpoken() const { return true; }
  virtual void SetIP(const std::string& address);
  virtual std::string GetIP() const { return std::string(); }
  virtual int GetSocketHandle() const { return -1; }
  // The idle wait of the I/O loop: the descriptor that becomes readable when
  // input arrives (-1: none; the loop then polls this transport once per step).
  virtual int GetWaitHandle() const { return GetSocketHandle(); }
  // The I/O loop's readiness poll: a descriptor such that, while it is not
  // readable, Listen would find nothing to do; -1 when Listen must run in
  // every step (no descriptor, or work held in this process: bytes a TLS
  // library already took, pings or control frames to write, a closed
  // connection to report).  I/O thread.
  virtual int GetReadHandle() const { return -1; }
  // Before the I/O loop sleeps: asks the peer to make GetWaitHandle readable
  // on its next write; false when input is already waiting (no sleep then).
  virtual bool ArmWakeup() { return true; }
  // After the wait, whether or not ArmWakeup was called.
  virtual void DisarmWakeup() {}
  virtual void Register(int handle);
  virtual void Ping() {}
  virtual double LastPong() const { return 0.0; }
  // The transport as a writer of batches (Outputs), or null: asked for
  // every queued output, so a virtual call rather than a dynamic_cast.
  virtual BatchSender* GetBatchSender() { return nullptr; }
  // A transport that writes its outputs on another client's connection (a
  // node known through a linked hypervisor): that client.  Its outputs
  // and that client's own leave in the order they were queued.  Null for a
  // connection of its own.
  virtual const Client* GetRelay() const { return nullptr; }
};

}  // namespace QZ
