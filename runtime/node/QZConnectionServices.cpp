#include "runtime/node/QZConnectionServices.h"

#include <atomic>

namespace QZ {

namespace {
std::atomic<ConnectionServices*> registered{nullptr};
}  // namespace

void registerConnectionServices(ConnectionServices* services) { registered.store(services, std::memory_order_release); }

ConnectionServices* getConnectionServices() { return registered.load(std::memory_order_acquire); }

}  // namespace QZ
