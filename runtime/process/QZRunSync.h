// Facts shared by a launching parent and the children it runs detached.
#pragma once

#include <string>

namespace QZ {

class RunSync {
public:
    // The value of QZRUN_DETACH_SEED, read once per process on the first call
    // (any thread); empty when unset.  Later changes of the variable are not seen.
    static std::string GetEnvDetachSeed();
};

}  // namespace QZ
