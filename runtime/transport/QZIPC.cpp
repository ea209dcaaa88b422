/*
 * Defaults for transports without these features: Listen reports no lost connection, and the other
 * two ignore their argument.
 */
#include "runtime/transport/QZIPC.h"

namespace QZ {

bool IPC::Listen(Engine&, const Client&, NodeInterpreter&, double) { return false; }
void IPC::SetIP(const std::string&) {}
void IPC::Register(int) {}

}  // namespace QZ
