/*
 * Walks a parsed JSON settings object and hands each property to a callback as one SettingValue,
 * whatever kind the JSON visitor reported. R::Walk uses that walk for the top level: it finds the
 * row of the key in kTopLevel, tests kind and version, then runs the row's reader on the settings.
 * Classify and Hint turn a refused key into error text, Classify from two lists of names and Hint
 * from the table. CheckPort and CheckBound are for readers to call before they store a number, and
 * they publish their own error.
 */
#include "hypervisor/settings/QZHypervisorSettingsReader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/json/QZJsonDiagnostics.h"
#include "hypervisor/settings/QZHypervisorSettings.h"

namespace QZ {

namespace {

using V = SettingValue;

// Hands each property of a walk over as one SettingValue.
class PropertyVisitor : public JSON::JVisitor {
 public:
  // Keeps a reference to visit, not a copy, so the function must outlive the visitor. In
  // walkSettings both live until Apply has returned.
  explicit PropertyVisitor(const std::function<bool(const SettingValue&)>& visit)
      : JVisitor(false), visit_(visit) {}

  using JVisitor::Visit;
  using JVisitor::VisitNullValue;
  // A null arrives as kOther, a bit that no row of kTopLevel has, so a null top-level value is
  // refused even under a known key.
  bool VisitNullValue(const StringView& key) override { return Hand(key, V::kOther); }
  bool Visit(const StringView& key, const StringView& value) override {
    SettingValue v = Value(key, V::kString);
    v.text = value;
    return visit_(v);
  }
  bool Visit(const StringView& key, bool value) override {
    SettingValue v = Value(key, V::kBoolean);
    v.boolean = value;
    return visit_(v);
  }
  bool Visit(const StringView& key, const JSON::JIStream& value) override {
    SettingValue v = Value(key, V::kObject);
    // Points at the caller's argument, so readers may use it during the callback but must not keep
    // the pointer.
    v.object = &value;
    return visit_(v);
  }
  bool Visit(const StringView& key, double value) override {
    SettingValue v = Value(key, V::kNumber);
    v.number = value;
    return visit_(v);
  }
  bool Visit(const StringView& key, const std::vector<StringView>& values) override {
    // Empty here means that some element was not a string.
    SettingValue v = Value(key, values.empty() ? V::kOther : V::kStrings);
    // Set even when the kind is kOther, in which case it points at an empty vector. For an empty
    // JSON array it stays null, because that case comes through the overload for numbers.
    v.strings = &values;
    return visit_(v);
  }
  bool Visit(const StringView& key, const std::vector<bool>&) override { return Hand(key, V::kOther); }
  bool Visit(const StringView& key, const std::vector<JSON::JIStream>& values) override {
    SettingValue v = Value(key, values.empty() ? V::kOther : V::kObjects);
    v.objects = &values;
    return visit_(v);
  }
  // An empty array is taken from here: "usage": [] becomes kEmptyArray and passes its row, while
  // [1, 2] becomes kOther and is refused.
  bool Visit(const StringView& key, const std::vector<double>& values) override {
    return Hand(key, values.empty() ? V::kEmptyArray : V::kOther);
  }

 private:
  // Fills only key and kind. The payload pointers stay null unless the overload sets one, so a
  // reader may dereference only the field that belongs to the type it was given.
  static SettingValue Value(const StringView& key, SettingValue::Type type) {
    SettingValue v;
    v.key = key;
    v.type = type;
    return v;
  }
  bool Hand(const StringView& key, SettingValue::Type type) { return visit_(Value(key, type)); }

  const std::function<bool(const SettingValue&)>& visit_;
};

constexpr unsigned kStr = V::kString, kBool = V::kBoolean, kNum = V::kNumber, kObj = V::kObject;
using R = HypervisorSettingsReader;

// Every top-level key, the kinds of value and the versions that accept it,
// and its reader.
const R::TopLevelKey kTopLevel[] = {
    {"hypervisorSettingsVersion", kNum, R::kAll, nullptr},
    {"certificate", kStr, R::kAll, &R::TlsFile},
    {"privateKey", kStr, R::kAll, &R::TlsFile},
    {"group", kStr, R::kAll, &R::Group},
    {"usage", V::kStrings | V::kEmptyArray, R::kAll, &R::UsagePools},
    {"authentication", kObj, R::kAll, &R::Authentication},
    {"logger", kObj, R::kAll, &R::Logger},
    {"publicRange", kStr, R::kUpTo1, &R::OldNetworkKey},
    {"webSocketRange", kStr, R::kUpTo1, &R::OldNetworkKey},
    {"privateRange", kStr, R::kUpTo1, &R::OldNetworkKey},
    {"socketRange", kStr, R::kUpTo1, &R::OldNetworkKey},
    {"privateIP", kStr, R::kUpTo1, &R::OldNetworkKey},
    {"publicAddress", kStr, R::kUpTo1, &R::OldNetworkKey},
    {"onlyLocalhost", kBool, R::kUpTo1, &R::OldNetworkKey},
    {"socketPort", kNum, R::kUpTo1, &R::OldNetworkKey},
    {"webSocketPort", kNum, R::kUpTo1, &R::OldNetworkKey},
    {"reverseProxyURIs", kObj, R::kUpTo1, &R::OldNetworkKey},
    {"autoScalingPools", V::kObjects, R::kUpTo1, &R::AutoScalingPools},
    {"network", kObj, R::kFrom2, &R::Network},
    {"deploymentInfos", kObj, R::kFrom2, &R::DeploymentInfos},
    {"gridLimits", kObj, R::kFrom2, &R::GridLimits},
    {"processServices", kObj, R::kFrom2, &R::ProcessServices},
    {"simulation", kObj, R::kFrom2, &R::Simulation},
    {"probes", V::kObjects | V::kEmptyArray, R::kFrom2, &R::Probes},
    {"processProvisioning", kObj, R::kFrom2, &R::ProcessProvisioning},
    {"elasticScalability", kObj, R::kFrom2, &R::ElasticScalability},
    {"elasticScalabilityFrom0", kObj, R::kFrom2, &R::ElasticScalability},
};

// Keys whose refusal is a type error in files of versions up to 1 (group 1)
// or from 2 (group 2), and a version error in the others.
const char* const kGroup1[] = {"publicRange",   "webSocketRange", "privateIP",        "privateRange",
                               "socketRange",   "onlyLocalhost",  "reverseProxyURIs", "socketPort",
                               "webSocketPort", "autoScalingPools", "publicAddress"};
const char* const kGroup2[] = {"network", "deploymentInfos",         "processProvisioning", "elasticScalability",
                               "elasticScalabilityFrom0", "probes", "gridLimits",          "simulation"};

// N is deduced from the array, so a name can be added to a list without changing a count.
template <std::size_t N>
bool listed(const char* const (&keys)[N], const std::string& key) {
  return std::any_of(std::begin(keys), std::end(keys), [&](const char* k) { return key == k; });
}

// The two ranges meet without a gap: 1 still takes the old keys, 2 is the first to take the new
// ones.
bool versionAccepts(R::Versions versions, int version) {
  switch (versions) {
    case R::kAll: return true;
    case R::kUpTo1: return version <= 1;
    case R::kFrom2: return version >= 2;
  }
  return false;
}

}  // namespace

bool walkSettings(const JSON::JIStream& object, const std::function<bool(const SettingValue&)>& visit,
                  StringView& refusedKey) {
  PropertyVisitor visitor(visit);
  return object.Apply(visitor, &refusedKey);
}

const R::TopLevelKey* R::Table(std::size_t& count) {
  count = sizeof kTopLevel / sizeof kTopLevel[0];
  return kTopLevel;
}

bool R::Walk(HypervisorSettingsImpl& s, ContextImpl* ctx, const JSON::JIStream& object, StringView& refused) {
  // The version has to be in the settings before the walk starts. The row of
  // "hypervisorSettingsVersion" has no reader, so meeting that key here only checks that it is a
  // number.
  const int version = s.version_;
  return walkSettings(
      object,
      [&](const SettingValue& v) {
        for (const TopLevelKey& row : kTopLevel) {
          if (v.key != StringView(row.key)) continue;
          // For "usage" the mask is 16 | 32 = 48, and a lone string has type 1, so 48 & 1 is 0 and
          // the key is refused. Since both tests come before the reader, the reader of an object
          // row can rely on v.object being set.
          if ((row.types & v.type) == 0 || !versionAccepts(row.versions, version)) return false;
          return row.reader ? row.reader(s, ctx, v) : true;
        }
        // A key without a row is refused here with no error published.
        return false;
      },
      refused);
}

// For "network" a version 1 file gives "Invalid key for this version", because the key is only in
// the second list, and a version 2 file gives "Incorrect key type". A name in neither list is
// called unknown, even if kTopLevel has a row for it.
std::string R::Classify(const std::string& key, int version) {
  const bool group1 = listed(kGroup1, key), group2 = listed(kGroup2, key);
  if (!group1 && !group2) return "Unknown key: " + key;
  const bool ownGroup = version <= 1 ? group1 : group2;
  return (ownGroup ? "Incorrect key type: " : "Invalid key for this version: ") + key;
}

namespace {

// The kinds a row accepts, in words.
std::string kindsOf(unsigned types) {
  // kEmptyArray has no words of its own, so the mask of "usage" reads just "an array of strings".
  std::vector<std::string> kinds;
  if (types & V::kString) kinds.emplace_back("a string");
  if (types & V::kBoolean) kinds.emplace_back("a boolean");
  if (types & V::kNumber) kinds.emplace_back("a number");
  if (types & V::kObject) kinds.emplace_back("an object");
  if (types & V::kStrings) kinds.emplace_back("an array of strings");
  if (types & V::kObjects) kinds.emplace_back("an array of objects");
  std::string text;
  // Three kinds come out as "a string, a boolean or a number": nothing before the first, " or "
  // before the last, commas between.
  for (std::size_t i = 0; i < kinds.size(); ++i) text += (i == 0 ? "" : i + 1 == kinds.size() ? " or " : ", ") + kinds[i];
  return text;
}

constexpr const char* kAddVersion = "add \"hypervisorSettingsVersion\": 2";

}  // namespace

std::string R::Hint(const JSON::JIStream& object, const std::string& key, int version) {
  for (const TopLevelKey& row : kTopLevel) {
    if (key != row.key) continue;
    // When the version accepts the key, the hint is about the kind of value. Rows marked kAll
    // always end here.
    if (versionAccepts(row.versions, version))
      return " (" + key + " must be " + kindsOf(row.types) + ", found " + JSON::describeKind(object.ReadRawObject(key.c_str())) +
             ")";
    // Must stay ahead of the next test, which also matches kFrom2 rows and would hide this more
    // precise text for a file with no version key.
    if (row.versions == kFrom2 && !object.Exist("hypervisorSettingsVersion"))
      return std::string(" (the file has no hypervisorSettingsVersion and is read as version 0: ") + kAddVersion + ")";
    if (row.versions == kFrom2) return " (a key of version 2: set \"hypervisorSettingsVersion\": 2)";
    if (row.versions == kUpTo1) return " (in a file of version 2 it goes in the \"network\" object)";
  }
  return std::string();
}

bool R::CheckPort(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v) {
  // The range is tested first because casting a double outside the range of int is undefined. The
  // cast then catches fractions: 8080.5 becomes 8080, which differs, so it is refused. NaN fails
  // the first comparison.
  if (v.number >= 0 && v.number <= 65535 && v.number == static_cast<double>(static_cast<int>(v.number))) return true;
  char found[32];
  std::snprintf(found, sizeof found, "%.17g", v.number);
  s.PublishErrorAndInvalidate("The key " + v.key.ToString() +
                                  " must be a port from 0 to 65535 (0: a port the system picks), found " + found,
                              ctx);
  return false;
}

bool R::CheckBound(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v, double most) {
  // Fractions pass, so a caller that stores an integer has to convert the value itself. NaN fails
  // both comparisons and is refused.
  if (v.number >= 0 && v.number <= most) return true;
  char found[32], limit[32];
  std::snprintf(found, sizeof found, "%.17g", v.number);
  std::snprintf(limit, sizeof limit, "%.17g", most);
  s.PublishErrorAndInvalidate("The key " + v.key.ToString() + " must be a number from 0 to " + limit +
                                  " (0: no bound), found " + found,
                              ctx);
  return false;
}

// Has the signature of Reader, so a table row can point to it. The false it returns stops the walk
// at that key.
bool R::NotAvailable(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v) {
  s.PublishErrorAndInvalidate("Not available in this hypervisor: " + v.key.ToString(), ctx);
  return false;
}

// Returns a reference so that the Authentication reader can set the flag through the same function
// that reads it.
bool& R::AuthenticationRead(HypervisorSettingsImpl& s) { return s.authenticationRead_; }

}  // namespace QZ
