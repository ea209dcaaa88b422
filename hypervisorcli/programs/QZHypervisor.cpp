// QZHypervisor: runs one command of the hypervisor's front end and exits
// with its status.
#include "hypervisorcli/QZControllerArgs.h"

int main(int argc, char** argv) {
  const QZ::ControllerArgs args(argc, argv);
  return args.Run();
}
