// Messaging between real nodes of one process, connected in-process and over
// TCP through the fake hypervisor: sends, waits, calls, emissions to
// subscribers, time-outs, interruptions, and what waiting callers get when
// the engine or the peer goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/header/QZMessage.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZChannelId.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/context/QZContext.h"
#include "runtime/engine/QZLambdaResults.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/pools/QZMultiplexer.h"
#include "runtime/pools/QZSelectOptions.h"
#include "runtime/tests/FakeHypervisor.h"
#include "runtime/tests/NodeTestSupport.h"

using namespace QZ;

namespace {

std::string text(const Message& m) { return std::string(static_cast<const char*>(m.GetData()), m.GetSize()); }

// A node whose texts (plain messages, requests, answers, emissions) are
// recorded and then handed to a hook the test sets; its peers' subscriptions
// are accepted.  The requests it is told to hold ("hold:…") keep their
// channels, and so stay unanswered, until the test releases them.
class MessagingNode : public Node {
public:
    MessagingNode(const char* name, const NodeSettings& settings) : Node(name, settings) {}

    int OnText(const StringView& message, Channel& channel) override {
        const std::string body = message.ToString();
        std::function<int(const std::string&, Channel&)> hook;
        {
            std::lock_guard<std::mutex> g(mutex_);
            texts_.push_back(body);
            onCompute_ = onCompute_ && IsInsideCompute();
            hook = hook_;
            if (body.rfind("hold:", 0) == 0) held_.push_back(channel);
            cv_.notify_all();
        }
        if (body.rfind("echo:", 0) == 0) return channel.AnswerText(Message(("re:" + body.substr(5)).c_str()));
        return hook ? hook(body, channel) : 0;
    }
    int OnBinary(const Binary& message, Channel& channel) override {
        return OnText(StringView(static_cast<const char*>(message.GetData()), message.GetSize()), channel);
    }
    int OnNodeConnect(const ChannelId&, const ChannelInfos&) override {
        std::lock_guard<std::mutex> g(mutex_);
        ++connects_;
        cv_.notify_all();
        return 0;
    }
    int OnSubscribe(const StringView&) override { return 1; }

    void SetHook(std::function<int(const std::string&, Channel&)> hook) {
        std::lock_guard<std::mutex> g(mutex_);
        hook_ = std::move(hook);
    }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> g(mutex_);
        return texts_;
    }
    bool AllOnCompute() {
        std::lock_guard<std::mutex> g(mutex_);
        return onCompute_;
    }
    bool Saw(const std::string& body) {
        std::lock_guard<std::mutex> g(mutex_);
        return std::find(texts_.begin(), texts_.end(), body) != texts_.end();
    }
    // Waits up to 10 s for a text, for n held requests, for n connections.
    bool WaitForText(const std::string& body) {
        std::unique_lock<std::mutex> g(mutex_);
        return cv_.wait_for(g, std::chrono::seconds(10),
                            [&] { return std::find(texts_.begin(), texts_.end(), body) != texts_.end(); });
    }
    bool WaitForHeld(std::size_t n) {
        std::unique_lock<std::mutex> g(mutex_);
        return cv_.wait_for(g, std::chrono::seconds(10), [&] { return held_.size() >= n; });
    }
    bool WaitForConnects(int n) {
        std::unique_lock<std::mutex> g(mutex_);
        return cv_.wait_for(g, std::chrono::seconds(10), [&] { return connects_ >= n; });
    }
    // The held requests, handed to the caller (dropping them ends them).
    std::vector<Channel> TakeHeld() {
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<Channel> out;
        out.swap(held_);
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> texts_;
    std::vector<Channel> held_;
    std::function<int(const std::string&, Channel&)> hook_;
    bool onCompute_ = true;
    int connects_ = 0;
};

NodeSettings listening(int type) {
    NodeSettings s;
    if (type == 2) s.SetConnectionType(ConnectionSocket).SetSocketRange("0").SetOnlyLocal();
    return s;
}

// Nodes "alpha" and "gamma" connected to "beta" through the fake hypervisor,
// in-process (type 0) or over TCP (type 2).  Each test ends by stopping what
// is still running.
struct Nodes {
    QZTest::FakeHypervisor hv;
    Context context{hv.Port()};
    QZTest::ContextErrors errors;
    NodesLauncher launcher{context};
    MessagingNode* a;
    MessagingNode* b;
    MessagingNode* c;
    NodeId bFromA, bFromC;

    explicit Nodes(int type) {
        errors.Attach(context);
        hv.SetConnectionType(type);
        a = new MessagingNode("alpha", listening(type));
        b = new MessagingNode("beta", listening(type));
        c = new MessagingNode("gamma", listening(type));
        launcher.Launch(*a);
        launcher.Launch(*b);
        launcher.Launch(*c);
        const int idA = hv.WaitForNode("alpha"), idB = hv.WaitForNode("beta"), idC = hv.WaitForNode("gamma");
        hv.Connect(idA, idB, "beta");
        hv.Connect(idC, idB, "beta");
        EXPECT_TRUE(a->WaitForConnects(1));
        EXPECT_TRUE(c->WaitForConnects(1));
        bFromA = NodeId(EngineOf(*a), EngineOf(*a).FindClient(ClientId::From(0, idB)));
        bFromC = NodeId(EngineOf(*c), EngineOf(*c).FindClient(ClientId::From(0, idB)));
        EXPECT_EQ(bFromA.GetStatus(), 1);
        EXPECT_EQ(bFromC.GetStatus(), 1);
    }
    ~Nodes() {
        a->Stop();
        b->Stop();
        c->Stop();
        launcher.WaitAll();
    }
    static Engine& EngineOf(Node& n) { return getImpl(n)->GetEngine(); }
};

// Runs f on another thread; the result once it returned.
std::future<int> async(std::function<int()> f) { return std::async(std::launch::async, std::move(f)); }

// Whether a future finished within 10 s.
bool finishes(std::future<int>& f) { return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }

class NodeMessages : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Transports, NodeMessages, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("InProcess") : std::string("Tcp");
                         });

}  // namespace

// Plain sends, waiting sends and calls: the waits end after the answers
// were handled on the caller's compute thread; a time-out that does not
// pass changes nothing.
TEST_P(NodeMessages, SendWaitAndCall) {
    Nodes n(GetParam());
    ASSERT_EQ(n.a->SendText(n.bFromA, Message("plain")), S_OK);
    EXPECT_TRUE(n.b->WaitForText("plain"));

    struct Case {
        const char* name;
        std::function<int(Nodes&, const std::string&)> send;
    };
    const Case waits[] = {
        {"SendTextAndWait", [](Nodes& n, const std::string& m) { return n.a->SendTextAndWait(n.bFromA, Message(m.c_str())); }},
        {"SendBinaryAndWait",
         [](Nodes& n, const std::string& m) { return n.a->SendBinaryAndWait(n.bFromA, QZTest::binaryOf(m)); }},
        {"with an unused time-out",
         [](Nodes& n, const std::string& m) { return n.a->SendTextAndWaitWithTimeout(n.bFromA, Message(m.c_str()), 20000); }},
    };
    int k = 0;
    for (const Case& c : waits) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(++k);
        EXPECT_EQ(c.send(n, "echo:" + tag), S_OK);
        EXPECT_TRUE(n.a->Saw("re:" + tag));  // handled before the wait ended
    }
    EXPECT_TRUE(n.a->AllOnCompute());

    std::vector<std::string> got;
    bool onCompute = true;
    Node* a = n.a;
    auto collect = [&](const Message& m, Channel&) {
        got.push_back(text(m));
        onCompute = onCompute && a->IsInsideCompute();
        return 0;
    };
    EXPECT_EQ(n.a->CallAndWait(n.bFromA, Message("echo:call"), collect), S_OK);
    EXPECT_EQ(n.a->CallAndWait(n.bFromA, Message("echo:timed"), collect, SendOptions(20000)), S_OK);
    EXPECT_EQ(got, (std::vector<std::string>{"re:call", "re:timed"}));
    EXPECT_TRUE(onCompute);
    EXPECT_FALSE(n.a->Saw("re:call"));  // a call's answers reach its callback only

    auto answered = std::make_shared<std::promise<std::string>>();
    ASSERT_EQ(n.a->Call(n.bFromA, Message("echo:async"),
                        [answered](const Message& m, Channel&) {
                            answered->set_value(text(m));
                            return 0;
                        }),
              S_OK);
    auto later = answered->get_future();
    ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(later.get(), "re:async");

    // Arguments refused before anything is sent.
    Interruption interruption;
    EXPECT_EQ(n.a->SendText(n.bFromA, Message("x"), SendOptions(0)), E_INVALIDARG);
    EXPECT_EQ(n.a->SendTextAndWait(n.bFromA, Message("x"), SendOptions(-1, interruption)), E_INVALIDARG);
    EXPECT_EQ(n.a->CallAndWait(n.bFromA, Message("x"), collect, SendOptions(-1, interruption)), E_INVALIDARG);
    EXPECT_EQ(n.a->Call(n.bFromA, Message("x"), collect, SendOptions(10)), E_INVALIDARG);
    EXPECT_EQ(n.a->SendTextAndWait(NodeId(), Message("x")), E_FAIL);
    EXPECT_FALSE(n.b->Saw("x"));
}

// A waiting send whose request ends without answers returns while the
// caller's compute thread is busy: its end wakes the caller from the thread
// that read it.  One whose request is answered still returns only after the
// answer was handled on the compute thread.
TEST_P(NodeMessages, AWaitEndedWithoutAnswersSkipsTheBusyComputeThread) {
    // Made before the nodes, which end (and join their compute threads) first.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, letGo = false;
    Nodes n(GetParam());
    // The answer of this call holds the compute thread of "alpha" (bounded).
    ASSERT_EQ(n.a->Call(n.bFromA, Message("echo:hold"),
                        [&](const Message&, Channel&) {
                            std::unique_lock<std::mutex> g(m);
                            entered = true;
                            cv.notify_all();
                            cv.wait_for(g, std::chrono::seconds(20), [&] { return letGo; });
                            return 0;
                        }),
              S_OK);
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return entered; }));
    }
    EXPECT_EQ(n.a->SendTextAndWaitWithTimeout(n.bFromA, Message("quiet"), 5000), S_OK);
    EXPECT_TRUE(n.b->Saw("quiet"));
    auto answered = async([&] { return n.a->SendTextAndWait(n.bFromA, Message("echo:late")); });
    EXPECT_TRUE(n.b->WaitForText("echo:late"));
    EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    {
        std::lock_guard<std::mutex> g(m);
        letGo = true;
        cv.notify_all();
    }
    ASSERT_TRUE(finishes(answered));
    EXPECT_EQ(answered.get(), S_OK);
    EXPECT_TRUE(n.a->Saw("re:late"));
}

// Subscriptions, plain emissions, emissions whose answers reach an
// asynchronous receiver, and emissions that wait for every subscriber.
TEST_P(NodeMessages, EmitToSubscribers) {
    Nodes n(GetParam());
    EXPECT_EQ(n.b->EmitText(Message("topic"), Message("before")), S_FALSE);
    ASSERT_EQ(n.a->Subscribe(n.bFromA, Message("topic")), S_OK);
    ASSERT_EQ(n.c->Subscribe(n.bFromC, Message("topic")), S_OK);
    // A waiting send behind each subscription: beta has handled both.
    ASSERT_EQ(n.a->SendTextAndWait(n.bFromA, Message("echo:sync-a")), S_OK);
    ASSERT_EQ(n.c->SendTextAndWait(n.bFromC, Message("echo:sync-c")), S_OK);

    ASSERT_EQ(n.b->EmitText(Message("topic"), Message("news")), S_OK);
    EXPECT_TRUE(n.a->WaitForText("news"));
    EXPECT_TRUE(n.c->WaitForText("news"));
    EXPECT_EQ(n.b->EmitText(Message("other"), Message("nobody")), S_FALSE);

    // Subscribers answer on the emission's channel.
    auto ack = [](const char* who) {
        return [who](const std::string& body, Channel& channel) {
            return body.rfind("ask", 0) == 0 ? channel.AnswerText(Message((std::string("ack-") + who).c_str())) : 0;
        };
    };
    n.a->SetHook(ack("a"));
    n.c->SetHook(ack("c"));
    ASSERT_EQ(n.b->EmitTextAndWait(Message("topic"), Message("ask-wait")), S_OK);
    EXPECT_TRUE(n.b->Saw("ack-a"));
    EXPECT_TRUE(n.b->Saw("ack-c"));
    EXPECT_EQ(n.b->EmitTextAndWait(Message("other"), Message("ask")), S_FALSE);

    auto answers = std::make_shared<std::vector<std::string>>();
    auto joined = std::make_shared<std::promise<int>>();
    class Collect : public LambdaResults {
    public:
        Collect(Engine* engine, std::shared_ptr<std::vector<std::string>> answers,
                std::shared_ptr<std::promise<int>> joined)
            : LambdaResults(engine,
                            [answers](const Message& m, Channel&) {
                                answers->push_back(text(m));
                                return 0;
                            }),
              joined_(std::move(joined)) {}
        int Join() override {
            joined_->set_value(0);
            return LambdaResults::Join();
        }

    private:
        std::shared_ptr<std::promise<int>> joined_;
    };
    {
        Multiplexer multiplexer(new Collect(&Nodes::EngineOf(*n.b), answers, joined));
        ASSERT_EQ(multiplexer.EmitText(Message("topic"), Message("ask-async"), EmitOptions()), S_OK);
    }
    auto done = joined->get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::sort(answers->begin(), answers->end());
    EXPECT_EQ(*answers, (std::vector<std::string>{"ack-a", "ack-c"}));

    // An unsubscribed peer hears nothing more.
    n.a->SetHook(nullptr);
    n.c->SetHook(nullptr);
    ASSERT_EQ(n.c->Unsubscribe(n.bFromC, Message("topic")), S_OK);
    ASSERT_EQ(n.c->SendTextAndWait(n.bFromC, Message("echo:sync-c2")), S_OK);
    ASSERT_EQ(n.b->EmitText(Message("topic"), Message("only-a")), S_OK);
    EXPECT_TRUE(n.a->WaitForText("only-a"));
    ASSERT_EQ(n.a->SendTextAndWait(n.bFromA, Message("echo:after")), S_OK);
    ASSERT_EQ(n.c->SendTextAndWait(n.bFromC, Message("echo:after-c")), S_OK);
    EXPECT_FALSE(n.c->Saw("only-a"));
}

// A time-out ends the wait with E_ABORT; answers that come later are
// dropped: the callback does not run, the node's callbacks do not hear them.
TEST_P(NodeMessages, AnswersAfterTheTimeOutAreDropped) {
    Nodes n(GetParam());
    auto lateCalls = std::make_shared<std::atomic<int>>(0);
    EXPECT_EQ(n.a->CallAndWait(
                  n.bFromA, Message("hold:call"),
                  [lateCalls](const Message&, Channel&) {
                      lateCalls->fetch_add(1);
                      return 0;
                  },
                  SendOptions(100)),
              E_ABORT);
    EXPECT_EQ(n.a->SendTextAndWaitWithTimeout(n.bFromA, Message("hold:send"), 100), E_ABORT);
    ASSERT_TRUE(n.b->WaitForHeld(2));
    for (Channel& held : n.b->TakeHeld()) EXPECT_EQ(held.AnswerText(Message("late")), S_OK);
    // The late answers travel ahead of this exchange on the same connection.
    ASSERT_EQ(n.a->SendTextAndWait(n.bFromA, Message("echo:after")), S_OK);
    EXPECT_EQ(lateCalls->load(), 0);
    EXPECT_FALSE(n.a->Saw("late"));
}

// A peer that interrupts a request still receives the answers given after
// the interruption.
TEST_P(NodeMessages, AnswersAfterAnInterruption) {
    Nodes n(GetParam());
    Interruption interruption;
    ASSERT_EQ(n.a->SendTextWithInterrupt(n.bFromA, Message("hold:interrupted"), interruption), S_OK);
    ASSERT_TRUE(n.b->WaitForHeld(1));
    ASSERT_EQ(interruption.Interrupt(), S_OK);
    std::vector<Channel> held = n.b->TakeHeld();
    bool interrupted = false;
    for (int i = 0; i < 1000 && !interrupted; ++i) {
        interrupted = held[0].IsInterrupted();
        if (!interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(held[0].AnswerText(Message("after-interrupt")), S_OK);
    held.clear();
    EXPECT_TRUE(n.a->WaitForText("after-interrupt"));
    EXPECT_EQ(interruption.Interrupt(), E_FAIL);  // once only
}

// Waiting callers without time-out are released with E_FAIL when their
// peer goes away or their own node stops with the requests in flight.
TEST_P(NodeMessages, WaitingCallersAreReleasedWhenThePeerOrTheNodeGoes) {
    struct Case {
        const char* name;
        bool stopCaller;  // else the peer stops
    };
    for (const Case& c : {Case{"the peer stops", false}, Case{"the caller's node stops", true}}) {
        SCOPED_TRACE(c.name);
        Nodes n(GetParam());
        auto noop = [](const Message&, Channel&) { return 0; };
        auto call = async([&] { return n.a->CallAndWait(n.bFromA, Message("hold:call"), noop); });
        auto send = async([&] { return n.a->SendTextAndWait(n.bFromA, Message("hold:send")); });
        ASSERT_TRUE(n.b->WaitForHeld(2));
        // The held channels outlive the stop: no end of answers can release the callers.
        std::vector<Channel> held = n.b->TakeHeld();
        (c.stopCaller ? n.a : n.b)->Stop();
        ASSERT_TRUE(finishes(call));
        ASSERT_TRUE(finishes(send));
        EXPECT_EQ(call.get(), E_FAIL);
        EXPECT_EQ(send.get(), E_FAIL);
        // Once stopped, the node refuses at once.
        if (c.stopCaller) {
            EXPECT_EQ(n.a->CallAndWait(n.bFromA, Message("echo:x"), noop), E_FAIL);
        }
        held.clear();
    }
}

// The blocking operations, called on the node's own compute thread, are
// refused and published with their names.
TEST(NodeMessagingGuard, BlockingCallsAreRefusedOnTheComputeThread) {
    Nodes n(0);
    struct Case {
        const char* name;
        std::function<int(Nodes&)> call;
    };
    auto noop = [](const Message&, Channel&) { return 0; };
    const Case cases[] = {
        {"SendBinaryAndWait", [](Nodes& n) { return n.a->SendBinaryAndWait(n.bFromA, QZTest::binaryOf("echo:x")); }},
        {"SendTextAndWait", [](Nodes& n) { return n.a->SendTextAndWaitWithTimeout(n.bFromA, Message("echo:x"), 50); }},
        {"EmitBinaryAndWait", [](Nodes& n) { return n.a->EmitBinaryAndWait(Message("t"), QZTest::binaryOf("x")); }},
        {"EmitTextAndWait", [](Nodes& n) { return n.a->EmitTextAndWait(Message("t"), Message("x")); }},
        {"CallAndWait", [noop](Nodes& n) { return n.a->CallAndWait(n.bFromA, Message("echo:x"), noop); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = std::make_shared<std::promise<int>>();
        Nodes* nodes = &n;
        std::function<int(Nodes&)> call = c.call;
        n.a->PushDelayedCallback([nodes, call, result] { result->set_value(call(*nodes)); }, 0);
        auto f = result->get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(f.get(), E_FAIL);
        EXPECT_TRUE(n.errors.WaitFor(std::string("should not use ") + c.name + " inside the Compute thread"));
    }
    EXPECT_FALSE(n.b->Saw("echo:x"));
}

// A node in callback mode has no compute thread: its waiting calls handle
// the node's inputs on the calling thread until the answers are in.
TEST(NodeMessagingCallbackMode, TheWaitingThreadHandlesTheAnswers) {
    Context context{Context::noHypervisor{}};
    NodesLauncher launcher{context};
    class Polled : public CallbackNode {
    public:
        using CallbackNode::CallbackNode;
        int OnText(const StringView& message, Channel&) override {
            texts.push_back(message.ToString());
            onCaller = onCaller && std::this_thread::get_id() == caller;
            return 0;
        }
        std::vector<std::string> texts;  // the calling thread
        std::thread::id caller = std::this_thread::get_id();
        bool onCaller = true;
    };
    auto* responder = new MessagingNode("responder", NodeSettings());
    auto* polled = new Polled("polled");
    ASSERT_TRUE(launcher.Launch(*responder));
    ASSERT_TRUE(launcher.Launch(*polled));
    NodeId peer;
    ASSERT_EQ(polled->ConnectNode(responder->GetUrl(ConnectionInProcess), peer), S_OK);
    for (int i = 0; i < 5000 && peer.GetStatus() != 1; ++i)
        if (!polled->Callback().treated) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(peer.GetStatus(), 1);

    EXPECT_EQ(polled->SendTextAndWait(peer, Message("echo:1")), S_OK);
    std::vector<std::string> got;
    EXPECT_EQ(polled->CallAndWait(peer, Message("echo:2"),
                                  [&got](const Message& m, Channel&) {
                                      got.push_back(text(m));
                                      return 0;
                                  }),
              S_OK);
    EXPECT_EQ(polled->texts, std::vector<std::string>{"re:1"});
    EXPECT_TRUE(polled->onCaller);
    EXPECT_EQ(got, std::vector<std::string>{"re:2"});
    EXPECT_EQ(polled->SendTextAndWaitWithTimeout(peer, Message("hold:x"), 50), E_ABORT);
    polled->Stop();
    responder->Stop();
    launcher.WaitAll();
}

namespace {

// Runs f on a thread of its own and waits up to 10 s.  A call that never
// returns (a deadlock) fails the test and ends the process, which could not
// be shut down cleanly anyway.
void mustReturn(const char* what, std::function<void()> f) {
    auto done = std::make_shared<std::promise<void>>();
    std::thread([f = std::move(f), done] {
        f();
        done->set_value();
    }).detach();
    if (done->get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready) return;
    ADD_FAILURE() << what << " never returned";
    std::fflush(nullptr);
    std::_Exit(1);
}

// Waits up to 10 s until every held request of the nodes is interrupted.
bool allInterrupted(std::vector<MessagingNode*> nodes, std::size_t expected) {
    std::vector<Channel> held;
    for (MessagingNode* n : nodes)
        for (Channel& c : n->TakeHeld()) held.push_back(c);
    if (held.size() != expected) return false;
    for (int i = 0; i < 1000; ++i) {
        if (std::all_of(held.begin(), held.end(), [](const Channel& c) { return c.IsInterrupted(); })) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The handler of `from` passes every held request on to `to` as `as`, with
// an interruption chained to its own request.
void forwardWithChain(MessagingNode* from, NodeId to, const std::string& at, const std::string& as) {
    from->SetHook([from, to, at, as](const std::string& body, Channel& channel) {
        if (body != at) return 0;
        Interruption chained = channel.GetChainedInterrupt();
        return from->SendTextWithInterrupt(to, Message(as.c_str()), chained);
    });
}

}  // namespace

// An interrupt passed on along a chain of in-process requests that comes
// back into a node it already went through reaches every request of the
// chain: a node forwarding to itself, and gamma → beta → alpha → beta.
TEST(NodeMessagesInProcess, InterruptChainComingBackIntoANode) {
    {
        SCOPED_TRACE("a node forwarding to itself");
        Context context{Context::noHypervisor{}};
        NodesLauncher launcher{context};
        auto* front = new MessagingNode("front", NodeSettings());
        auto* loop = new MessagingNode("loop", NodeSettings());
        ASSERT_TRUE(launcher.Launch(*front));
        ASSERT_TRUE(launcher.Launch(*loop));
        NodeId toLoop, self;
        ASSERT_EQ(front->ConnectNode(loop->GetUrl(ConnectionInProcess), toLoop), S_OK);
        ASSERT_EQ(getImpl(*loop)->SelectMyself(self, SelectOptions()), S_OK);
        for (int i = 0; i < 1000 && (toLoop.GetStatus() != 1 || self.GetStatus() != 1); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(toLoop.GetStatus(), 1);
        forwardWithChain(loop, self, "hold:first", "hold:second");
        Interruption interruption;
        ASSERT_EQ(front->SendTextWithInterrupt(toLoop, Message("hold:first"), interruption), S_OK);
        ASSERT_TRUE(loop->WaitForHeld(2));
        mustReturn("Interrupt", [&] { EXPECT_EQ(interruption.Interrupt(), S_OK); });
        EXPECT_TRUE(allInterrupted({loop}, 2));
        front->Stop();
        loop->Stop();
        launcher.WaitAll();
    }
    {
        SCOPED_TRACE("gamma -> beta -> alpha -> beta");
        Nodes n(0);
        const NodeId aFromB(Nodes::EngineOf(*n.b), Nodes::EngineOf(*n.b).FindClient(getImpl(*n.a)->GetMySelfId()));
        ASSERT_EQ(aFromB.GetStatus(), 1);
        forwardWithChain(n.b, aFromB, "hold:r0", "hold:r1");
        forwardWithChain(n.a, n.bFromA, "hold:r1", "hold:r2");
        Interruption interruption;
        ASSERT_EQ(n.c->SendTextWithInterrupt(n.bFromC, Message("hold:r0"), interruption), S_OK);
        ASSERT_TRUE(n.b->WaitForHeld(2));
        ASSERT_TRUE(n.a->WaitForHeld(1));
        mustReturn("Interrupt", [&] { EXPECT_EQ(interruption.Interrupt(), S_OK); });
        EXPECT_TRUE(allInterrupted({n.a, n.b}, 3));
    }
}
