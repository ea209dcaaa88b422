// Process-wide behaviour switches, each turned on by a QZC_ environment variable.
#pragma once

namespace QZ {

// Each switch is read once per process (the first call, from any thread) and
// never changes afterwards.  A variable counts as set whatever its value, the
// empty one included.  QZC_ALL turns every switch on.
class Flags {
 public:
  static bool QZC_ALL();
  static bool QZC_REDIRECT_CLOSEID();
  static bool QZC_SURVIVE_HYPERVISOR_LOSS();
  static bool QZC_IDS_WITH_SELECTED();
  static bool QZC_REMOVE_CONNECTION();
  static bool QZC_CLIENT_CLOSED_IS_REMOVED();
  static bool QZC_REMOVE_ORPHAN_GRAPH_NODES();
  static bool QZC_SHM_HEARTBEAT();
  static bool QZC_AUTODISCONNECT();
  static bool QZC_UNUSED_TIMEOUT();
};

}  // namespace QZ
