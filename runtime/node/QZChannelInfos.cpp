/*
 * Forwards each call to the connection record it owns, or answers with an empty value when there
 * is none. The constructors either build a record, copy one or take one over, and copying a value
 * copies its record, so two values never share one. The readers returning ZULUnicodeString convert
 * the result of their std::string counterparts, which leaves the test for a missing record to the
 * latter.
 */
#include "runtime/node/QZChannelInfos.h"

#include "foundation/header/QZMessage.h"
#include "runtime/auth/QZCASSession.h"

namespace QZ {

// Holds no record at all, unlike a default-constructed value, which holds a blank one: the two
// compare as different.
const ChannelInfos ChannelInfos::none{std::unique_ptr<ConnectionInfos>()};

ChannelInfos::ChannelInfos() : infos_(std::make_unique<ConnectionInfos>(nullptr, std::string(), nullptr)) {}

// The record is deleted with this value, so it must come from new and have no other owner.
ChannelInfos::ChannelInfos(ConnectionInfos* infos) : infos_(infos) {}

ChannelInfos::ChannelInfos(std::unique_ptr<ConnectionInfos> infos) : infos_(std::move(infos)) {}

ChannelInfos::ChannelInfos(const JSON::JIStream& message)
    : infos_(std::make_unique<ConnectionInfos>(nullptr, message, nullptr)) {}

ChannelInfos::ChannelInfos(const ZULUnicodeString& host, const ZULUnicodeString& casUser,
                           const ZULUnicodeString& serviceURL, const ZULUnicodeString& casUserUUID)
    : infos_(std::make_unique<ConnectionInfos>(toStd(host), toStd(casUser), toStd(serviceURL), toStd(casUserUUID))) {}

ChannelInfos::ChannelInfos(const ConnectionInfos& infos) : infos_(std::make_unique<ConnectionInfos>(infos)) {}

// The copy gets its own record, so RemoveTenant or RemoveTollbayInfos on it leaves the source as
// it was.
ChannelInfos::ChannelInfos(const ChannelInfos& other)
    : infos_(other.infos_ ? std::make_unique<ConnectionInfos>(*other.infos_) : nullptr) {}

ChannelInfos& ChannelInfos::operator=(const ChannelInfos& other) {
    // The new record is complete before the old one is freed: if the copy throws, this value keeps
    // what it had.
    if (this != &other) infos_ = other.infos_ ? std::make_unique<ConnectionInfos>(*other.infos_) : nullptr;
    return *this;
}

ChannelInfos::~ChannelInfos() = default;

bool ChannelInfos::operator==(const ChannelInfos& other) const {
    // Settles the cases with a missing record first, as the comparison below dereferences both.
    if (!infos_ || !other.infos_) return !infos_ && !other.infos_;
    return *infos_ == *other.infos_;
}

ZULUnicodeString ChannelInfos::Host() const { return toString(StdHost()); }
// A blank record also has an empty host, so an empty answer does not prove that the record is
// missing; IsEmpty tells the two apart.
std::string ChannelInfos::StdHost() const { return infos_ ? infos_->Host() : std::string(); }
ZULUnicodeString ChannelInfos::TenantId() const { return toString(StdTenantId()); }
std::string ChannelInfos::StdTenantId() const { return infos_ ? infos_->TenantId() : std::string(); }
JSON::JIStream ChannelInfos::CASStream() const { return infos_ ? infos_->CASStream() : JSON::JIStream(); }
ZULUnicodeString ChannelInfos::CASUser() const { return toString(StdCASUser()); }
std::string ChannelInfos::StdCASUser() const { return infos_ ? infos_->CASUser() : std::string(); }
ZULUnicodeString ChannelInfos::CASUserUUID() const { return toString(StdCASUserUUID()); }
std::string ChannelInfos::StdCASUserUUID() const { return infos_ ? infos_->CASUserUUID() : std::string(); }
ZULUnicodeString ChannelInfos::CASUserId() const { return toString(StdCASUserId()); }
std::string ChannelInfos::StdCASUserId() const { return infos_ ? infos_->CASUserId() : std::string(); }
ZULUnicodeString ChannelInfos::RegistryURL() const { return toString(StdRegistryURL()); }
std::string ChannelInfos::StdRegistryURL() const { return infos_ ? infos_->RegistryURL() : std::string(); }
ZULUnicodeString ChannelInfos::TollbayURL() const { return toString(StdTollbayURL()); }
std::string ChannelInfos::StdTollbayURL() const { return infos_ ? infos_->TollbayURL() : std::string(); }
ZULUnicodeString ChannelInfos::ServiceURL() const { return toString(StdServiceURL()); }
std::string ChannelInfos::StdServiceURL() const { return infos_ ? infos_->ServiceURL() : std::string(); }

ZULUnicodeString ChannelInfos::GetURL(const ZULUnicodeString& serviceId) const {
    return toString(GetStdURL(toStd(serviceId)));
}

std::string ChannelInfos::GetStdURL(const std::string& serviceId) const {
    return infos_ ? infos_->GetURL(serviceId) : std::string();
}

JSON::JOStream ChannelInfos::OnBehalfStream() const { return infos_ ? infos_->OnBehalfStream() : JSON::JOStream(); }

// Changes the record in place, so a caller that still needs the tenant must copy the value first.
// Without a record it does nothing.
void ChannelInfos::RemoveTenant() {
    if (infos_) infos_->RemoveTenant();
}

void ChannelInfos::RemoveTollbayInfos() {
    if (infos_) infos_->RemoveTollbayInfos();
}

// The caller owns the session, and must expect null when there is no record. Destroying the
// returned pointer needs the complete CASSession type, hence the include of its header above.
std::unique_ptr<CASSession> ChannelInfos::RequestCASSessionBySecret() const {
    return infos_ ? infos_->RequestCASSessionBySecret() : nullptr;
}

}  // namespace QZ
