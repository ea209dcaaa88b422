/*
 * Stores the granted settings as standard strings and converts them on request, so each
 * ZULUnicodeString getter builds a new string while the Std getters return references to the
 * stored ones.
 */
#include "runtime/node/QZGranting.h"

#include <utility>

#include "foundation/header/QZMessage.h"

namespace QZ {

Granting::Granting(std::string forWho, std::string tollbayURL, std::string registryURL, double timeoutInSeconds,
                   bool onPremiseMode)
    : forWho_(std::move(forWho)),
      tollbayURL_(std::move(tollbayURL)),
      registryURL_(std::move(registryURL)),
      timeoutInSeconds_(timeoutInSeconds),
      onPremiseMode_(onPremiseMode) {}

ZULUnicodeString Granting::ForWho() const { return toString(forWho_); }
ZULUnicodeString Granting::TollbayURL() const { return toString(tollbayURL_); }
ZULUnicodeString Granting::RegistryURL() const { return toString(registryURL_); }

}  // namespace QZ
