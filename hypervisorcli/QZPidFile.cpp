/*
 * Keeps a process's pid and its start stamp in two neighbouring files and later decides whether
 * the pid still means the same process. Write asks the system for the stamp and stores it before
 * the pid. Read takes the pid first and accepts a stamp only if both files agree on it, and
 * NamesRunningProcess asks the system again and compares. The functions share no state in memory.
 */
#include "hypervisorcli/QZPidFile.h"

#include <cstdio>

#include "foundation/header/QZMessage.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisorcli/QZControllerArgs.h"
#include "zulsys/ZULUnicodeString.h"

namespace QZ {

namespace {

constexpr const char* kStampKey = "started=";
constexpr const char* kStampSuffix = ".start";

bool readPidText(const std::string& path, std::string& text) {
  ZULUnicodeString read;
  if (!fileExist(path.c_str()) || !readFile(path.c_str(), read)) return false;
  text = toStd(read);
  return true;
}

bool writePidText(const std::string& path, const std::string& text) {
  return writeFile(path.c_str(), ZULUnicodeString(text.c_str()));
}

}  // namespace

std::string PidFile::Text(int pid) { return std::to_string(pid) + "\n"; }

std::string PidFile::StampPath(const std::string& pidFile) { return pidFile + kStampSuffix; }

std::string PidFile::StampText(int pid) {
  std::string stamp;
  if (!getProcessStartStamp(pid, stamp)) return std::string();
  return Text(pid) + kStampKey + stamp + "\n";
}

bool PidFile::Write(const std::string& pidFile, int pid) {
  const std::string stamp = StampText(pid), stampPath = StampPath(pidFile);
  // A stamp file that cannot be written leaves restart to judge by the pid
  // file's time; a stale one must not stay beside the new pid.
  if (stamp.empty() || !writePidText(stampPath, stamp)) std::remove(stampPath.c_str());
  return writePidText(pidFile, Text(pid));
}

void PidFile::Remove(const std::string& pidFile) {
  std::remove(pidFile.c_str());
  std::remove(StampPath(pidFile).c_str());
}

PidFile::Contents PidFile::Read(const std::string& pidFile) {
  std::string text;
  if (!readPidText(pidFile, text)) return Contents();
  Contents contents = Parse(text);
  std::string stampText;
  if (contents.pid >= 1 && readPidText(StampPath(pidFile), stampText)) {
    const Contents stamp = Parse(stampText);
    // A stamp file for pid 41 beside a pid file saying 57 is ignored, which leaves the stamp
    // empty.
    if (stamp.pid == contents.pid && !stamp.stamp.empty()) contents.stamp = stamp.stamp;
  }
  return contents;
}

PidFile::Contents PidFile::Parse(const std::string& text) {
  Contents contents;
  const std::size_t end = text.find('\n');
  // Without a newline end is npos, so the whole text is read as the pid.
  contents.pid = readNumber(text.substr(0, end));
  if (end == std::string::npos) return contents;
  std::string second = text.substr(end + 1);
  second = second.substr(0, second.find('\n'));
  // rfind at position 0 is a prefix test: "started=88" gives "88".
  if (second.rfind(kStampKey, 0) == 0) contents.stamp = second.substr(std::string(kStampKey).size());
  return contents;
}

bool PidFile::NamesRunningProcess(const Contents& contents) {
  std::string stamp;
  // An unknown stamp counts as not running, even if the pid is in use.
  return contents.pid >= 1 && !contents.stamp.empty() && getProcessStartStamp(contents.pid, stamp) &&
         stamp == contents.stamp;
}

}  // namespace QZ
