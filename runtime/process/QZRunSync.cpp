#include "runtime/process/QZRunSync.h"

#include "foundation/platform/QZPlatform.h"

namespace QZ {

std::string RunSync::GetEnvDetachSeed() {
    static const std::string seed = getEnvAsString("QZRUN_DETACH_SEED");  // initialised once, thread-safe
    return seed;
}

}  // namespace QZ
