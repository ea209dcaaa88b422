// A worker thread running one plain function, and thread naming.
#pragma once

#include <system_error>
#include <thread>

namespace QZ {

// Owns one thread that runs function(argument), started at construction.
// Join and the destructor may be called from any other thread.
class TaskImpl {
 public:
  TaskImpl(void (*function)(void*), void* argument);
  TaskImpl(const TaskImpl&) = delete;
  TaskImpl& operator=(const TaskImpl&) = delete;
  // Waits for the function to return.
  ~TaskImpl();

  void Join();
  // No effect on this platform.
  void SetName(const char* name);
  // The platform's thread-creation error; empty when the thread started.
  std::error_code GetError() const { return error_; }

 private:
  std::thread thread_;
  std::error_code error_;
};

// Names a thread; no effect on this platform.
void setThreadName(std::thread& thread, const char* name);

}  // namespace QZ
