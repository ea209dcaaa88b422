/*
 * Finds a row of the static event table by a linear, case-sensitive exact match; callers never
 * free the result.
 */
#include "foundation/logging/QZEventCatalogue.h"

namespace QZ {

const EventInfo* FindEventByKey(std::string_view key) {
  for (const EventInfo& e : kEventCatalogue)
    if (key == e.key) return &e;
  return nullptr;
}

const EventInfo* FindEventByEntryPoint(std::string_view entryPoint) {
  for (const EventInfo& e : kEventCatalogue)
    if (entryPoint == e.entryPoint) return &e;
  return nullptr;
}

}  // namespace QZ
