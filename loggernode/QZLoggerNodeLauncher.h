// The front end of the QZLoggerNode program: reads the command line and the
// settings file into one LoggerNodeSettings, runs one logger node in a
// context without hypervisor until it stops, reports where it listens and
// writes those addresses to a JSON file on request.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "foundation/QZResult.h"
#include "loggernode/QZLoggerNodeSettings.h"

namespace QZ {

class Context;
class Node;

// Parses a decimal floating-point number with '.' as the decimal point,
// whatever the process locale; 0 when anything follows the number.
float toFloat(const char* text);

class LoggerNodeLauncher {
 public:
  LoggerNodeLauncher();
  ~LoggerNodeLauncher();
  LoggerNodeLauncher(const LoggerNodeLauncher&) = delete;
  LoggerNodeLauncher& operator=(const LoggerNodeLauncher&) = delete;

  // 0: launch; 1: the usage was printed on request; E_FAIL: an error, its
  // message already printed.  Messages and usage go to the standard error
  // stream.
  int ParseArgs(int argc, const char* const* argv);
  // Runs the node until it stops: 0, or E_FAIL when the context, the dump
  // file or the node could not be set up.
  int Launch();
  static void PrintUsage(const char* programName);

  // The first SIGINT or SIGTERM: stops the node (now, or as soon as it has
  // started when the signal came before).  Any thread, not a signal handler.
  void RequestStop();

  const LoggerNodeSettings& Settings() const { return settings_; }
  const std::string& DumpPath() const { return dumpPath_; }

 private:
  std::string dumpPath_;
  LoggerNodeSettings settings_;
  std::shared_ptr<Context> context_;  // single owner; released with the launcher
  std::mutex nodeLock_;            // guards node_ and stopRequested_ between main and the stop thread
  Node* node_ = nullptr;           // not owned: the nodes launcher of Launch owns it
  bool stopRequested_ = false;
};

}  // namespace QZ
