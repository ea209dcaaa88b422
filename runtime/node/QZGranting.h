// What a node's authentication settings grant to a connection: for whom,
// which identity service, which registry, the time allowed and the
// on-premise mode.  Carried into connection records and handed to the
// service-ticket callback.
#pragma once

#include <string>

#include "zulsys/ZULUnicodeString.h"

namespace QZ {

// Registry service id of the identity service.
inline constexpr const char* tollbayId = "q9tollbay";
// Tenant used in on-premise mode.
inline constexpr const char* onPremiseId = "OnPremise";

// Immutable value; any thread.
class Granting {
public:
    Granting(std::string forWho, std::string tollbayURL, std::string registryURL, double timeoutInSeconds,
             bool onPremiseMode);

    ZULUnicodeString ForWho() const;
    const std::string& ForWhoStd() const { return forWho_; }
    ZULUnicodeString TollbayURL() const;
    const std::string& TollbayURLStd() const { return tollbayURL_; }
    ZULUnicodeString RegistryURL() const;
    const std::string& RegistryURLStd() const { return registryURL_; }
    double TimeoutInSeconds() const { return timeoutInSeconds_; }
    bool OnPremiseMode() const { return onPremiseMode_; }

private:
    std::string forWho_;
    std::string tollbayURL_;
    std::string registryURL_;
    double timeoutInSeconds_;
    bool onPremiseMode_;
};

}  // namespace QZ
