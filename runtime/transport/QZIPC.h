// The transport of one connection, as the engine sees every transport.
#pragma once

#include <string>

namespace QZ {

class Client;
class Engine;
class NodeInterpreter;
class Output;

class IPC {
 public:
  virtual ~IPC() = default;
  // Writes (as much as it can of) one output; true when the output is
  // finished with (written, or dropped because the connection is gone),
  // false when it must be retried in a later I/O step.
  virtual bool Send(Output& output) = 0;
  virtual void Close() {}
  virtual bool IsLocal() const { return false; }
  virtual bool IsWebSocket() const { return false; }
  // Reads what arrived and hands whole messages to the engine; true when the
  // connection is lost.  Runs on the engine's I/O thread.
  virtual bool Listen(Engine& engine, const Client& client, NodeInterpreter& interpreter, double now);
  virtual void SetIP(const std::string& address);
  virtual std::string GetIP() const { return std::string(); }
  virtual int GetSocketHandle() const { return -1; }
  virtual void Register(int handle);
  virtual void Ping() {}
  virtual double LastPong() const { return 0.0; }
};

}  // namespace QZ
