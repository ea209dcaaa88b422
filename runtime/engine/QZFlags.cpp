/*
 * Generates the switches from one macro that turns each method's name into the environment
 * variable it looks up, so renaming a method also renames its variable.
 */
#include "runtime/engine/QZFlags.h"

#include "foundation/platform/QZPlatform.h"

namespace QZ {
namespace {

bool envSet(const char* name) { return isEnvSet(name); }

}  // namespace

// Function-local statics: thread-safe one-time initialisation, then plain reads.
#define QZ_FLAG(name)                        \
  bool Flags::name() {                       \
    static const bool value = envSet(#name); \
    return value || QZC_ALL();               \
  }

// Written out by hand, since the macro's body would make it call itself without end when unset.
bool Flags::QZC_ALL() {
  static const bool value = envSet("QZC_ALL");
  return value;
}

QZ_FLAG(QZC_REDIRECT_CLOSEID)
QZ_FLAG(QZC_SURVIVE_HYPERVISOR_LOSS)
QZ_FLAG(QZC_IDS_WITH_SELECTED)
QZ_FLAG(QZC_REMOVE_CONNECTION)
QZ_FLAG(QZC_CLIENT_CLOSED_IS_REMOVED)
QZ_FLAG(QZC_REMOVE_ORPHAN_GRAPH_NODES)
QZ_FLAG(QZC_SHM_HEARTBEAT)
QZ_FLAG(QZC_AUTODISCONNECT)
QZ_FLAG(QZC_UNUSED_TIMEOUT)

#undef QZ_FLAG

}  // namespace QZ
