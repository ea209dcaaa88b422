// First look at every input of an engine, on the pushing thread: the few messages that take effect at once.
#pragma once

#include <cstdint>
#include <utility>

namespace JSON {
class JIStream;
}

namespace QZ {

class Binary;
class Client;
class Engine;
class NodeInterpreter;
struct Extensions;

// Each function returns {header, keep}: kept inputs are queued for the
// compute thread with the returned header; the others are consumed.  Runs on
// the thread that pushes the input and touches only thread-safe members of
// the engine.
class IOInterpreter {
 public:
  using Result = std::pair<std::uint64_t, bool>;

  static Result OnInputImmediate(const Client& client, std::uint64_t header, const Binary& body,
                                 const Extensions* extensions, Engine& engine, NodeInterpreter* interpreter);
  static Result OnInternalImmediate(const Client& client, std::uint64_t header, const Binary& body, Engine& engine,
                                    NodeInterpreter* interpreter);
  static Result OnResultsInterruptImmediate(const Client& client, std::uint64_t header, Engine& engine);
  static Result OnHypervisorStopImmediate(const Binary& body, Engine& engine, NodeInterpreter* interpreter);
  static Result OnHypervisorStopFromNodeImmediate(Engine& engine);
  static Result OnIdRequestImmediate(const Client& client, const JSON::JIStream& message, Engine& engine);
  static Result OnSetPoolImmediate(const Client& client, const JSON::JIStream& message, Engine& engine);
  static Result OnDelayedCheckIdRequestImmediate(const JSON::JIStream& message, Engine& engine);
  static Result OnDelayedCheckReplyIdImmediate(const JSON::JIStream& message, Engine& engine,
                                               NodeInterpreter* interpreter);
};

}  // namespace QZ
