// The public, copyable view of a connection record that node code receives
// with a connection or a request: who the peer is, and its CAS identity.
#pragma once

#include <memory>
#include <string>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/node/QZConnectionInfos.h"
#include "zulsys/ZULUnicodeString.h"

namespace QZ {

// Owns one record or none (`none`).  Copies are deep.  A value is used by one
// thread at a time.
class ChannelInfos {
public:
    static const ChannelInfos none;

    // A new record: no context, empty host, no node.
    ChannelInfos();
    // Takes ownership; null gives an empty value.
    explicit ChannelInfos(ConnectionInfos* infos);
    explicit ChannelInfos(std::unique_ptr<ConnectionInfos> infos);
    // A record read from an on-behalf object (no context, no node).
    explicit ChannelInfos(const JSON::JIStream& message);
    ChannelInfos(const ZULUnicodeString& host, const ZULUnicodeString& casUser, const ZULUnicodeString& serviceURL,
                 const ZULUnicodeString& casUserUUID);
    explicit ChannelInfos(const ConnectionInfos& infos);
    ChannelInfos(const ChannelInfos& other);
    ChannelInfos(ChannelInfos&& other) noexcept = default;
    ChannelInfos& operator=(const ChannelInfos& other);
    ChannelInfos& operator=(ChannelInfos&& other) noexcept = default;
    ~ChannelInfos();

    bool IsEmpty() const { return !infos_; }
    // Both empty: equal; one empty: different; else the records' comparison.
    bool operator==(const ChannelInfos& other) const;
    bool operator!=(const ChannelInfos& other) const { return !(*this == other); }

    // Readers answer empty for an empty value.
    ZULUnicodeString Host() const;
    std::string StdHost() const;
    ZULUnicodeString TenantId() const;
    std::string StdTenantId() const;
    JSON::JIStream CASStream() const;
    ZULUnicodeString CASUser() const;
    std::string StdCASUser() const;
    ZULUnicodeString CASUserUUID() const;
    std::string StdCASUserUUID() const;
    ZULUnicodeString CASUserId() const;
    std::string StdCASUserId() const;
    ZULUnicodeString RegistryURL() const;
    std::string StdRegistryURL() const;
    // May ask the registry.
    ZULUnicodeString TollbayURL() const;
    std::string StdTollbayURL() const;
    ZULUnicodeString ServiceURL() const;
    std::string StdServiceURL() const;
    // May ask the registry.
    ZULUnicodeString GetURL(const ZULUnicodeString& serviceId) const;
    std::string GetStdURL(const std::string& serviceId) const;
    JSON::JOStream OnBehalfStream() const;

    void RemoveTenant();
    void RemoveTollbayInfos();
    std::unique_ptr<CASSession> RequestCASSessionBySecret() const;

    friend ConnectionInfos* getImpl(const ChannelInfos& c) { return c.infos_.get(); }

private:
    std::unique_ptr<ConnectionInfos> infos_;
};

}  // namespace QZ
