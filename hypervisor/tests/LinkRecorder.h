// What tests of linked hypervisors share: a JSON object parsed from a text,
// and a linked hypervisor's connection that keeps what is written to it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/binary/QZStringView.h"
#include "foundation/json/QZJIStream.h"
#include "runtime/transport/QZIPC.h"
#include "runtime/transport/QZOutputs.h"

namespace QZTest {

// The object of text; a text that does not parse fails the test.
inline JSON::JIStream parseJson(const std::string& text) {
  JSON::JIStream object;
  EXPECT_TRUE(object.Parse(QZ::StringView(text), false)) << text;
  return object;
}

// A linked hypervisor's connection: keeps the text of every message written
// to it, counts pings and answers them with a pong time the test chooses
// (0 unless set).
class KeepingLinkIPC : public QZ::IPC {
 public:
  bool Send(QZ::Output& output) override {
    std::lock_guard<std::mutex> g(mutex_);
    sent_.emplace_back(static_cast<const char*>(output.body.GetData()), output.body.GetSize());
    return true;
  }
  void Ping() override { ++pings_; }
  double LastPong() const override { return lastPong_.load(); }
  void SetLastPong(double t) { lastPong_ = t; }
  // What was sent, but the loop's "infos", which may come at any time.
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<std::string> sent;
    for (const std::string& text : sent_)
      if (text.find(R"("_":"infos")") == std::string::npos) sent.push_back(text);
    return sent;
  }
  // What was sent with "_" set to key.
  std::vector<std::string> WithKey(const std::string& key) {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<std::string> found;
    for (const std::string& text : sent_)
      if (text.find("\"_\":\"" + key + "\"") != std::string::npos) found.push_back(text);
    return found;
  }
  std::atomic<int> pings_{0};

 private:
  std::atomic<double> lastPong_{0.0};
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

}  // namespace QZTest
