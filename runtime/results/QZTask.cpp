/*
 * Runs a plain function on a std::thread and keeps a failed start as an error code; Join then
 * finds nothing joinable.
 */
#include "runtime/results/QZTask.h"

namespace QZ {

TaskImpl::TaskImpl(void (*function)(void*), void* argument) {
  try {
    thread_ = std::thread(function, argument);
  } catch (const std::system_error& e) {
    error_ = e.code();
  }
}

TaskImpl::~TaskImpl() { Join(); }

void TaskImpl::Join() {
  if (thread_.joinable()) thread_.join();
}

void TaskImpl::SetName(const char*) {}

void setThreadName(std::thread&, const char*) {}

}  // namespace QZ
