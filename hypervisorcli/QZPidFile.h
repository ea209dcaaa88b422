// The pid file of a hypervisor (start -p): its first line is the pid alone,
// as scripts read it; its second line names the start of that process, so
// that a restart tells the hypervisor that wrote the file from a process
// that was given the same pid later.
#pragma once

#include <string>

namespace QZ {

class PidFile {
 public:
  PidFile() = delete;

  struct Contents {
    int pid = 0;        // 0 when the first line is not a number
    std::string stamp;  // empty when the file has no start line
  };

  // "<pid>\n" and, when the system names the process's start, "started=<stamp>\n".
  static std::string Text(int pid);
  // The pid of the first line and the stamp of the second.
  static Contents Parse(const std::string& text);
  // True when the file names pid's process by its start: the stamp is that
  // of the process running now under that pid.
  static bool NamesRunningProcess(const Contents& contents);
};

}  // namespace QZ
