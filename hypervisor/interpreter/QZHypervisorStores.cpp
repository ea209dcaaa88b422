// "storeGet": a monitoring client reads one value of a hosted store, here
// or, when this hypervisor does not hold it, on its linked hypervisors.
#include <string>

#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZClient.h"
#include "runtime/pools/QZMultiplexer.h"
#include "runtime/results/QZResults.h"

namespace QZ {

namespace {

// Relays the first value any linked hypervisor finds to the requester;
// later values and text answers are dropped.
class StoreValueResults : public Results {
 public:
  StoreValueResults(HypervisorInterpreter& interpreter, Channel requester)
      : Results(interpreter.CreateResults()), requester_(std::move(requester)) {}

  int OnBinary(const Binary& value, Channel&) override {
    if (!pending_) return 0;
    pending_ = false;
    if (requester_.GetStatus() == 1) requester_.AnswerBinary(value);
    return 0;
  }

 protected:
  ~StoreValueResults() override = default;

 private:
  Channel requester_;     // kept open until every linked hypervisor answered
  bool pending_ = true;  // the hypervisor's compute thread
};

}  // namespace

void HypervisorInterpreter::StoreGet(const Client& client, const JSON::JIStream& message, Channel& channel) {
  const std::string store = message.ReadStringView("store").ToString();
  const std::string key = message.ReadStringView("key").ToString();
  BinaryWriter value;
  if (ReadHostedStore(store, key, value)) {
    if (channel.GetStatus() == 1) channel.AnswerBinary(value.CreateBinary(true));
    return;
  }
  // A request a linked hypervisor forwarded goes no further: an unknown
  // value is simply not answered.
  if (client->IsHypervisor()) return;
  JSON::JOStream forward;
  forward.Add("_", "storeGet");
  forward.Add("store", StringView(store));
  forward.Add("key", StringView(key));
  Multiplexer multiplexer(new StoreValueResults(*this, channel));
  hypervisors_.SendText(multiplexer, engine_, forward);
}

}  // namespace QZ
