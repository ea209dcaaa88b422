// What tests of linked hypervisor processes ask of them: the links one
// hypervisor reports, and a bounded wait for a condition.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/remote/QZController.h"

namespace QZTest {

// The hypervisors linked to the one on port, by their "host:port", as its
// "graph" answer lists them; {"unreachable"} or {"unreadable"} when that
// answer can't be had or read.
inline std::vector<std::string> hypervisorLinks(int port) {
  std::string answer;
  if (QZ::Controller::SendMessageAndWait(QZ::HypervisorImpl::GetHypervisorUrl(port), QZ::Message("{\"_\":\"graph\"}"),
                                         &answer, false, 10000) != 0)
    return {"unreachable"};
  JSON::JIStream graph;
  if (!graph.Parse(QZ::StringView(answer), false)) return {"unreadable"};
  std::vector<std::string> links;
  for (const JSON::JIStream& link : graph.ReadObjects("links"))
    links.push_back(link.ReadStringView("hostname").ToString() + ":" + std::to_string(link.ReadInteger("port")));
  return links;
}

// Whether done() became true within ms milliseconds, asked every 100 ms.
inline bool waitUntil(const std::function<bool()>& done, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace QZTest
