#include "hypervisorcli/QZPidFile.h"

#include "foundation/platform/QZPlatform.h"
#include "hypervisorcli/QZControllerArgs.h"

namespace QZ {

namespace {

constexpr const char* kStampKey = "started=";

}  // namespace

std::string PidFile::Text(int pid) {
  std::string text = std::to_string(pid) + "\n";
  std::string stamp;
  if (getProcessStartStamp(pid, stamp)) text += kStampKey + stamp + "\n";
  return text;
}

PidFile::Contents PidFile::Parse(const std::string& text) {
  Contents contents;
  const std::size_t end = text.find('\n');
  contents.pid = readNumber(text.substr(0, end));
  if (end == std::string::npos) return contents;
  std::string second = text.substr(end + 1);
  second = second.substr(0, second.find('\n'));
  if (second.rfind(kStampKey, 0) == 0) contents.stamp = second.substr(std::string(kStampKey).size());
  return contents;
}

bool PidFile::NamesRunningProcess(const Contents& contents) {
  std::string stamp;
  return contents.pid >= 1 && !contents.stamp.empty() && getProcessStartStamp(contents.pid, stamp) &&
         stamp == contents.stamp;
}

}  // namespace QZ
