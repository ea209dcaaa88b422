// The emitters: one static function per event of the catalogue, named by its
// entry point and taking its argument list, which hands the event to the slot
// of the default log context.  Also the flush, sync and finish of that context.
#pragma once

#include "foundation/logging/QZEventCatalogue.h"

namespace QZ {

class LoggerLib {
 public:
#define QZ_X(slot, entry, prov, ev, lvl, fields, line) \
  static void entry(QZ_EVENT_MAP(QZ_EVENT_FIELD_PARAM, fields));
  QZ_EVENT_CATALOGUE(QZ_X)
#undef QZ_X

  // Flush or Sync of the default context's table; creates nothing.
  static void Flush();
  static void Sync();
  // Switches the provider off and drops the default context.
  static void Finish();
};

}  // namespace QZ
