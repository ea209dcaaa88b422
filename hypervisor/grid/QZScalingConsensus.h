// Scale-outs that the whole grid must agree to (a node with a given
// identifier exists once in the grid; tenant limits count every
// hypervisor's nodes): every linked hypervisor is asked ("scale?") and the
// node starts only when all agree.  Simultaneous questions are ordered by
// a Lamport clock, the lower hypervisor identifier winning a tie; a
// hypervisor inside its own scaling section defers its answers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json/QZJOStream.h"
#include "runtime/channels/QZChannel.h"

namespace JSON {
class JIStream;
}

namespace QZ {

class Client;
class GraphNode;
class HypervisorInterpreter;
class TraceContext;

// Owned by the hypervisor's interpreter; compute thread only.
class ScalingConsensus {
 public:
  enum State { kIdle = 0, kAsking = 1, kScaling = 2 };

  explicit ScalingConsensus(HypervisorInterpreter& interpreter) : h_(interpreter) {}

  // Asks every linked hypervisor for the request's scale-out; a request
  // that comes while a question is open is tried again 0.5 s later.
  void AskScalingConsensus(const std::string& identifier, const std::string& pool, const JSON::JIStream& request,
                           GraphNode& requester, const TraceContext& trace);
  // "scale?" of a linked hypervisor (from): answered now, or deferred
  // until this hypervisor leaves its scaling section.
  void OnScaleQuestion(const Client& from, const JSON::JIStream& question, Channel& channel);
  // The answers are in: ok when every one granted.
  void Decide(const JSON::JOStream& request, const TraceContext& trace, bool ok, int nbByTenant,
              int nbByTenantByUser);

  void WantScaling() { state_ = kAsking; }
  void EnterScaling() { state_ = kScaling; }
  // Back to idle; every deferred question is answered.
  void ExitScaling();
  bool IsScaling() const { return state_ != kIdle; }
  int GetState() const { return state_; }
  // Whether a question of sender carrying time may be granted now.
  bool OkForScaling(const Client& sender, std::uint64_t time) const;
  void UpdateLocalTimeOnReceive(std::uint64_t time) { clock_ = (time > clock_ ? time : clock_) + 1; }
  std::uint64_t GetClock() const { return clock_; }

 private:
  // The answer to a question: refused when a local vertex of its pool
  // already carries its name, else granted with the tenant counts.
  JSON::JOStream Answer(const JSON::JIStream& question);

  HypervisorInterpreter& h_;
  int state_ = kIdle;
  std::uint64_t clock_ = 0;
  std::int64_t requestTime_ = -1;  // the clock of this hypervisor's open question
  std::vector<std::pair<JSON::JOStream, Channel>> deferred_;  // questions in arrival order
};

}  // namespace QZ
