/*
 * Tests the 25-character identifiers of Cuid and the NodeUid handle that shares one. Generated
 * identifiers are taken apart by position and checked for uniqueness across threads and for a
 * process with no file descriptors left. Identifiers built from text are checked for what is
 * accepted and what falls back to a named value. The NodeUid tests then cover sharing, the null
 * state, ordering and hashing, which go by the identifier's bytes and not by the address.
 */
#include "foundation/ids/QZCuid.h"
#include "foundation/ids/QZNodeUid.h"
#include "foundation/platform/QZClock.h"

#include "foundation/tests/QZChildProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <unordered_set>

using QZ::Cuid;
using QZ::NodeUid;

namespace {

// Reads the most significant digit first, so "1a" gives 1 * 36 + 10 = 46. It expects only 0-9 and
// a-z and does not check for anything else.
uint64_t fromBase36(const std::string& digits) {
    uint64_t v = 0;
    for (char c : digits) v = v * 36 + (c <= '9' ? c - '0' : c - 'a' + 10);
    return v;
}

// Thread entry point; `out` must point to two strings that stay alive until the thread is joined.
void* twoIdentifiers(void* out) {
    auto* ids = static_cast<std::string*>(out);
    for (int i = 0; i < 2; ++i) ids[i] = Cuid(Cuid::generate{}).GetStringView().ToString();
    return nullptr;
}

}  // namespace

TEST(Cuid, GeneratedLayout) {
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
    uint32_t sec = 0, usec = 0;
    QZ::getCurrentTime(sec, usec);
    uint64_t before = uint64_t(sec) * 1000 + usec / 1000;
    // Both are made back to back on one thread, because the check below relies on b taking the
    // counter value right after a's.
    Cuid a(Cuid::generate{});
    Cuid b(Cuid::generate{});
    std::string ta = a.GetStringView().ToString();
    std::string tb = b.GetStringView().ToString();
    ASSERT_EQ(ta.size(), 25u);
    EXPECT_EQ(a.c_str()[25], '\0');
    EXPECT_EQ(ta[0], 'c');
    for (size_t i = 1; i < 25; ++i) EXPECT_NE(alphabet.find(ta[i]), std::string::npos) << ta;
    // Characters 1 to 8 hold the time in milliseconds, modulo 36^8 = 2821109907456. The next four
    // are a counter that wraps at 36^4 = 1679616, so "zzzz" is followed by "0000".
    uint64_t stamp = fromBase36(ta.substr(1, 8));
    EXPECT_GE(stamp + 1000, before % 2821109907456ull);
    EXPECT_LE(stamp, before % 2821109907456ull + 60000);
    // Consecutive counters, same host fingerprint.
    EXPECT_EQ((fromBase36(ta.substr(9, 4)) + 1) % 1679616, fromBase36(tb.substr(9, 4)));
    EXPECT_EQ(ta.substr(13, 4), tb.substr(13, 4));
    EXPECT_FALSE(a == b);

    auto raw = QZ::generateCUID();
    EXPECT_EQ(raw[0], 'c');
    EXPECT_EQ(raw[25], '\0');
}

TEST(Cuid, ManyThreadsNeverCollide) {
    // Sized before the threads start, so the references they hold to their own vectors stay valid
    // and no locking is needed.
    std::vector<std::vector<Cuid>> perThread(4);
    std::vector<std::thread> threads;
    for (auto& out : perThread) {
        threads.emplace_back([&out] {
            for (int i = 0; i < 20000; ++i) out.emplace_back(Cuid::generate{});
        });
    }
    for (auto& t : threads) t.join();
    std::unordered_set<Cuid> all;
    for (const auto& v : perThread) all.insert(v.begin(), v.end());
    // 4 × 20000 identifiers; a single duplicate would make the set smaller.
    EXPECT_EQ(all.size(), 80000u);
}

// Without a descriptor left, /dev/urandom cannot be opened: a thread's first
// identifier is made all the same.
TEST(Cuid, GeneratedWhenTheRandomDeviceCannotBeOpened) {
    // The limit applies to a whole process, so it is lowered in a child to leave the other tests
    // alone. The exit code tells a failed setup (2, 3 or 4) from bad identifiers (1).
    const int rc = QZ::testing::runInChild([] {
        rlimit none{0, 0};
        if (setrlimit(RLIMIT_NOFILE, &none) != 0) return 2;
        const int fd = ::open("/dev/urandom", O_RDONLY);
        if (fd >= 0) return 3;  // the limit did not take
        // A plain thread: its first identifier makes its random state.  (Not
        // std::thread, whose start the sanitizers check with a pipe.)
        std::string ids[2];
        pthread_t t;
        if (pthread_create(&t, nullptr, &twoIdentifiers, ids) != 0) return 4;
        pthread_join(t, nullptr);
        return ids[0].size() == 25 && ids[0][0] == 'c' && ids[1].size() == 25 && ids[0] != ids[1] ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Cuid, FromTextAndNamedValues) {
    EXPECT_EQ(Cuid::undefined.GetStringView(), QZ::StringView("cUndefCuidUndefCuidUndefC"));
    std::string text25 = "abcdefghijklmnopqrstuvwxy";
    EXPECT_EQ(Cuid(QZ::StringView(text25)).GetStringView(), QZ::StringView(text25));
    // Only a length of exactly 25 is taken; empty, one short and one over all become the undefined
    // value.
    for (size_t n : {0, 24, 26}) {
        std::string t(n, 'z');
        EXPECT_EQ(Cuid(QZ::StringView(t)), Cuid::undefined) << n;
    }
    // Content is not checked: 25 bytes outside the alphabet, zero bytes included, are kept as they
    // are.
    std::string bytes("\x01\xff\0 x\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0z", 25);
    EXPECT_EQ(Cuid(QZ::StringView(bytes)).GetStringView(), QZ::StringView(bytes));
    QZ::StringView emptyView = Cuid::empty.GetStringView();
    EXPECT_EQ(emptyView.Size(), 25u);
    EXPECT_EQ(emptyView, QZ::StringView(std::string(25, '\0')));
    EXPECT_EQ(Cuid(), Cuid::empty);
    std::array<char, 26> arr{};
    arr[0] = 'q';
    EXPECT_EQ(Cuid(arr).GetStringView().Data()[0], 'q');
}

TEST(NodeUid, SharingNullAndComparison) {
    NodeUid fresh;
    // A default-constructed NodeUid generates a new identifier; the null state has to be asked for
    // with nullptr.
    EXPECT_FALSE(fresh.IsNull());
    EXPECT_EQ(fresh.GetStringView().Data()[0], 'c');
    EXPECT_NE(fresh, NodeUid());

    NodeUid null(nullptr);
    EXPECT_EQ(null.GetStringView(), QZ::StringView("cUndefNodeUidUndefNodeUid"));
    // A null handle equals a non-null one that holds the same text, so equality alone does not
    // tell whether a handle is null.
    EXPECT_EQ(null, NodeUid(Cuid(QZ::StringView("cUndefNodeUidUndefNodeUid"))));
    EXPECT_EQ(null, NodeUid::undefined);

    NodeUid copy = fresh;
    EXPECT_EQ(&copy.GetUid(), &fresh.GetUid());  // shared, not copied
    NodeUid moved = std::move(copy);
    EXPECT_TRUE(copy.IsNull());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(copy, NodeUid::undefined);
    EXPECT_EQ(moved, fresh);
    moved = null;
    EXPECT_TRUE(moved.IsNull());

    NodeUid same1(Cuid(QZ::StringView("caaaaaaaaaaaaaaaaaaaaaaaa")));
    NodeUid same2(Cuid(QZ::StringView("caaaaaaaaaaaaaaaaaaaaaaaa")));
    // The literal is split after \x80 because the following 'a' is a hex digit and would be read
    // as part of the escape.
    NodeUid high(Cuid(QZ::StringView("c\x80" "aaaaaaaaaaaaaaaaaaaaaaa")));
    EXPECT_EQ(same1, same2);
    EXPECT_EQ(same1 <=> same2, std::strong_ordering::equal);
    EXPECT_TRUE(high < same1);  // signed bytes: 0x80 sorts first
    std::set<NodeUid> ordered{same1, same2, high, null};
    // same1 and same2 collapse into one entry, leaving it, high and null.
    EXPECT_EQ(ordered.size(), 3u);
    std::unordered_set<NodeUid> hashed{same1, same2, fresh};
    EXPECT_EQ(hashed.size(), 2u);
}

TEST(NodeUid, CopiesAcrossThreads) {
    NodeUid shared;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Captured by value, so each thread has its own handle to the one shared identifier, and
        // the copies and moves of four threads meet on it.
        threads.emplace_back([shared] {
            for (int i = 0; i < 10000; ++i) {
                NodeUid c = shared;
                NodeUid d = std::move(c);
                EXPECT_EQ(d, shared);
            }
        });
    }
    for (auto& t : threads) t.join();
}
