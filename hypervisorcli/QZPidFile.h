// The pid file of a hypervisor (start -p): the pid alone and a newline, as
// scripts, service managers and `kill $(cat file)` read it.  Beside it, in
// "<pid file>.start", the start of that process is named, so that a restart
// tells the hypervisor that wrote the file from a process that was given the
// same pid later, without a second line in the pid file itself.
#pragma once

#include <string>

namespace QZ {

class PidFile {
 public:
  PidFile() = delete;

  struct Contents {
    int pid = 0;        // 0 when the pid file is not a number
    std::string stamp;  // empty when nothing names the start of that pid's process
  };

  // "<pid>\n".
  static std::string Text(int pid);
  // The file beside pidFile that names its process's start.
  static std::string StampPath(const std::string& pidFile);
  // "<pid>\nstarted=<stamp>\n"; empty when the system does not name the
  // process's start (outside Linux).
  static std::string StampText(int pid);
  // Writes the stamp file (a stale one is removed when there is no stamp),
  // then the pid file, so that a reader of a new pid file finds its stamp.
  // False when the pid file could not be written.
  static bool Write(const std::string& pidFile, int pid);
  // Removes the pid file and its stamp file.
  static void Remove(const std::string& pidFile);
  // The pid of pidFile, with the stamp its stamp file names for that very
  // pid; a stamp file that is missing, or names another pid, gives none.
  // pid 0 when the pid file cannot be read.
  static Contents Read(const std::string& pidFile);
  // The pid of the first line and, when a "started=" line follows, its
  // stamp (the stamp file's form; pid files of an earlier build held it too).
  static Contents Parse(const std::string& text);
  // True when the file names pid's process by its start: the stamp is that
  // of the process running now under that pid.
  static bool NamesRunningProcess(const Contents& contents);
};

}  // namespace QZ
