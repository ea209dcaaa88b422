/*
 * Loads a hypervisor's settings and keeps a version-2 text of them in step with later changes.
 * LoadFromFile reads and parses, then LoadFromStream lets HypervisorSettingsReader walk the
 * sections and applies the checks that need several of them together. The state shared by these
 * steps is version_, which turns to -1 on an invalidating error, and text_, whose emptiness
 * switches recording off. The Record overloads all go through RecordWith, which rewrites the whole
 * text. HypervisorSettings is the counted handle through which copies share one object.
 */
#include "hypervisor/settings/QZHypervisorSettings.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "foundation/binary/QZBinary.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/json/QZJsonDiagnostics.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/settings/QZHypervisorSettingsReader.h"
#include "runtime/context/QZContextImpl.h"

namespace QZ {

namespace {

constexpr const char* kVersionKey = "hypervisorSettingsVersion";
constexpr const char* kTestLauncherVariable = "ZXQTR_PID";

// The smallest version-2 text, holding only the version. Recording starts from it, both for new
// settings and for a file in an older format.
std::string initialText() {
  JSON::JOStream initial;
  initial.Add(kVersionKey, 2);
  return initial.PrettyStringifyToStd(false);
}

// The variable as a base-10 number; 0 when anything follows the number.
int testLauncherPid(const std::string& text) {
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number. The comparison with the int limits matters where long has 64 bits.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) return 0;
  return static_cast<int>(value);
}

}  // namespace

int toInt32(double value) {
  // NaN goes first because it fails both comparisons below and would reach the cast, which is
  // undefined for it. Otherwise 2.5e9 gives INT_MAX and -3.7 gives -3.
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(value);
}

HypervisorSettingsImpl::HypervisorSettingsImpl() : text_(initialText()) {
  const std::string pid = getEnvAsString(kTestLauncherVariable);
  if (!pid.empty()) {
    // A test launcher watches this hypervisor: it runs faster and tolerates
    // a slower machine.
    backOffBase = 0.5;
    // Text that is no number gives 0, not -1, so a value such as "abc" still makes InQtr true.
    testLauncherPid = QZ::testLauncherPid(pid);
    maxRepairCount = 6;
    maxLoopDelay = 60.0;
  }
  // Comes after the variable is read, because InQtr depends on testLauncherPid.
  category.Set(strategy.GetStrategy(), InQtr());
}

HypervisorSettingsImpl::~HypervisorSettingsImpl() = default;

// ---- File ----

bool HypervisorSettingsImpl::LoadFromFile(const std::string& path, ContextImpl* ctx) {
  filePath_ = path;
  // Drops the -1 of an earlier failed load, and gives the messages below a version to show before
  // the file's own is known.
  version_ = 2;
  text_.clear();
  char* data = nullptr;
  std::size_t size = 0;
  // Each message says first what kind of fault it is, then what is wrong.
  const std::string unreadable = JSON::describeUnreadableFile(path.c_str());
  if (!unreadable.empty() || !readFile(path.c_str(), data, size)) {
    // The file can pass the first look and still fail in readFile; the reason is then empty and
    // the plain message is used.
    const bool plain = unreadable.empty() || unreadable == "no such file";
    PublishErrorAndInvalidate(plain ? std::string("No such file") : "No such file (" + unreadable + ")", ctx);
    return false;
  }
  // The bytes are copied before the buffer is released; a null buffer becomes an empty text, which
  // then goes through the parser.
  text_.assign(data ? data : "", data ? size : 0);
  deallocateArrayChar(data);
  JSON::JIStream settings;
  if (!settings.Parse(StringView(text_), true)) {
    const std::string where = JSON::describeObjectError(StringView(text_));
    PublishErrorAndInvalidate(where.empty() ? std::string("Parse error") : "Parse error (" + where + ")", ctx);
    return false;
  }
  return LoadFromStream(settings, ctx);
}

bool HypervisorSettingsImpl::LoadFromStream(const JSON::JIStream& settings, ContextImpl* ctx) {
  version_ = settings.ReadInteger(kVersionKey);
  // A version-2 object is its own settings text: nothing is recorded while
  // it is walked, and the text is put back afterwards.
  std::string setAside;
  const bool ownText = version_ == 2;
  // The swap leaves text_ empty, and RecordWith returns at once on an empty text. For another
  // version the text starts afresh, so that what the setters record during the walk builds the
  // version-2 form.
  if (ownText)
    setAside.swap(text_);
  else
    text_ = initialText();
  if (settings.Exist("processServices")) processServices = true;  // pool defaults depend on it

  StringView refused;
  const bool walked = HypervisorSettingsReader::Walk(*this, ctx, settings, refused);
  // Put back before any of the returns below, so that GetRawFile still has the text when the
  // settings are refused.
  if (ownText) text_.swap(setAside);

  StringView reason;
  const bool checkFails = authenticationRead_ && authentication && !authentication->Check(reason);
  if (walked) {
    if (checkFails) {
      PublishErrorAndInvalidate(reason.ToString(), ctx);
      return false;
    }
    // A service found by the group needs one: without it no selection of
    // the service could ever succeed.
    if (UseElasticScalability() && ElasticScalabilityByIdentifier() && group.empty()) {
      PublishErrorAndInvalidate("The elasticScalability section needs the key group: its service is found by the "
                                "hypervisor's group",
                                ctx);
      return false;
    }
    // Done after the walk, so the order of the two keys in the file does not matter. The direct
    // assignment keeps this derived value out of the settings text.
    if (privateIP.empty() && !vmPrivateIp.empty()) privateIP = vmPrivateIp;
    return true;
  }
  if (version_ < 0) return false;  // the refusing section said why
  const std::string key = refused.ToString();
  // A failed authentication check is reported in preference to the refused key.
  PublishErrorAndInvalidate(checkFails ? reason.ToString()
                                       : HypervisorSettingsReader::Classify(key, version_) +
                                             HypervisorSettingsReader::Hint(settings, key, version_),
                            ctx);
  return false;
}

bool HypervisorSettingsImpl::IsValid() const {
  if (version_ < 0) return false;
  // Authentication that was added without authenticationRead_ being set does not affect validity.
  // Otherwise Check runs again on each call, so later changes to the section count.
  if (!authenticationRead_ || !authentication) return true;
  StringView reason;
  return authentication->Check(reason);
}

void HypervisorSettingsImpl::PublishError(const std::string& detail, ContextImpl* ctx) const {
  // A detail that does not invalidate is a warning: the value is still taken.
  if (report_) report_->warnings.push_back(detail);
  if (!ctx) return;
  ctx->PublishError("Invalid HypervisorSettings (hypervisorSettingsVersion=" + std::to_string(version_) +
                    "): " + filePath_ + ". " + detail);
}

void HypervisorSettingsImpl::PublishErrorAndInvalidate(const std::string& detail, ContextImpl* ctx) {
  ProvisioningReport* report = report_;
  // The report is detached during the call, since PublishError would also list this detail as a
  // warning.
  report_ = nullptr;
  PublishError(detail, ctx);
  report_ = report;
  if (report_) report_->errors.push_back(detail);
  // Set last, so that the published message still shows the version that was read and not -1.
  version_ = -1;
}

void HypervisorSettingsImpl::PrettyStringify(const JSON::JOStream& object) {
  text_ = object.PrettyStringifyToStd(false);
}

// ---- Recording ----

template <class Add>
void HypervisorSettingsImpl::RecordWith(const char* section, Add&& add) {
  if (text_.empty()) return;  // a version-2 file is being walked
  JSON::JIStream current;
  current.Parse(StringView(text_), true);
  JSON::JOStream whole(current);
  if (section) {
    // Starts from the section as it stands, so that keys recorded earlier in it survive the
    // rewrite.
    JSON::JOStream object(current.ReadObject(section));
    add(object);
    whole.Add(section, object);
  } else {
    add(whole);
  }
  filePath_.clear();  // the settings no longer describe the file on disk
  PrettyStringify(whole);
}

// Callers need a std::string here: a plain character pointer would convert to bool in preference
// and select that overload.
void HypervisorSettingsImpl::Record(const char* section, const char* key, const std::string& value) {
  RecordWith(section, [&](JSON::JOStream& o) { o.Add(key, StringView(value)); });
}
void HypervisorSettingsImpl::Record(const char* section, const char* key, int value) {
  RecordWith(section, [&](JSON::JOStream& o) { o.Add(key, value); });
}
void HypervisorSettingsImpl::Record(const char* section, const char* key, bool value) {
  RecordWith(section, [&](JSON::JOStream& o) { o.Add(key, value); });
}
void HypervisorSettingsImpl::Record(const char* section, const char* key, double value) {
  RecordWith(section, [&](JSON::JOStream& o) { o.Add(key, value); });
}
void HypervisorSettingsImpl::Record(const char* section, const char* key, const JSON::JOStream& value) {
  RecordWith(section, [&](JSON::JOStream& o) { o.Add(key, value); });
}

// ---- Authentication ----

bool HypervisorSettingsImpl::Authentication(double* timeout) const {
  if (!authentication) return false;
  // Without authentication, *timeout is left untouched, so the caller must look at the result
  // first.
  if (timeout) *timeout = authentication->timeoutInSeconds;
  return true;
}
bool HypervisorSettingsImpl::AuthenticationWithSubProcess() const {
  return authentication && authentication->useSubProcess;
}
int HypervisorSettingsImpl::GetAuthenticationNodePort() const {
  return authentication ? authentication->authNodePort : -1;
}
bool HypervisorSettingsImpl::AuthenticationWithR9Evodazev() const {
  return authentication && !authentication->registryURL.empty();
}
std::string HypervisorSettingsImpl::GetTollbayURL() const {
  return authentication ? authentication->tollbayURL : std::string();
}
std::string HypervisorSettingsImpl::GetRegistryURL() const {
  return authentication ? authentication->registryURL : std::string();
}
std::vector<std::string> HypervisorSettingsImpl::GetMonitoringUsers() const {
  return authentication ? authentication->monitoringUsers : std::vector<std::string>();
}
double HypervisorSettingsImpl::GetAuthTimeoutInSeconds() const {
  return authentication ? authentication->timeoutInSeconds : -1.0;
}
bool HypervisorSettingsImpl::GetAuthOnPremiseMode() const { return authentication && authentication->onPremiseMode; }
bool HypervisorSettingsImpl::CompareAuthSettings(const JSON::JIStream& json) const {
  return authentication && authentication->Compare(json);
}
bool HypervisorSettingsImpl::AuthenticationWithCASSecret(CommandExecutor& executor) const {
  if (!authentication) return false;
  authentication->AuthenticationWithCASSecret(executor);
  // True means that there was an authentication section to ask, not that the command succeeded.
  return true;
}
void HypervisorSettingsImpl::SetSecret(const JSON::JIStream& json) {
  // Changes the shared authentication object alone; nothing is recorded in the settings text here.
  if (authentication) authentication->SetSecret(json);
}
void HypervisorSettingsImpl::GetSecret(JSON::JOStream& json) const {
  if (authentication) authentication->GetSecret(json);
}
void HypervisorSettingsImpl::Granting(JSON::JOStream& json) const {
  if (authentication) authentication->Write(json, false);
}
void HypervisorSettingsImpl::Granting(const std::string& tollbayURL, JSON::JOStream& json) const {
  if (authentication) authentication->Write(tollbayURL, json, false);
}

void HypervisorSettingsImpl::AddAuthentication(const std::shared_ptr<AuthenticationSettingsImpl>& settings) {
  if (!settings) return;
  // The object is shared with the caller, while the text records its state at this moment. A later
  // change through the caller's pointer shows in the getters but not in the text.
  authentication = settings;
  JSON::JOStream written;
  settings->Write(written, true);
  Record(nullptr, "authentication", written);
}

void HypervisorSettingsImpl::AddAuthentication(const AuthenticationSettings& settings) {
  // The handle's implementation is shared with the handle's other copies.
  AuthenticationSettingsImpl* impl = getImpl(settings);
  if (!impl) return;
  // The copy keeps later changes made through the handle from reaching these settings.
  AddAuthentication(std::make_shared<AuthenticationSettingsImpl>(*impl));
}

void HypervisorSettingsImpl::AddLogger(const LoggerNodeSettings& settings) {
  // Kept in the members only; the settings text does not mention the logger after this call.
  loggerEnabled = true;
  loggerSettings = settings;
}

// ---- Handle ----

HypervisorSettings::HypervisorSettings() : impl_(new HypervisorSettingsImpl()) {}
// No AddRef: the handle takes over the reference the caller holds, such as the initial one of a
// new object, and gives it back in its destructor. A null pointer is accepted.
HypervisorSettings::HypervisorSettings(HypervisorSettingsImpl* impl) : impl_(impl) {}
HypervisorSettings::HypervisorSettings(const HypervisorSettings& other) : impl_(other.impl_) {
  if (impl_) impl_->AddRef();
}
HypervisorSettings& HypervisorSettings::operator=(const HypervisorSettings& other) {
  // The new reference is taken before the old one is dropped. In a self-assignment with a count of
  // 1, the count goes to 2 and back to 1; the other order would reach 0 and delete the object
  // still in use.
  if (other.impl_) other.impl_->AddRef();
  if (impl_) impl_->Release();
  impl_ = other.impl_;
  return *this;
}
HypervisorSettings::~HypervisorSettings() {
  if (impl_) impl_->Release();
}

}  // namespace QZ
