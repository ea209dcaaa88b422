// A test program: the framework's credentials node asks the hypervisor at
// QZ_HYPERVISOR_PORT for the CAS service secret, once.  Prints
// "answered <name> <key>" when the hypervisor answered, "no answer" when it
// did not; exits 0 either way, 1 without hypervisor.
#include <iostream>
#include <string>

#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZCredentialsNode.h"

int main() {
  QZ::ContextImpl context("");
  if (context.NoHypervisor()) return 1;
  std::string name, key;
  bool empty = false;
  const HRESULT rc = QZ::CredentialsNode::RequestSecret(context, name, key, empty);
  if (rc == S_OK)
    std::cout << "answered " << name << " " << key << std::endl;
  else
    std::cout << "no answer" << std::endl;
  return 0;
}
