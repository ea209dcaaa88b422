/*
 * Runs both sides of the grid's vote on a scale-out. As asker, AskScalingConsensus stamps a
 * question with the clock, moves to kAsking and sends it; ScalingResults adds up the replies and
 * its Join calls Decide, which either enters kScaling and pushes "doScaling" or goes back to idle
 * and sends a refusal. As answerer, OnScaleQuestion replies at once or stores the question with
 * its channel. A scaling section must end in ExitScaling, because stored questions are answered
 * nowhere else.
 */
#include "hypervisor/grid/QZScalingConsensus.h"

#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/tracing/QZTraceContext.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/channels/QZClient.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/pools/QZMultiplexer.h"
#include "runtime/results/QZResults.h"

namespace QZ {

namespace {

constexpr double kRetryDelay = 0.5;  // seconds before a request met by an open question is tried again

// Sums the answers to one "scale?"; decides when the last one is in (on
// the compute thread).
class ScalingResults : public Results {
 public:
  ScalingResults(HypervisorInterpreter& interpreter, const JSON::JOStream& request, const TraceContext& trace)
      : Results(interpreter.CreateResults()), h_(interpreter), request_(request), trace_(trace) {}

  int OnText(const StringView& text, Channel&) override {
    JSON::JIStream answer;
    const std::string copy = text.ToString();
    if (!answer.Parse(copy.c_str(), false)) return 0;
    h_.GetConsensus().UpdateLocalTimeOnReceive(answer.ReadUint64("time"));
    nbByTenant_ += answer.ReadInt32("nbByTenant");
    nbByTenantByUser_ += answer.ReadInt32("nbByTenantByUser");
    // Answer writes "ok" only when it grants, so its absence is the refusal. One refusal settles
    // the vote, since ok_ is not set back to true.
    if (!answer.Exist("ok")) ok_ = false;
    return 0;
  }
  int Join() override {
    h_.GetConsensus().Decide(request_, trace_, ok_, nbByTenant_, nbByTenantByUser_);
    return 0;
  }

 protected:
  ~ScalingResults() override = default;

 private:
  HypervisorInterpreter& h_;
  JSON::JOStream request_;
  TraceContext trace_;
  int nbByTenant_ = 0, nbByTenantByUser_ = 0;
  bool ok_ = true;
};

}  // namespace

void ScalingConsensus::AskScalingConsensus(const std::string& identifier, const std::string& pool,
                                           const JSON::JIStream& request, GraphNode& requester,
                                           const TraceContext& trace) {
  // This holds from the question until ExitScaling, so a request also waits while a granted
  // scale-out is still under way.
  if (state_ != kIdle) {
    JSON::JOStream again(request);
    again.Add("_", "dispatch");
    h_.PushDelayedEvent(requester.GetClient()->Get(), again, kRetryDelay, trace);
    return;
  }
  JSON::JOStream question;
  question.Add("_", "scale?");
  question.Add("pool", StringView(pool));
  question.Add("name", StringView(identifier));
  question.Add("time", ++clock_);
  const HypervisorSettingsImpl& settings = h_.GetSettings();
  const ConnectionInfos* record = requester.GetConnectionInfos();
  if (record && (settings.maxNodesByTenant >= 1 || settings.maxNodesByTenantByUser > 0)) {
    question.Add("user", StringView(record->CASUser()));
    question.Add("tenant", StringView(record->TenantId()));
  }
  // The same clock value as the question carries; OkForScaling compares it with the time of a
  // rival question.
  requestTime_ = static_cast<std::int64_t>(clock_);
  WantScaling();
  const JSON::JOStream copy(request);
  if (h_.GetHypervisors().Size(std::string()) < 2) {
    // Nobody to ask: granted at once.
    Decide(copy, trace, true, 0, 0);
    return;
  }
  Multiplexer multiplexer(new ScalingResults(h_, copy, trace));
  h_.GetHypervisors().SendText(multiplexer, h_.GetEngine(), question);
}

void ScalingConsensus::Decide(const JSON::JOStream& request, const TraceContext& trace, bool ok, int nbByTenant,
                              int nbByTenantByUser) {
  if (ok) {
    // From here OkForScaling grants nothing, so incoming questions are deferred until ExitScaling.
    EnterScaling();
    JSON::JOStream scale(request);
    scale.Add("_", "doScaling");
    scale.Add("nbByTenant", nbByTenant);
    scale.Add("nbByTenantByUser", nbByTenantByUser);
    h_.GetEngine().PushInput(scale.ToMessage(), trace);
    return;
  }
  ExitScaling();
  JSON::JOStream refusal(request);
  refusal.Add("_", "answerAutoScalingError");
  const JSON::JIStream read(request);
  h_.SendToHypervisor("origin", read, refusal, trace);
}

bool ScalingConsensus::OkForScaling(const Client& sender, std::uint64_t time) const {
  if (state_ == kIdle) return true;
  if (state_ == kScaling) return false;
  // With an own question of time 7, a question of time 5 is granted and one of time 9 waits. On
  // equal times the identifiers decide, so of two rivals one grants and the other defers.
  if (static_cast<std::int64_t>(time) != requestTime_) return static_cast<std::int64_t>(time) < requestTime_;
  return h_.GetHypervisors().FindByClient(sender) < h_.GetIdentifier();
}

JSON::JOStream ScalingConsensus::Answer(const JSON::JIStream& question) {
  JSON::JOStream answer;
  const std::string pool = question.ReadStringView("pool").ToString();
  const std::string name = question.ReadStringView("name").ToString();
  const GraphNode* holder = h_.FindByIdentifier(pool, name);
  answer.Add("time", ++clock_);
  // Returned without "ok", as a refusal. A distant holder does not count here: the hypervisor that
  // runs it refuses for it.
  if (holder && !holder->IsDistant()) return answer;
  answer.Add("ok", true);
  if (question.Exist("user")) {
    int tenant = 0, user = 0;
    h_.GetNbNodes(question.ReadStringView("user").ToString(), question.ReadStringView("tenant").ToString(), tenant,
                  user);
    answer.Add("nbByTenant", tenant);
    answer.Add("nbByTenantByUser", user);
  }
  return answer;
}

void ScalingConsensus::OnScaleQuestion(const Client& from, const JSON::JIStream& question, Channel& channel) {
  // Only a linked hypervisor takes part in the agreement.
  if (!from->IsHypervisor()) return;
  const std::uint64_t time = question.ReadUint64("time");
  UpdateLocalTimeOnReceive(time);
  const GraphNode* holder =
      h_.FindByIdentifier(question.ReadStringView("pool").ToString(), question.ReadStringView("name").ToString());
  // A name held locally is refused whatever the order of the questions, so that answer need not
  // wait.
  if ((holder && !holder->IsDistant()) || OkForScaling(from, time)) {
    if (channel.GetStatus() == 1) channel.AnswerText(Answer(question).ToMessage());
    return;
  }
  deferred_.emplace_back(JSON::JOStream(question), channel);
}

void ScalingConsensus::ExitScaling() {
  state_ = kIdle;
  requestTime_ = -1;
  std::vector<std::pair<JSON::JOStream, Channel>> deferred;
  // The list is emptied and the state idle before the loop, so the answers run on a local copy and
  // deferred_ can take new questions.
  deferred.swap(deferred_);
  for (auto& [question, channel] : deferred) {
    const JSON::JIStream read(question);
    if (channel.GetStatus() == 1) channel.AnswerText(Answer(read).ToMessage());
  }
}

}  // namespace QZ
