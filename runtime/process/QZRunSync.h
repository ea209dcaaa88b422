// Facts shared by a launching parent and the children it runs detached.
#pragma once

#include <string>

namespace QZ {

class RunSync {
public:
    // The value of QZRUN_DETACH_SEED, read once per process on the first call
    // (any thread); empty when unset.  Later changes of the variable are not seen.
    static std::string GetEnvDetachSeed();
    // The value of WBS_QTR_TMP (the test environment's directory), read once
    // per process; empty when unset.
    static std::string GetWbsQtrTmp();
    // With both WBS_QTR_TMP and QZRUN_DETACH_SEED set, appends
    // "export NAME='value'" to WBS_QTR_TMP/qzrun<seed>.sh, so a test launcher
    // can source it to learn where a node listens.  Nothing otherwise.
    static void ExportForQTR(const std::string& name, const std::string& value);
    // The same with the directory and seed given.  The value is single-quoted
    // so that sourcing the file only assigns it; a name that is not a shell
    // variable name is refused.  True when a line was appended.
    static bool ExportForQTR(const std::string& directory, const std::string& seed, const std::string& name,
                             const std::string& value);
};

}  // namespace QZ
