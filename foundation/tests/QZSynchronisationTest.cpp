/*
 * Exercises the semaphore, the reader-writer lock and the random helpers, mostly with real
 * threads. Where the order of events matters, the tests wait on an observable state such as
 * WaitingCount instead of sleeping, so the result doesn't depend on scheduling. Totals are checked
 * after the threads are joined.
 */
#include "foundation/platform/QZRandom.h"
#include "foundation/platform/QZReaderWriterMutex.h"
#include "foundation/platform/QZSemaphore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// There is no time limit: if no other thread makes the condition true, the test hangs.
template <class Pred>
void waitFor(Pred pred) {
    while (!pred()) std::this_thread::yield();
}

}  // namespace

TEST(Semaphore, SignalsAreCountedAndTimedWaitTimesOut) {
    QZ::Semaphore sem;
    // A timeout of 0 only polls. Wait and TimedWait draw on the same count, so two signals serve
    // one call of each and the next poll fails.
    EXPECT_EQ(sem.TimedWait(0), E_ABORT);
    EXPECT_EQ(sem.Signal(), S_OK);
    EXPECT_EQ(sem.Signal(), S_OK);
    EXPECT_EQ(sem.Wait(), S_OK);
    EXPECT_EQ(sem.TimedWait(0), S_OK);
    EXPECT_EQ(sem.TimedWait(0), E_ABORT);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sem.TimedWait(150), E_ABORT);
    // Ten milliseconds of slack allow for the rounding of timers.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
    EXPECT_EQ(sem.WaitingCount(), 0u);  // a timed-out waiter leaves the queue
}

TEST(Semaphore, SignalFromAnotherThreadWakesTheWaiter) {
    QZ::Semaphore sem;
    std::thread signaller([&sem] {
        // Signalling only once the main thread is queued makes this a real wake-up; an earlier
        // signal would just be counted. The -1 below waits without a limit.
        waitFor([&sem] { return sem.WaitingCount() == 1; });
        sem.Signal();
    });
    EXPECT_EQ(sem.TimedWait(-1), S_OK);
    signaller.join();
}

// A waiter may destroy the semaphore as soon as its wait returns (a blocking
// call's signal is often the last use of it): the signal must not touch it
// after the waiter could have left.
TEST(Semaphore, AWaiterMayDestroyItAsSoonAsItIsWoken) {
    // Odd rounds use the timed wait and even ones the plain wait. Every third round lets the
    // waiter start first, while in the others the signal may arrive before the wait, so both
    // orders are tried.
    for (int round = 0; round < 500; ++round) {
        auto* sem = new QZ::Semaphore();
        std::atomic<bool> waiting{false};
        std::thread waiter([&] {
            waiting.store(true);
            EXPECT_EQ(round % 2 ? sem->TimedWait(60000) : sem->Wait(), S_OK);
            // Signal may still be returning on the main thread at this point, which is the overlap
            // being tested. The main thread doesn't use sem after that call.
            delete sem;
        });
        if (round % 3 == 0) waitFor([&] { return waiting.load(); });
        sem->Signal();
        waiter.join();
    }
}

TEST(Semaphore, WakesWaitersFirstInFirstOut) {
    constexpr int kWaiters = 6;
    QZ::Semaphore sem;
    std::mutex orderLock;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
            HRESULT rc = i % 2 ? sem.TimedWait(60000) : sem.Wait();
            EXPECT_EQ(rc, S_OK);
            std::lock_guard<std::mutex> lock(orderLock);
            order.push_back(i);
        });
        // The next thread starts only when this one is queued, which fixes the queue order as 0 to
        // 5.
        waitFor([&sem, i] { return sem.WaitingCount() == static_cast<size_t>(i + 1); });
    }
    for (int i = 0; i < kWaiters; ++i) {
        sem.Signal();
        // Each woken thread must record itself before the next signal; otherwise two of them could
        // race for orderLock and blur the order.
        waitFor([&] {
            std::lock_guard<std::mutex> lock(orderLock);
            return order.size() == static_cast<size_t>(i + 1);
        });
    }
    for (auto& t : threads) t.join();
    std::vector<int> expected(kWaiters);
    for (int i = 0; i < kWaiters; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
}

TEST(Semaphore, ProducersAndConsumersBalance) {
    // Three consumers take 2000 each and two producers give 3000 each, 6000 on both sides. A lost
    // signal would leave a consumer blocked, and an extra one would let the final poll succeed.
    QZ::Semaphore sem;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < 3; ++c) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ASSERT_EQ(sem.Wait(), S_OK);
                ++taken;
            }
        });
    }
    for (int p = 0; p < 2; ++p) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) sem.Signal();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), 6000);
    EXPECT_EQ(sem.TimedWait(0), E_ABORT);
}

TEST(ReaderWriterMutex, WriterExcludesReadersAndWriters) {
    QZ::ReaderWriterMutex lock;
    EXPECT_TRUE(lock.SucceedBeginWrite());
    // The attempt comes from a second thread and is joined before EndWrite, so the lock is surely
    // held while it is made.
    std::thread([&lock] { EXPECT_FALSE(lock.SucceedBeginWrite()); }).join();
    lock.EndWrite();

    lock.BeginRead();
    // Reads are counted, even from one thread, so both EndRead calls are needed before the writer
    // below can get in.
    lock.BeginRead();  // many readers
    std::thread([&lock] { EXPECT_FALSE(lock.SucceedBeginWrite()); }).join();
    lock.EndRead();
    lock.EndRead();
    std::thread([&lock] {
        EXPECT_TRUE(lock.SucceedBeginWrite());
        lock.EndWrite();
    }).join();

    // A plain int, guarded by the lock alone. Threads 1 and 3 add 1000 each, so a total below 2000
    // would mean that two writers overlapped.
    int shared = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&lock, &shared, t] {
            for (int i = 0; i < 1000; ++i) {
                if (t % 2) {
                    lock.BeginWrite();
                    ++shared;
                    lock.EndWrite();
                } else {
                    lock.BeginRead();
                    EXPECT_GE(shared, 0);
                    lock.EndRead();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(shared, 2000);
}

TEST(Random, SeededSequencesAndSafeRand) {
    QZ::Random seeded(42);
    // The same seed must give the standard generator's sequence, value for value.
    std::mt19937 reference(42);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seeded(), reference());
    QZ::Random a, b;
    std::vector<int> v(20);
    for (int i = 0; i < 20; ++i) v[i] = i;
    std::shuffle(v.begin(), v.end(), a);  // a standard uniform random bit generator
    EXPECT_NE(a(), b());

    // rand_r from state 1, as every C library computes it.
    unsigned state = 1;
    int expected[] = {476707713, 1186278907, 505671508};
    for (int e : expected) EXPECT_EQ(QZ::safeRand(state), e);
    unsigned s2 = 1;
    QZ::safeRand(s2);
    // Copied after one step: equal states must give equal results, so nothing outside the state
    // plays a part.
    unsigned s3 = s2;
    EXPECT_EQ(QZ::safeRand(s2), QZ::safeRand(s3));
    for (int i = 0; i < 1000; ++i) {
        int r = QZ::safeRand(state);
        EXPECT_GE(r, 0);
    }

    int x = 0;
    for (int i = 0; i < 1000; ++i) {
        // The same address goes in on each call, and neither 0 nor all ones may come out.
        unsigned seed = QZ::generateSeed(&x);
        EXPECT_NE(seed, 0u);
        EXPECT_NE(seed, 0xFFFFFFFFu);
    }
}
