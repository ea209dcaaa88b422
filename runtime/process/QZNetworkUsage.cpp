#include "runtime/process/QZNetworkUsage.h"

namespace QZ {

std::vector<NetworkStat> NetworkUsage::GetUsage() { return {}; }

}  // namespace QZ
