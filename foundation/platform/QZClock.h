// The framework clock: wall-clock time plus the process-wide MockTime offset,
// or, when QZ_SIMULATION holds a factor, an accelerated clock that starts at
// one second times the factor and runs that many times faster than real time.
#pragma once

#include <atomic>
#include <cstdint>

namespace QZ {

// Seconds on the framework clock.
double getCurrentTime() noexcept;
// The same as whole seconds and microseconds (only the offset's whole seconds
// are added).
void getCurrentTime(uint32_t& sec, uint32_t& usec) noexcept;
// The simulated clock, whatever the factor (0 when there is no simulation).
double getCurrentTimeSimul() noexcept;
void getCurrentTimeSimul(uint32_t& sec, uint32_t& usec) noexcept;
// Wall-clock microseconds since the Unix epoch, without offset or simulation.
int64_t getCurrentTimeInUs() noexcept;
// Sleeps ms milliseconds, divided by the simulation factor when there is one.
void sleepAccel(int ms) noexcept;
// Reads QZ_SIMULATION once per process; later calls do nothing.
void initSimulation() noexcept;
// The simulation factor (0: none).
int getAccelTime() noexcept;
// The factor a QZ_SIMULATION text stands for: a whole decimal integer of at
// least 1, else 0 (no simulation).
int parseSimulationFactor(const char* text) noexcept;

// Moves the framework clock for tests.  Every instance shares one offset, which
// creation and destruction reset to 0.
class MockTime {
public:
    MockTime() noexcept;
    ~MockTime();
    MockTime(const MockTime&) = delete;
    MockTime& operator=(const MockTime&) = delete;

    // Adds seconds (any sign) to the offset; concurrent calls all count.
    static void FastForward(double seconds) noexcept;
    // The shared offset, for reading it.
    static const std::atomic<double>* CurrentTimeOffset() noexcept;

private:
    static std::atomic<double>& CurrentTimeOffsetPriv() noexcept;
};

}  // namespace QZ
