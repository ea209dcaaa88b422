// Options with which a node or a hypervisor runs a command line: output
// file, extra environment, where the child's status and pid go, window
// policy and scheduling priority.
#pragma once

#include "zulsys/ZULUnicodeString.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace QZ {

// Window of the launched program (kept for the launch flags; this platform
// opens no windows).
enum class ExecutePolicy : std::int32_t { hideWindow = 0, showWindow = 1 };
// Scheduling priority of the launched program, as a nice value.
enum class ExecutePriority : std::int32_t { normal = 0, below = 10, idle = 19 };

class ExecuteOptions {
public:
    // Launch-flag bit that makes the launch wait for the child's end.
    static constexpr int kWaitFlag = 8;

    ExecuteOptions() = default;
    explicit ExecuteOptions(int& returnCode);
    ExecuteOptions(int& returnCode, std::atomic<int>& childPid);
    explicit ExecuteOptions(ExecutePolicy policy);
    explicit ExecuteOptions(const ZULUnicodeString& output);
    ExecuteOptions(const ZULUnicodeString& output, int& returnCode, ExecutePolicy policy, ExecutePriority priority);
    // Every key and value is taken as UTF-8 in the map's order; a key that
    // repeats after conversion keeps its first value.
    template <class Compare>
    ExecuteOptions(const ZULUnicodeString& output, int& returnCode,
                   const std::map<ZULUnicodeString, ZULUnicodeString, Compare>& environment, ExecutePolicy policy,
                   ExecutePriority priority)
        : ExecuteOptions(output, returnCode, policy, priority) {
        for (const auto& [key, value] : environment) environment_.emplace(utf8(key), utf8(value));
    }

    // The launch flags word: the policy, with kWaitFlag for a launch that waits.
    int LaunchFlags(bool wait) const { return static_cast<int>(policy_) | (wait ? kWaitFlag : 0); }

    // Runs `command` through a node implementation or a hypervisor: their
    // Execute(command, flags, priority, output, environment, returnCode
    // [, childPid]) with these options (the hypervisor's form takes no pid
    // cell).  The result is theirs.  ExecuteAndWait adds kWaitFlag, so that
    // the call returns once the program has ended and the return code holds
    // its exit status.
    template <class Launcher>
    int Execute(Launcher& launcher, const std::string& command) const {
        return run(launcher, command, false);
    }
    template <class Launcher>
    int ExecuteAndWait(Launcher& launcher, const std::string& command) const {
        return run(launcher, command, true);
    }

    const std::string& Output() const { return output_; }
    const std::map<std::string, std::string>& Environment() const { return environment_; }
    int* ReturnCode() const { return returnCode_; }
    std::atomic<int>* ChildPid() const { return childPid_; }
    ExecutePolicy Policy() const { return policy_; }
    ExecutePriority Priority() const { return priority_; }

private:
    template <class Launcher>
    int run(Launcher& launcher, const std::string& command, bool wait) const {
        if constexpr (requires {
                          launcher.Execute(command, 0, priority_, output_, environment_, returnCode_, childPid_);
                      }) {
            return launcher.Execute(command, LaunchFlags(wait), priority_, output_, environment_, returnCode_,
                                    childPid_);
        } else {
            return launcher.Execute(command, LaunchFlags(wait), priority_, output_, environment_, returnCode_);
        }
    }

    static std::string utf8(const ZULUnicodeString& text);

    // Set at construction, read by the launching thread.  The int and the
    // atomic belong to the caller, who keeps them alive until the launch
    // reports; the pid may be read from any thread while the child runs.
    std::string output_;
    std::map<std::string, std::string> environment_;
    int* returnCode_ = nullptr;
    std::atomic<int>* childPid_ = nullptr;
    ExecutePolicy policy_ = ExecutePolicy::hideWindow;
    ExecutePriority priority_ = ExecutePriority::normal;
};

}  // namespace QZ
