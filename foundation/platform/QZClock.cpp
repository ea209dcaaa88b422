/*
 * Serves the framework clock from the system's real-time clock in one of two modes, chosen by an
 * atomic factor. Factor 0 adds the mock offset; any other factor scales the time elapsed since a
 * start stamp and ignores that offset. The factor stays 0 until initSimulation runs, so call it
 * before the first reading that should be accelerated. The stamp is taken by the first simulated
 * reading, so simulated time counts from there and not from process start.
 */
#include "foundation/platform/QZClock.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "foundation/platform/QZPlatform.h"

namespace QZ {

namespace {

std::atomic<int32_t> accelTime{0};   // any thread
std::atomic<double> startTime{0.0};  // any thread; set by the first simulated reading

struct Simulated {
    uint32_t sec;
    uint32_t usec;
};

// Scales the time since the stamp. With factor 10 and a first reading at 1000.0 s, the stamp is
// 999.0 and the result 10 s; 2.5 s later it is 35 s. Factor 0 gives 0.
Simulated simulatedReading(int32_t factor) noexcept {
    if (startTime.load() == 0.0) startTime.store(static_cast<double>(getCurrentTimeInUs()) / 1000000.0 - 1.0);
    int64_t us = getCurrentTimeInUs();
    uint32_t sec = static_cast<uint32_t>(us / 1000000);
    uint32_t usec = static_cast<uint32_t>(us % 1000000);
    double t = (sec + usec / 1000000.0 - startTime.load()) * factor;
    Simulated r;
    // The elapsed time turns negative when the wall clock is set back past the stamp; converting a
    // negative double to unsigned is undefined, so it is held at 0.
    r.sec = t > 0 ? static_cast<uint32_t>(t) : 0;
    double frac = t - r.sec;
    r.usec = frac > 0 ? static_cast<uint32_t>(frac * 1000000.0) : 0;
    return r;
}

}  // namespace

int64_t getCurrentTimeInUs() noexcept {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double getCurrentTime() noexcept {
    // Loaded once, so the mode test and the scaling use the same factor.
    int32_t factor = accelTime.load();
    if (factor == 0) {
        return static_cast<double>(getCurrentTimeInUs()) / 1000000.0 + MockTime::CurrentTimeOffset()->load();
    }
    Simulated s = simulatedReading(factor);
    return s.sec + s.usec / 1000000.0;
}

void getCurrentTime(uint32_t& sec, uint32_t& usec) noexcept {
    int32_t factor = accelTime.load();
    if (factor == 0) {
        int64_t us = getCurrentTimeInUs();
        sec = static_cast<uint32_t>(us / 1000000);
        usec = static_cast<uint32_t>(us % 1000000);
        double offset = MockTime::CurrentTimeOffset()->load();
        // An offset of 2.7 adds 2 seconds here and leaves usec alone, while the double overload
        // adds all 2.7.
        if (offset >= 1.0) sec += static_cast<uint32_t>(offset);
        return;
    }
    Simulated s = simulatedReading(factor);
    sec = s.sec;
    usec = s.usec;
}

double getCurrentTimeSimul() noexcept {
    Simulated s = simulatedReading(accelTime.load());
    return s.sec + s.usec / 1000000.0;
}

void getCurrentTimeSimul(uint32_t& sec, uint32_t& usec) noexcept {
    Simulated s = simulatedReading(accelTime.load());
    sec = s.sec;
    usec = s.usec;
}

void sleepAccel(int ms) noexcept {
    int32_t factor = accelTime.load();
    // Integer division rounds down: with factor 10, 25 ms becomes 2 and 5 ms becomes 0.
    sleep(factor == 0 ? ms : ms / factor);
}

int parseSimulationFactor(const char* text) noexcept {
    if (!text || !*text) return 0;
    char* end = nullptr;
    // strtol leaves errno alone on success, so a stale ERANGE would reject a good number.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // Refuses text without digits, trailing characters such as "10x", and values that overflow a
    // long.
    if (end == text || *end != '\0' || errno == ERANGE) return 0;
    // A factor below 1 would run the clock backwards or stop it: no simulation.
    if (v < 1 || v > INT32_MAX) return 0;
    return static_cast<int>(v);
}

void initSimulation() noexcept {
    static std::once_flag once;
    std::call_once(once, [] { accelTime.store(parseSimulationFactor(getEnvAsString("QZ_SIMULATION").c_str())); });
}

int getAccelTime() noexcept { return accelTime.load(); }

std::atomic<double>& MockTime::CurrentTimeOffsetPriv() noexcept {
    static std::atomic<double> offset{0.0};  // any thread; changed only by compare-exchange or reset
    return offset;
}

MockTime::MockTime() noexcept { CurrentTimeOffsetPriv().store(0.0); }

MockTime::~MockTime() { CurrentTimeOffsetPriv().store(0.0); }

void MockTime::FastForward(double seconds) noexcept {
    std::atomic<double>& offset = CurrentTimeOffsetPriv();
    double seen = offset.load();
    // A failed exchange reloads the current offset into seen, so the sum is recomputed and no
    // concurrent addition is lost: racing calls with 5 and 3 add 8.
    while (!offset.compare_exchange_weak(seen, seen + seconds)) {
    }
}

const std::atomic<double>* MockTime::CurrentTimeOffset() noexcept { return &CurrentTimeOffsetPriv(); }

}  // namespace QZ
