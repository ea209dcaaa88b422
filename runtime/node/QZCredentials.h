// The credentials value handed to node code: the CAS identity of the peer a
// request comes from, and the object with which a node acts on its behalf.
#pragma once

#include <memory>
#include <string>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/node/QZChannelInfos.h"
#include "runtime/node/QZConnectionInfos.h"
#include "zulsys/ZULUnicodeString.h"

namespace QZ {

// Owns one record, never none except after a move; a moved-from value may
// only be destroyed or assigned to (its readers answer empty).  Copies are
// deep.  A value is used by one thread at a time.
class Credentials {
public:
    // A new record: no context, empty host, no node.
    Credentials();
    // A record read from an on-behalf object (no context, no node).
    explicit Credentials(const JSON::JIStream& message);
    explicit Credentials(const ConnectionInfos& infos);
    Credentials(const Credentials& other);
    Credentials(Credentials&& other) noexcept = default;
    Credentials& operator=(const Credentials& other);
    Credentials& operator=(Credentials&& other) noexcept = default;
    ~Credentials();

    JSON::JIStream Stream() const;
    ZULUnicodeString CASUser() const;
    ZULUnicodeString CASUserId() const;
    // May ask the registry.
    ZULUnicodeString TollbayURL() const;
    ZULUnicodeString ServiceURL() const;
    JSON::JOStream OnBehalfStream() const;
    // A ChannelInfos holding a deep copy.
    ChannelInfos GetInfos() const;

    friend ConnectionInfos* getImpl(const Credentials& c) { return c.infos_.get(); }

private:
    std::unique_ptr<ConnectionInfos> infos_;
};

}  // namespace QZ
