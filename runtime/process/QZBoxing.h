// Containment of launched processes.  This platform offers none: every
// operation exists so that the launching code can call it everywhere, and
// returns at once without changing anything.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace QZ {

// What a platform with containment would attach to a box; opaque here.
struct BoxingData;

class Boxing {
public:
    // Keeps the name and the data pointer (not owned); the parent, the two
    // limits and the last number are not used on this platform.
    Boxing(const std::string& name, const std::shared_ptr<Boxing>& parent, std::uint64_t limit1,
           std::uint64_t limit2, int value, BoxingData* data);

    void DefaultInit(std::uint64_t, std::uint64_t, std::uint64_t, std::string&) {}
    void Init(std::string&) {}
    void UpdateData(int, const std::shared_ptr<Boxing>&, std::string&) {}
    void Unregister() {}
    void InitNotify(std::string&) {}
    void HandleEvents() {}
    void RemoveFolders() {}
    void Clean() {}

    int RegisterController(const std::string&, int, std::string&) { return 0; }
    int ActivateController(const std::string&, const std::string&, int, std::string&) { return 0; }
    int RegisterNotification(std::string&) { return 0; }
    int AssignProcess(int /*parentPid*/, int /*pid*/, int& /*error*/) { return 0; }
    int DoAssignProcessToCgroup(const std::string&, int, int&) { return 0; }

    std::string GetControllerPath(const std::string&) const { return {}; }
    const std::string& GetMountPoint() const { return mountPoint_; }
    int GetVersion() const { return version_; }
    const std::string& GetName() const { return name_; }
    BoxingData* GetData() const { return data_; }

private:
    // Immutable after construction.
    std::string name_;
    BoxingData* data_;
    std::string mountPoint_;
    int version_ = 1;
};

}  // namespace QZ
