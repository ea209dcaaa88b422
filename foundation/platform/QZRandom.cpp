/*
 * Seeding never fails: an exception from the random device is caught inside the noexcept helper,
 * which then mixes the object's address, the pid and the microsecond clock.
 */
#include "foundation/platform/QZRandom.h"

#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"

namespace QZ {

namespace {

unsigned deviceSeed(const void* self) noexcept {
    try {
        std::random_device device("/dev/urandom");
        return device();
    } catch (...) {
        return generateSeed(self);
    }
}

}  // namespace

unsigned generateSeed(const void* p) noexcept {
    uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)) ^ static_cast<uint32_t>(getPid());
    // Only usec changes between turns, so a barred seed is retried until the clock moves on.
    for (;;) {
        uint32_t sec = 0, usec = 0;
        getCurrentTime(sec, usec);
        uint32_t seed = base ^ usec;
        if (seed != 0 && seed != 0xFFFFFFFFu) return seed;
    }
}

int safeRand(unsigned& state) noexcept {
    uint32_t next = state;
    next = next * 1103515245u + 12345u;
    // Eleven bits here, then ten and ten more, make 31, so the int is never negative.
    uint32_t result = (next >> 16) % 2048;
    next = next * 1103515245u + 12345u;
    result = (result << 10) ^ ((next >> 16) % 1024);
    next = next * 1103515245u + 12345u;
    result = (result << 10) ^ ((next >> 16) % 1024);
    state = next;
    return static_cast<int>(result);
}

Random::Random() : std::mt19937(deviceSeed(this)) {}

}  // namespace QZ
