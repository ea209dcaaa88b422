// The external scaler as a real curl request to a loopback HTTP server that
// checks the PATCH body: counts moved only in the action's direction, a
// failing request noticed, published and its count given back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <utility>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/provisioning/QZExternalScaler.h"
#include "hypervisor/provisioning/QZProgramExecution.h"
#include "foundation/tracing/QZTraceContext.h"
#include "hypervisor/tests/GraphFixture.h"
#include "runtime/context/QZContextImpl.h"

namespace {

constexpr const char* kReplyBody = "scaler-reply-body";

// Answers each request with the next status of its list (200 once the list
// is used up) and keeps the method, path and body of each.
class ScalerServer {
 public:
  struct Request {
    std::string method, path, body;
  };
  explicit ScalerServer(std::vector<int> statuses) : statuses_(std::move(statuses)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScalerServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval t{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
      std::string in;
      char buffer[4096];
      std::size_t need = std::string::npos;
      for (;;) {
        const std::size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          const std::size_t at = in.find("Content-Length:");
          need = end + 4 + (at == std::string::npos ? 0 : std::stoul(in.substr(at + 15)));
        }
        if (need != std::string::npos && in.size() >= need) break;
        const ssize_t r = ::recv(c, buffer, sizeof buffer, 0);
        if (r <= 0) break;
        in.append(buffer, static_cast<std::size_t>(r));
      }
      Request request;
      request.method = in.substr(0, in.find(' '));
      request.path = in.substr(in.find(' ') + 1, in.find(' ', in.find(' ') + 1) - in.find(' ') - 1);
      const std::size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) request.body = in.substr(end + 4);
      int status = 200;
      {
        std::lock_guard<std::mutex> g(mutex_);
        requests_.push_back(request);
        if (next_ < statuses_.size()) status = statuses_[next_++];
      }
      const std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                                 std::to_string(std::string(kReplyBody).size()) + "\r\nConnection: close\r\n\r\n" +
                                 kReplyBody;
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<int> statuses_;
  std::size_t next_ = 0;
  std::thread thread_;
};

class ExternalScalerTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  // Handles the hypervisor's inputs until the server has n requests and
  // every launched command ended.
  bool WaitRequests(ScalerServer& server, std::size_t n) {
    return Pump([&] { return server.Requests().size() >= n && !Interpreter().GetContext().HasProcess(); }, 10000);
  }
};

TEST_F(ExternalScalerTest, RequestsMoveTheCountInTheActionsDirectionOnly) {
  ScalerServer server({});
  QZTest::ScopedEnv host("SC_SCALER_HOST", "127.0.0.1");
  QZTest::ScopedEnv port("SC_SCALER_PORT", std::to_string(server.Port()));
  QZ::HypervisorInterpreter& h = Make();
  QZ::ExternalScaler& scaler = h.GetScaler();

  scaler.CallScaler(3, "scaleout", "P", "why's this \"so\"", "");
  ASSERT_TRUE(WaitRequests(server, 1));
  scaler.CallScaler(3, "scaleout", "P", "again", "");  // not above 3: nothing sent
  scaler.CallScaler(2, "scalein", "P", "idle", "pod-7");
  ASSERT_TRUE(WaitRequests(server, 2));
  scaler.CallScaler(2, "scalein", "P", "idle", "pod-7");  // not below 2: nothing sent
  scaler.CallScaler(-1, "scaleout", "P", "none", "");     // not even counted
  EXPECT_FALSE(Pump([&] { return server.Requests().size() > 2; }, 300));

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].path, "/scale");
  JSON::JIStream out, in;
  ASSERT_TRUE(out.Parse(requests[0].body.c_str(), false)) << requests[0].body;
  EXPECT_EQ(out.ReadStringView("Action").ToString(), "scaleout");
  EXPECT_EQ(out.ReadInt32("Number"), 3);
  EXPECT_EQ(out.ReadStringView("Pool").ToString(), "P");
  EXPECT_EQ(out.ReadStringView("Reason").ToString(), "why's this \"so\"");
  EXPECT_EQ(out.ReadInt32("Count"), 1);
  EXPECT_FALSE(out.Exist("PodId"));
  EXPECT_GT(out.ReadDouble("Timestamp"), 0.0);
  ASSERT_TRUE(in.Parse(requests[1].body.c_str(), false)) << requests[1].body;
  EXPECT_EQ(in.ReadStringView("Action").ToString(), "scalein");
  EXPECT_EQ(in.ReadInt32("Number"), 2);
  EXPECT_EQ(in.ReadStringView("PodId").ToString(), "pod-7");
  EXPECT_EQ(in.ReadInt32("Count"), 3);  // the call that sent nothing was counted
  EXPECT_EQ(scaler.GetLastRequested("P"), 2);
  EXPECT_TRUE(errors_.Lines().empty());
}

TEST_F(ExternalScalerTest, AFailingRequestIsPublishedAndItsCountGivenBack) {
  ScalerServer server({500});
  QZTest::ScopedEnv host("SC_SCALER_HOST", "127.0.0.1");
  QZTest::ScopedEnv port("SC_SCALER_PORT", std::to_string(server.Port()));
  QZ::HypervisorInterpreter& h = Make();
  QZ::ExternalScaler& scaler = h.GetScaler();

  scaler.CallScaler(4, "scaleout", "P", "pending", "");
  ASSERT_TRUE(WaitRequests(server, 1));
  EXPECT_TRUE(Pump([&] { return errors_.Has("The external scaler did not take the scaleout of pool P to 4 replicas"); }));
  EXPECT_EQ(scaler.GetLastRequested("P"), 0);
  // So the same request goes out again, and now succeeds.
  scaler.CallScaler(4, "scaleout", "P", "pending", "");
  ASSERT_TRUE(WaitRequests(server, 2));
  EXPECT_EQ(scaler.GetLastRequested("P"), 4);
}

// The scaler's command writes nothing to the hypervisor's output when it
// succeeds (no progress meter, no reply body), and its error when it fails.
TEST_F(ExternalScalerTest, TheRequestWritesOnlyItsErrors) {
  ScalerServer server({200, 500});
  QZTest::ScopedEnv host("SC_SCALER_HOST", "127.0.0.1");
  QZTest::ScopedEnv port("SC_SCALER_PORT", std::to_string(server.Port()));
  QZ::HypervisorInterpreter& h = Make();
  const std::string command = QZ::ExternalScaler::Command("scaleout", 2, "P", "why", "", 1.5, 1);
  const auto run = [&](const std::string& file) {
    int status = -1;
    EXPECT_EQ(h.GetExecution().Execute(command, file, QZ::ProgramExecution::kRunToCompletion,
                                       QZ::ExecutePriority::normal, {}, &status, nullptr, nullptr, QZ::TraceContext()),
              0);
    std::ifstream in(file);
    return std::make_pair(status, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  };
  const auto [okStatus, okOutput] = run(folder_.Path() + "/ok.txt");
  EXPECT_EQ(okStatus, 0);
  EXPECT_EQ(okOutput, "");
  const auto [failedStatus, failedOutput] = run(folder_.Path() + "/failed.txt");
  EXPECT_NE(failedStatus, 0);
  EXPECT_NE(failedOutput.find("500"), std::string::npos) << failedOutput;
  EXPECT_EQ(failedOutput.find(kReplyBody), std::string::npos) << failedOutput;
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(ExternalScalerTest, AnUnreachableScalerIsNoticed) {
  QZTest::ScopedEnv host("SC_SCALER_HOST", "127.0.0.1");
  QZTest::ScopedEnv port("SC_SCALER_PORT", "1");  // nothing listens there
  QZ::HypervisorInterpreter& h = Make();
  h.GetScaler().CallScaler(1, "scaleout", "P", "x", "");
  EXPECT_TRUE(Pump([&] { return errors_.Has("The external scaler did not take the scaleout of pool P"); }, 10000));
  EXPECT_EQ(h.GetScaler().GetLastRequested("P"), 0);
}

// Under process services the pools' nodes are started by an orchestrator:
// a request that waits asks the scaler for one replica more, and an idle
// node going away asks for one less, naming its pod.
TEST_F(ExternalScalerTest, UnderProcessServicesWaitingRequestsScaleOutAndIdleNodesScaleIn) {
  ScalerServer server({});
  QZTest::ScopedEnv host("SC_SCALER_HOST", "127.0.0.1");
  QZTest::ScopedEnv port("SC_SCALER_PORT", std::to_string(server.Port()));
  QZ::HypervisorInterpreter& h =
      Make(R"("processServices":{},"processProvisioning":{"strategy":"cloud","pools":[{"names":["P"]}]})");
  const QZ::Client requester = MakeClient(100);
  QZ::Channel none;
  const auto send = [&](const QZ::Client& from, const std::string& text) {
    h.OnText(0, from, QZ::StringView(text), none);
  };
  send(requester, R"({"_":"createNode","hostname":"h","pool":"R"})");
  send(requester, R"({"_":"id?","pool":"P","timeout":30})");
  ASSERT_TRUE(WaitRequests(server, 1));
  JSON::JIStream out;
  ASSERT_TRUE(out.Parse(server.Requests()[0].body.c_str(), false));
  EXPECT_EQ(out.ReadStringView("Action").ToString(), "scaleout");
  // The waiting request and the pool's minimum of one free node.
  EXPECT_EQ(out.ReadInt32("Number"), 2);
  EXPECT_EQ(out.ReadStringView("Reason").ToString(),
            "selectpending (minAvail=1, avail=0, nodes=0, pending=1, toLaunch=1)");

  // The orchestrator's nodes come: one serves the request, the two others
  // are free, one more than the minimum, and one of them reaches its
  // idle time-out.
  send(MakeClient(101), R"({"_":"createNode","hostname":"h","pool":"P","podId":"pod-a"})");
  send(MakeClient(102), R"({"_":"createNode","hostname":"h","pool":"P","podId":"pod-b"})");
  const QZ::Client idle = MakeClient(103);
  send(idle, R"({"_":"createNode","hostname":"h","pool":"P","podId":"pod-c"})");
  send(QZ::Client::Internal(),
       R"({"_":"checkTimeout","hypervisorId":0,"id":)" + std::to_string(QZ::ClientId::GetId(idle->Get())) + "}");
  ASSERT_TRUE(WaitRequests(server, 2));
  JSON::JIStream in;
  ASSERT_TRUE(in.Parse(server.Requests()[1].body.c_str(), false));
  EXPECT_EQ(in.ReadStringView("Action").ToString(), "scalein");
  EXPECT_EQ(in.ReadInt32("Number"), 1);
  EXPECT_EQ(in.ReadStringView("PodId").ToString(), "pod-c");
  EXPECT_EQ(in.ReadStringView("Reason").ToString().rfind("clientremoved (minAvail=1, nodes=", 0), 0u)
      << in.ReadStringView("Reason").ToString();
}

}  // namespace
