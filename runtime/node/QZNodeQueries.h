// A node's questions to its hypervisor: how many hypervisors the grid has,
// whether a pool can be provisioned, whether a pool lives on another
// hypervisor and where, and the node's own hypervisor uid as written into
// the binary form of peer handles.  Each question waits at most 10 s; from
// the node's compute thread (where waiting for its own engine would never
// end) the pool questions go through a short-lived request node.
#pragma once

#include <memory>
#include <string>

namespace QZ {

class BinaryWriter;
class Criterion;
class NodeImpl;
class SelectOptions;
struct PoolUrlBox;

// Held by NodeImpl as one member.  Any thread unless said otherwise.
class NodeQueries {
 public:
  static constexpr int kWaitMs = 10000;

  explicit NodeQueries(NodeImpl& node) : node_(node) {}
  NodeQueries(const NodeQueries&) = delete;
  NodeQueries& operator=(const NodeQueries&) = delete;

  // The hypervisor's count; 0 when no answer came in time; -1 on the
  // compute thread (refused, with a published error).  Does not rebuild a
  // hypervisor link that was given up.
  int GetNbHypervisors();
  // Whether the pool can be provisioned for the options' criterion.  False
  // without asking when on-behalf infos are given and the hypervisor link is
  // not a WebSocket one; over a WebSocket link the link's own record names
  // the user, so the infos do not travel with the question.
  bool IsPoolProvisionable(const std::string& pool, const SelectOptions& options);
  // True when the pool lives on another hypervisor; its address then
  // replaces `url` (unchanged otherwise, and after 10 s without answer).
  bool IsPoolDistant(const std::string& pool, std::string& url);
  // Under the node's lock, the uid of the node's hypervisor as a string;
  // nothing when the writer cannot grow.
  void WriteHypervisorInfo(BinaryWriter& out);

  // The questions asked on `asker`'s own hypervisor link (the node itself,
  // or a request node).
  static bool IsPoolProvisionableImpl(NodeImpl& asker, const std::string& pool, const Criterion& criterion);
  static bool IsPoolDistantImpl(NodeImpl& asker, const std::string& pool, std::string& url);

 private:
  // Runs `question` on a request node "qz.local.requestHypervisorNode" in
  // this node's context, then stops and joins it.
  template <class F>
  bool onRequestNode(F&& question);

  NodeImpl& node_;
};

}  // namespace QZ
