// Outcome of starting a child process: error text (empty on success), pid and
// status.
#pragma once

#include <string>
#include <utility>

namespace QZ {

class LaunchResult {
public:
    LaunchResult(std::string error, int pid, int status) : error_(std::move(error)), pid_(pid), status_(status) {}

    const std::string& GetError() const noexcept { return error_; }
    int GetPid() const noexcept { return pid_; }
    int GetStatus() const noexcept { return status_; }

private:
    std::string error_;
    int pid_;
    int status_;
};

}  // namespace QZ
