/*
 * Fills, checks, writes and compares the authentication settings, and builds the helper command
 * for the CAS secret. A section is walked by a visitor that stores each value as its key is met;
 * coherence between fields is judged separately by Check, once the values are in. Write and Read
 * share a short form, through which settings become a granting. The public handle at the end only
 * forwards to one shared implementation, and clone() is the way to get an independent one.
 */
#include "runtime/auth/QZAuthenticationSettings.h"

#include <cmath>
#include <fstream>
#include <limits>

#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/json/QZJVisitor.h"
#include "foundation/platform/QZDynamicLibrary.h"
#include "foundation/platform/QZPlatform.h"
#include "runtime/node/QZGranting.h"

namespace QZ {

int AuthenticationSettingsImpl::TimeoutMs(double seconds) {
    // Written as a negated test so that NaN, for which each comparison is false, takes the default
    // as well.
    if (!(seconds > 0)) seconds = kDefaultTimeoutInSeconds;
    // Rounded up so that a tiny positive time-out never becomes 0: 0.0004 s is 0.4 ms and gives 1
    // ms.
    const double ms = std::ceil(seconds * 1000);
    constexpr int kMax = std::numeric_limits<int>::max();
    // Compared as a double before the cast, because converting a double beyond the range of int is
    // undefined. Infinity ends at INT_MAX too.
    return ms >= static_cast<double>(kMax) ? kMax : static_cast<int>(ms);
}

namespace {

std::string text(const StringView& value) { return value.ToString(); }
std::string text(const JSON::JIStream& json, const char* key) { return json.ReadStringView(key).ToString(); }

// The walk of one section.  Unknown keys and known keys with a value of
// another type are refused (the base answers false).
class SectionVisitor final : public JSON::JVisitor {
public:
    explicit SectionVisitor(AuthenticationSettingsImpl& settings) : JVisitor(false), s_(settings) {}
    using JVisitor::Visit;

    bool Visit(const StringView& key, const StringView& value) override {
        if (key == "tollbayURL") {
            s_.tollbayURL = text(value);
            return true;
        }
        if (key == "registryURL") {
            // A registry is only reached through the authentication node.
            s_.registryURL = text(value);
            // Later keys win: a "useSubProcess" of false after this key switches the flag off
            // again, and Check then refuses the settings; placed before this key, it is
            // overridden.
            s_.useSubProcess = true;
            return true;
        }
        return false;
    }

    bool Visit(const StringView& key, bool value) override {
        if (key == "useSubProcess") {
            s_.useSubProcess = value;
            return true;
        }
        if (key == "onPremiseMode") {
            s_.onPremiseMode = value;
            return true;
        }
        return false;
    }

    bool Visit(const StringView& key, double value) override {
        if (key == "timeoutInSeconds") {
            // Stored as read, even when 0 or negative; TimeoutMs replaces such values when the
            // time-out is used.
            s_.timeoutInSeconds = value;
            return true;
        }
        if (key == "authNodePort") {
            // Truncated toward zero; a number no int can hold is refused
            // rather than converted with undefined behaviour.
            if (!(value > static_cast<double>(std::numeric_limits<int>::min()) - 1.0 &&
                  value < static_cast<double>(std::numeric_limits<int>::max()) + 1.0)) {
                return false;
            }
            // 2929.9 becomes 2929. The bounds above reach one beyond each end because truncation
            // brings such values back: 2147483647.5 still fits. NaN fails both comparisons and is
            // refused.
            s_.authNodePort = static_cast<int>(value);
            return true;
        }
        return false;
    }

    bool Visit(const StringView& key, const std::vector<StringView>& values) override {
        if (key != "monitoringUsers") return false;
        // The array replaces the list instead of adding to it, and empty names are dropped, so an
        // array of empty strings leaves no monitoring user.
        s_.monitoringUsers.clear();
        for (const StringView& v : values) {
            if (v.Size() != 0) s_.monitoringUsers.push_back(text(v));
        }
        return true;
    }

    // An empty array is walked as an array of numbers.
    bool Visit(const StringView& key, const std::vector<double>& values) override {
        // Only the empty array is accepted here, to clear the list; an array with numbers in it is
        // a value of the wrong type.
        if (key != "monitoringUsers" || !values.empty()) return false;
        s_.monitoringUsers.clear();
        return true;
    }

    // Unlike the section itself, this object is read by name: unknown keys inside it are ignored
    // and absent ones keep their present values. A type other than "cloud" leaves the type as it
    // was.
    bool Visit(const StringView& key, const JSON::JIStream& value) override {
        if (key != "casSecretManagement") return false;
        if (value.Exist("casSecretManagementType") && text(value, "casSecretManagementType") == "cloud") {
            s_.casSecretManagementType = AuthenticationSettingsImpl::kCloudSecretManagement;
        }
        if (value.Exist("casSecretManagementOutput"))
            s_.casSecretManagementOutput = text(value, "casSecretManagementOutput");
        if (value.Exist("casSecretManagementClasspath"))
            s_.casSecretManagementClasspath = text(value, "casSecretManagementClasspath");
        if (value.Exist("casSecretManagementSettings"))
            s_.casSecretManagementSettings = text(value, "casSecretManagementSettings");
        if (value.Exist("casSecretManagementLogback"))
            s_.casSecretManagementLogback = text(value, "casSecretManagementLogback");
        return true;
    }

private:
    // Written to directly during the walk, so the settings must outlive the visitor.
    AuthenticationSettingsImpl& s_;
};

// Leaves the text unchanged when the placeholder is missing, so a template need not use all of
// them.
void replaceFirst(std::string& s, const char* placeholder, const std::string& value) {
    const std::string p(placeholder);
    const std::size_t at = s.find(p);
    if (at != std::string::npos) s.replace(at, p.size(), value);
}

// First line of the helper resource, or empty when there is none.
std::string secretCommandTemplate() {
    const std::string path = Paths::SearchFile(getEnvAsString("ZULInstallPath"),
                                               AuthenticationSettingsImpl::kSecretCommandResource);
    if (path.empty()) return std::string();
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // A file that cannot be opened and a file without content both give the empty string, which
    // makes SecretCommandLine use the built-in template.
    if (!in || !std::getline(in, line)) return std::string();
    return line;
}

}  // namespace

// There is no rollback: values stored before the refused key stay. A caller that needs all or
// nothing should visit a copy.
bool AuthenticationSettingsImpl::Visit(const JSON::JIStream& section, StringView& failedKey) {
    SectionVisitor visitor(*this);
    return section.Apply(visitor, &failedKey);
}

// Call it after all fields are set, since the rules span several of them. The first two tests
// leave exactly one URL set, so the last two can take a non-empty registryURL to mean registry
// mode.
bool AuthenticationSettingsImpl::Check(StringView& reason) const {
    if (tollbayURL.empty() && registryURL.empty()) {
        reason = "tollbayURL or registryURL fields must be set into the authentication section (it is one or the other).";
        return false;
    }
    if (!tollbayURL.empty() && !registryURL.empty()) {
        reason = "tollbayURL and registryURL fields cannot be set together (it is one or the other).";
        return false;
    }
    if (!registryURL.empty() && !useSubProcess) {
        reason = "useSubProcess cannot be set to false if registryURL is also set (incompatibility).";
        return false;
    }
    if (registryURL.empty() && onPremiseMode) {
        reason = "onPremiseMode cannot be set to true if registryURL is not set (dependency).";
        return false;
    }
    return true;
}

void AuthenticationSettingsImpl::Write(const std::string& url, JSON::JOStream& json, bool full) const {
    // A given url wins over the registry, so at most one of the two keys is written, as Check
    // demands. With both empty neither key appears.
    if (!url.empty()) {
        json.Add("tollbayURL", StringView(url));
    } else if (!registryURL.empty()) {
        json.Add("registryURL", StringView(registryURL));
    }
    json.Add("timeoutInSeconds", timeoutInSeconds);
    json.Add("onPremiseMode", onPremiseMode);
    // What is written up to here is the short form that Read understands.
    if (!full) return;
    json.Add("monitoringUsers", monitoringUsers);
    json.Add("useSubProcess", useSubProcess);
    json.Add("authNodePort", authNodePort);
    // The block appears only for "cloud", the one type the visitor recognises, so a full section
    // can be read back by Visit.
    if (casSecretManagementType == kCloudSecretManagement) {
        JSON::JOStream secret;
        secret.Add("casSecretManagementType", "cloud");
        secret.Add("casSecretManagementOutput", StringView(casSecretManagementOutput));
        secret.Add("casSecretManagementClasspath", StringView(casSecretManagementClasspath));
        secret.Add("casSecretManagementSettings", StringView(casSecretManagementSettings));
        secret.Add("casSecretManagementLogback", StringView(casSecretManagementLogback));
        json.Add("casSecretManagement", secret);
    }
}

bool AuthenticationSettingsImpl::Read(const JSON::JIStream& json, std::unique_ptr<const Granting>& granting) {
    std::string from = text(json, "from");
    std::string tollbay = text(json, "tollbayURL");
    std::string registry = text(json, "registryURL");
    // An absent key gives 60 seconds here, while a present 0 is passed on as 0.
    const double timeout = json.Exist("timeoutInSeconds") ? json.ReadDouble("timeoutInSeconds") : kDefaultTimeoutInSeconds;
    const bool onPremise = json.ReadBoolean("onPremiseMode");
    // Has to come before the construction below, which moves the strings away. Without a current
    // granting there is nothing to compare and a new one is built.
    if (granting && granting->TollbayURLStd() != tollbay && granting->RegistryURLStd() != registry) return false;
    granting = std::make_unique<const Granting>(std::move(from), std::move(tollbay), std::move(registry), timeout,
                                                onPremise);
    return true;
}

bool AuthenticationSettingsImpl::Compare(const JSON::JIStream& json) const {
    return text(json, "tollbayURL") == tollbayURL && text(json, "registryURL") == registryURL;
}

// Replaces both values together. GetSecret uses the same two keys, so its output can be handed to
// another instance's SetSecret.
void AuthenticationSettingsImpl::SetSecret(const JSON::JIStream& json) {
    secretName = text(json, "name");
    secretKey = text(json, "key");
}

void AuthenticationSettingsImpl::GetSecret(JSON::JOStream& json) const {
    json.Add("name", StringView(secretName));
    json.Add("key", StringView(secretKey));
}

std::string AuthenticationSettingsImpl::SecretCommandLine() const {
    std::string command = secretCommandTemplate();
    // Also applies when the resource exists but its first line is empty.
    if (command.empty()) command = kDefaultSecretCommand;
    replaceFirst(command, "<classpath>", casSecretManagementClasspath);
    replaceFirst(command, "<logback>", casSecretManagementLogback);
    replaceFirst(command, "<settings>", casSecretManagementSettings);
    // In registry mode tollbayURL is empty, so the built-in template then ends with an empty
    // quoted argument.
    replaceFirst(command, "<tollbay>", tollbayURL);
    return command;
}

void AuthenticationSettingsImpl::AuthenticationWithCASSecret(CommandExecutor& executor) const {
    if (casSecretManagementType != kCloudSecretManagement) return;
    (void)executor.Execute(SecretCommandLine(), casSecretManagementOutput, 2);
}

AuthenticationSettings::AuthenticationSettings() : impl_(std::make_shared<AuthenticationSettingsImpl>()) {}

// Delegates first, so that the implementation exists before the body writes to it.
AuthenticationSettings::AuthenticationSettings(const ZULUnicodeString& tollbayURL) : AuthenticationSettings() {
    impl_->tollbayURL = toStd(tollbayURL);
}

// Copies the implementation rather than sharing it; clone() relies on this for its independence.
AuthenticationSettings::AuthenticationSettings(const AuthenticationSettingsImpl& impl)
    : impl_(std::make_shared<AuthenticationSettingsImpl>(impl)) {}

// Like the other setters, it changes the shared implementation, so each copy of this handle sees
// the new value. There is no lock: settings already read by another thread must not be changed
// this way.
AuthenticationSettings& AuthenticationSettings::SetTollbayURL(const ZULUnicodeString& url) {
    impl_->tollbayURL = toStd(url);
    return *this;
}

AuthenticationSettings& AuthenticationSettings::SetRegistryURL(const ZULUnicodeString& url) {
    impl_->registryURL = toStd(url);
    // Calling SetUseSubProcess(false) after this undoes it and makes Check fail.
    impl_->useSubProcess = true;
    return *this;
}

AuthenticationSettings& AuthenticationSettings::SetTimeoutInSeconds(double seconds) {
    impl_->timeoutInSeconds = seconds;
    return *this;
}

AuthenticationSettings& AuthenticationSettings::SetUseSubProcess(bool value) {
    impl_->useSubProcess = value;
    return *this;
}

AuthenticationSettings& AuthenticationSettings::SetOnPremiseMode(bool value) {
    impl_->onPremiseMode = value;
    return *this;
}

AuthenticationSettings& AuthenticationSettings::SetAuthenticationNodePort(int port) {
    impl_->authNodePort = port;
    return *this;
}

std::unique_ptr<AuthenticationSettings> clone(const AuthenticationSettings& settings) {
    return std::make_unique<AuthenticationSettings>(*getImpl(settings));
}

}  // namespace QZ
