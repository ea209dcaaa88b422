/*
 * Wraps one heap-allocated connection record as a value for node code, with readers that forward
 * to the record and convert its texts. Copying duplicates the record, so changes in one value do
 * not reach another. A move leaves the pointer null, which is why the copies and readers test it
 * first.
 */
#include "runtime/node/QZCredentials.h"

#include "foundation/header/QZMessage.h"

namespace QZ {

Credentials::Credentials() : infos_(std::make_unique<ConnectionInfos>(nullptr, std::string(), nullptr)) {}

Credentials::Credentials(const JSON::JIStream& message)
    : infos_(std::make_unique<ConnectionInfos>(nullptr, message, nullptr)) {}

Credentials::Credentials(const ConnectionInfos& infos) : infos_(std::make_unique<ConnectionInfos>(infos)) {}

Credentials::Credentials(const Credentials& other)
    : infos_(other.infos_ ? std::make_unique<ConnectionInfos>(*other.infos_) : nullptr) {}

Credentials& Credentials::operator=(const Credentials& other) {
    // The new record is built before the old one is released, so a copy that throws leaves this
    // value intact.
    if (this != &other) infos_ = other.infos_ ? std::make_unique<ConnectionInfos>(*other.infos_) : nullptr;
    return *this;
}

Credentials::~Credentials() = default;

JSON::JIStream Credentials::Stream() const { return infos_ ? infos_->CASStream() : JSON::JIStream(); }
ZULUnicodeString Credentials::CASUser() const { return infos_ ? toString(infos_->CASUser()) : ZULUnicodeString(); }
ZULUnicodeString Credentials::CASUserId() const { return infos_ ? toString(infos_->CASUserId()) : ZULUnicodeString(); }
// Const here, yet the record behind the pointer is not: the call may store a URL it has just
// looked up.
ZULUnicodeString Credentials::TollbayURL() const {
    return infos_ ? toString(infos_->TollbayURL()) : ZULUnicodeString();
}
ZULUnicodeString Credentials::ServiceURL() const {
    return infos_ ? toString(infos_->ServiceURL()) : ZULUnicodeString();
}
JSON::JOStream Credentials::OnBehalfStream() const { return infos_ ? infos_->OnBehalfStream() : JSON::JOStream(); }
ChannelInfos Credentials::GetInfos() const { return infos_ ? ChannelInfos(*infos_) : ChannelInfos(nullptr); }

}  // namespace QZ
