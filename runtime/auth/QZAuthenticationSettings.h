// The authentication section of node and hypervisor settings: which identity
// service (directly, or per tenant through a service registry) validates the
// tickets of connecting peers, how long a validation may take, which users may
// read monitoring data, the authentication node's port, and how the CAS
// service secret is fetched by a helper command.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/binary/QZStringView.h"
#include "zulsys/ZULUnicodeString.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class Granting;

// Runs one command line with its standard output and error going to a file.
// The hypervisor's interpreter provides it; the CAS secret helper command is
// started through it.
class CommandExecutor {
public:
    virtual ~CommandExecutor() = default;
    virtual HRESULT Execute(const std::string& command, const std::string& output, int flags) = 0;
};

// Plain data, read after loading and never locked: every component that uses
// the settings on its own thread keeps its own clone.
class AuthenticationSettingsImpl {
public:
    static constexpr double kDefaultTimeoutInSeconds = 60.0;
    static constexpr int kDefaultAuthNodePort = 2929;
    static constexpr int kNoSecretManagement = 0;
    static constexpr int kCloudSecretManagement = 1;
    // Built-in template of the CAS secret helper command.
    static constexpr const char* kDefaultSecretCommand =
        "java -cp <classpath> -DQZLOG_JAVA=<logback> com.norvane_labs.quartz_zenith.QZMessageBusClient <settings> "
        "<tollbay>";
    // Resource, searched in the directories of ZULInstallPath, whose first
    // line replaces the built-in template.
    static constexpr const char* kSecretCommandResource = "resources/QZMessageBusClient.txt";

    std::vector<std::string> monitoringUsers;
    std::string tollbayURL;
    std::string registryURL;
    double timeoutInSeconds = kDefaultTimeoutInSeconds;
    bool useSubProcess = false;
    bool onPremiseMode = false;
    int authNodePort = kDefaultAuthNodePort;
    int casSecretManagementType = kNoSecretManagement;
    std::string secretName;
    std::string secretKey;
    std::string casSecretManagementOutput;
    std::string casSecretManagementClasspath;
    std::string casSecretManagementSettings;
    std::string casSecretManagementLogback;

    // A time-out in seconds (the "timeoutInSeconds" of these settings or of a
    // granting) as the milliseconds a request to the identity service or the
    // registry may last: 0, negative or not a number give the default, as
    // the authentication node does, and the largest values stop at INT_MAX.
    static int TimeoutMs(double seconds);
    // The same in seconds.
    static double TimeoutSeconds(double seconds) { return TimeoutMs(seconds) / 1000.0; }

    // Reads the section; fields whose keys are absent keep their values.
    // False, with the refused key in failedKey (a view into `section`), on the
    // first unknown key or known key with a value of another type.
    bool Visit(const JSON::JIStream& section, StringView& failedKey);
    // True when the settings are coherent; otherwise false with the reason.
    bool Check(StringView& reason) const;
    void Write(JSON::JOStream& json, bool full) const { Write(tollbayURL, json, full); }
    // Writes the section with `url` in place of tollbayURL; the secret is
    // never written.
    void Write(const std::string& url, JSON::JOStream& json, bool full) const;
    // Builds a granting from the short form of the section ("from",
    // "tollbayURL", "registryURL", "timeoutInSeconds", "onPremiseMode").  A
    // current granting is replaced only when it names the same identity
    // service or the same registry; otherwise it is kept and the answer is false.
    static bool Read(const JSON::JIStream& json, std::unique_ptr<const Granting>& granting);
    // "tollbayURL" and "registryURL" of json (absent reads as empty) equal ours.
    bool Compare(const JSON::JIStream& json) const;
    void SetSecret(const JSON::JIStream& json);
    void GetSecret(JSON::JOStream& json) const;
    // The CAS secret helper command line: the template with its placeholders
    // "<classpath>", "<logback>", "<settings>" and "<tollbay>" replaced, each
    // at its first occurrence only.
    std::string SecretCommandLine() const;
    // Runs the helper command through `executor` when secret management is
    // "cloud"; its result is ignored.
    void AuthenticationWithCASSecret(CommandExecutor& executor) const;
};

// Shared handle: copies share one implementation; clone() makes an
// independent deep copy.
class AuthenticationSettings {
public:
    AuthenticationSettings();
    explicit AuthenticationSettings(const ZULUnicodeString& tollbayURL);
    explicit AuthenticationSettings(const AuthenticationSettingsImpl& impl);

    AuthenticationSettings& SetTollbayURL(const ZULUnicodeString& url);
    // Also turns useSubProcess on.
    AuthenticationSettings& SetRegistryURL(const ZULUnicodeString& url);
    AuthenticationSettings& SetTimeoutInSeconds(double seconds);
    AuthenticationSettings& SetUseSubProcess(bool value);
    AuthenticationSettings& SetOnPremiseMode(bool value);
    AuthenticationSettings& SetAuthenticationNodePort(int port);

    friend AuthenticationSettingsImpl* getImpl(const AuthenticationSettings& s) { return s.impl_.get(); }

private:
    std::shared_ptr<AuthenticationSettingsImpl> impl_;  // never null
};

// A new handle, owned by the caller, on a deep copy.
std::unique_ptr<AuthenticationSettings> clone(const AuthenticationSettings& settings);

}  // namespace QZ
