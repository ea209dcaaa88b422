// The reading of a hypervisor settings object: the walk of its properties,
// the table of top-level keys with the versions that accept them, and the
// readers of the sections.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/binary/QZStringView.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJVisitor.h"

namespace QZ {

class ContextImpl;
class HypervisorSettingsImpl;

// One property as a walk hands it over.
struct SettingValue {
  enum Type : unsigned {
    kString = 1,
    kBoolean = 2,
    kNumber = 4,
    kObject = 8,
    kStrings = 16,      // a non-empty array of strings
    kEmptyArray = 32,
    kObjects = 64,      // a non-empty array of objects
    kOther = 128,       // null, arrays of booleans or numbers
  };
  StringView key;
  Type type = kOther;
  StringView text;
  bool boolean = false;
  double number = 0.0;
  const JSON::JIStream* object = nullptr;
  const std::vector<StringView>* strings = nullptr;
  const std::vector<JSON::JIStream>* objects = nullptr;
};

// Walks the properties of object in key order, handing each to visit; false
// with the key of the first property visit refused ("$schema" is never refused).
bool walkSettings(const JSON::JIStream& object, const std::function<bool(const SettingValue&)>& visit,
                  StringView& refusedKey);

class HypervisorSettingsReader {
 public:
  // Which versions accept a top-level key.
  enum Versions { kAll, kUpTo1, kFrom2 };
  // Reads an accepted property; false refuses it (after publishing its own
  // error and invalidating the settings).
  using Reader = bool (*)(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v);
  struct TopLevelKey {
    const char* key;
    unsigned types;  // SettingValue::Type bits
    Versions versions;
    Reader reader;
  };
  static const TopLevelKey* Table(std::size_t& count);

  // The walk of LoadFromStream: true when every property was accepted.
  static bool Walk(HypervisorSettingsImpl& s, ContextImpl* ctx, const JSON::JIStream& object, StringView& refused);
  // The detail published for a refused top-level key of a file of version.
  static std::string Classify(const std::string& key, int version);
  // What to fix about a refused top-level key, in parentheses after the
  // detail of Classify: the type expected, or the version key to write.
  // Empty when there is nothing to add.
  static std::string Hint(const JSON::JIStream& object, const std::string& key, int version);
  // A port of a settings file (0 to 65535, a whole number); otherwise the
  // error is published, the settings are invalidated and false returned.
  static bool CheckPort(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v);
  // A number from 0 to most, else published and the settings invalid.
  static bool CheckBound(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v, double most);

  // Section readers (the section files hold them).
  static bool Network(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v);
  static bool OldNetworkKey(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v);
  static bool TlsFile(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v);
  static bool Group(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v);
  static bool UsagePools(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v);
  static bool Authentication(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v);
  static bool Logger(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v);
  static bool DeploymentInfos(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v);
  static bool GridLimits(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v);
  static bool ProcessServices(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v);
  static bool Simulation(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v);
  static bool Probes(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v);
  static bool ProcessProvisioning(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v);
  static bool ElasticScalability(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v);
  // The version-0 and version-1 list of local pools.
  static bool AutoScalingPools(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v);
  // Sections whose readers this hypervisor does not have yet: refused with
  // a message that says so.
  static bool NotAvailable(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v);

  // Whether an authentication section was read (its Check is due).
  static bool& AuthenticationRead(HypervisorSettingsImpl& s);
};

}  // namespace QZ
