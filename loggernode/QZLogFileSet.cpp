/*
 * Turns event records into text lines and appends each to the file configured for its provider. A
 * record passes through Decode, which filters by level, finds the file index and decodes the
 * fields, then Log, which formats the line into that file's buffer, or writes it directly when the
 * buffer cannot hold it. Full buffers go out in the caller's thread or, in background mode,
 * through a queue to one writer thread. The mutex covers only that hand-over; buffers, caches and
 * scratch texts are unlocked, so calls must not overlap.
 */
#include "loggernode/QZLogFileSet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/binary/QZBinaryReader.h"
#include "loggernode/QZEventLine.h"
#include "loggernode/QZLoggerConsole.h"
#include "loggernode/QZTracepoints.h"

namespace QZ {

namespace {

// Unknown provider names are remembered so that each is reported once; past
// this many the set stops growing, so that a sender inventing names cannot
// grow the node's memory without bound.
constexpr std::size_t kMaxUnknownProviders = 1024;

int openForAppend(const std::string& path) {
  int fd;
  do {
    // O_APPEND puts each write at the current end of the file, so an existing log is continued
    // rather than overwritten.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string quotedPath(const std::string& path) {
  std::string out = "\"";
  EventLine::AppendText(out, StringView(path));
  out += '"';
  return out;
}

}  // namespace

// A path that cannot be opened gets no entry in files_, but its providers are still registered,
// with index -1. If "a.log" fails to open and "b.log" opens, a provider listed under both keeps -1
// and its events are refused, without being reported as unknown.
LogFileSet::LogFileSet(LogLevel level, int32_t bufferSize,
                       const std::map<std::string, std::vector<std::string>>& events)
    : level_(static_cast<int32_t>(level)), bufferSize_(bufferSize > 0 ? static_cast<std::size_t>(bufferSize) : 0) {
  files_.reserve(events.size());
  for (const auto& [path, providers] : events) {  // byte order of the paths
    if (providers.empty()) continue;
    int index = -1;
    const int fd = openForAppend(path);
    if (fd < 0) {
      LoggerConsole::Write("ERROR", "Failed to open file " + quotedPath(path) + " for writing!");
    } else {
      FileBuffer file;
      file.path = path;
      file.fd = fd;
      if (bufferSize_ > 0) {
        // Without a buffer, Log takes the capacity as 0, so every line goes through its direct
        // write.
        file.buffer.reset(new (std::nothrow) char[bufferSize_]);
        if (!file.buffer) {
          LoggerConsole::Write("ERROR", "No memory for the buffer of " + quotedPath(path) + ": lines are written unbuffered");
        }
      }
      index = static_cast<int>(files_.size());
      files_.push_back(std::move(file));
    }
    for (const std::string& provider : providers) providerIndex_.emplace(provider, index);  // the first path wins
  }
}

LogFileSet::~LogFileSet() {
  FlushAll();
  if (writer_.joinable()) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      // Set under the mutex so that the writer cannot miss it between testing its condition and
      // going to sleep.
      stopping_ = true;
    }
    changed_.notify_all();
    writer_.join();
  }
  for (FileBuffer& f : files_)
    if (f.fd >= 0) ::close(f.fd);
}

void LogFileSet::WriteInBackground() { background_ = bufferSize_ > 0; }

// Returns -2 for a provider that is not configured and -1 for one whose file did not open; Log and
// Flush ignore both.
int LogFileSet::ProviderIndex(std::string_view provider) const {
  const auto it = providerIndex_.find(provider);
  return it == providerIndex_.end() ? -2 : it->second;
}

void LogFileSet::reportUnknown(const StringView& provider) {
  const std::string_view name(provider.Data(), provider.Size());
  if (unknownProviders_.count(name)) return;
  if (unknownProviders_.size() >= kMaxUnknownProviders) {
    if (!unknownFull_) LoggerConsole::Write("WARNING", "Too many unknown providers, no longer reported");
    unknownFull_ = true;
    return;
  }
  unknownProviders_.emplace(name);
  std::string message = "Unknown provider \"";
  EventLine::AppendText(message, provider);
  message += "\", can not log event!";
  LoggerConsole::Write("WARNING", message);
}

HRESULT LogFileSet::HandleRecord(const Binary& record, bool flushLine) {
  EventRecordHeader header;
  int index = -1;
  StringView fields;
  const HRESULT rc = Decode(record, header, index, fields);
  if (rc != S_OK) return rc == S_FALSE ? S_OK : rc;
  Log(index, header, fields);
  if (flushLine) Flush(index);
  return S_OK;
}

// S_FALSE means there is nothing to log: an empty record or a level number above the limit. On
// S_OK the header's texts point into `record` and `fields` points into fields_, so the latter
// lasts only until the next decode.
HRESULT LogFileSet::Decode(const Binary& record, EventRecordHeader& header, int& index, StringView& fields) {
  if (record.GetSize() == 0) return S_FALSE;  // flush handshake
  BinaryReader reader(record);
  if (FAILED(EventRecord::ReadLeading(reader, header))) return E_FAIL;
  // Tested before the provider is read, so a filtered record costs no lookup and never reports an
  // unknown provider.
  if (header.level > level_) return S_FALSE;
  if (FAILED(EventRecord::ReadProvider(reader, header))) return E_FAIL;
  const std::string_view provider(header.provider.Data(), header.provider.Size());
  if (lastIndex_ == -2 || provider != lastProvider_) {
    const auto it = providerIndex_.find(provider);
    if (it == providerIndex_.end()) {
      reportUnknown(header.provider);
      return E_FAIL;
    }
    lastProvider_ = provider;  // a configured name: the memory stays bounded
    lastIndex_ = it->second;
    // The cached event belongs to the previous provider; kept, it would match an event of the same
    // name under the new one.
    lastEvent_ = nullptr;
  }
  index = lastIndex_;
  if (index < 0) return E_FAIL;
  if (FAILED(EventRecord::ReadTrailing(reader, header))) return E_FAIL;
  const std::string_view event(header.event.Data(), header.event.Size());
  if (!lastEvent_ || event != lastEvent_->event) {
    lastEvent_ = Tracepoints::FindEvent(header.provider, header.event);
    if (!lastEvent_) return E_FAIL;
  }
  const EventInfo* info = lastEvent_;
  fields_.clear();
  if (!Tracepoints::AppendFields(*info, reader, fields_) || fields_.empty()) return E_FAIL;
  fields = StringView(fields_);
  return S_OK;
}

void LogFileSet::Log(int index, const EventRecordHeader& header, const StringView& fields) {
  if (index < 0 || index >= FileCount()) return;
  FileBuffer& f = files_[static_cast<std::size_t>(index)];
  const std::size_t size = f.buffer ? bufferSize_ : 0;
  // Most lines go straight into the buffer: when even the longest line of
  // these texts stays below its end, the exact length is not needed first.
  if (f.used + EventLine::MaxSize(header, fields) < size) {
    char* at = f.buffer.get() + f.used;
    f.used += static_cast<std::size_t>(EventLine::Write(at, header, fields) - at);
    return;
  }
  // With a 16000-byte buffer, 15000 used and a longest form of 2000, the quick test fails. An
  // exact length of 600 still fits behind the present lines; 1200 would reach 16200, so the buffer
  // is written out first.
  const std::size_t length = EventLine::Size(header, fields);
  if (length <= size) {
    if (f.used > 0 && f.used + length >= size) writeFull(index);
    EventLine::Write(f.buffer.get() + f.used, header, fields);
    f.used += length;
    return;
  }
  // Lines already buffered must reach the file before this one, or the order would be lost.
  Flush(index);
  longLine_.clear();
  EventLine::Append(longLine_, header, fields);
  writeOut(f, longLine_.data(), longLine_.size());
  if (longLine_.capacity() > (1u << 20)) std::string().swap(longLine_);  // keep no huge scratch
}

void LogFileSet::Flush(int index) {
  if (index < 0 || index >= FileCount()) return;
  FileBuffer& f = files_[static_cast<std::size_t>(index)];
  // An earlier buffer may still be with the writer thread; waiting keeps the lines in order and
  // keeps two threads off the same descriptor.
  waitWritten(f);
  if (f.used == 0) return;
  writeOut(f, f.buffer.get(), f.used);
  f.used = 0;
}

void LogFileSet::FlushAll() {
  for (int i = 0; i < FileCount(); ++i) Flush(i);
}

// Empties the active buffer. In background mode it is swapped with the spare, so the caller can go
// on filling while the writer works; the wait beforehand ensures the spare is no longer being
// read. Without a spare, the write happens here.
void LogFileSet::writeFull(int index) {
  FileBuffer& f = files_[static_cast<std::size_t>(index)];
  if (background_) {
    waitWritten(f);
    if (!f.spare) f.spare.reset(new (std::nothrow) char[bufferSize_]);
  }
  if (!background_ || !f.spare) {
    writeOut(f, f.buffer.get(), f.used);
    f.used = 0;
    return;
  }
  {
    std::lock_guard<std::mutex> g(mutex_);
    f.buffer.swap(f.spare);
    f.pending = f.used;
    f.writing = true;
    toWrite_.push_back(index);
  }
  f.used = 0;
  if (!writer_.joinable()) writer_ = std::thread([this] { writerLoop(); });
  changed_.notify_all();
}

void LogFileSet::waitWritten(FileBuffer& f) {
  if (!background_) return;
  std::unique_lock<std::mutex> g(mutex_);
  changed_.wait(g, [&f] { return !f.writing; });
}

void LogFileSet::writerLoop() {
  std::unique_lock<std::mutex> g(mutex_);
  for (;;) {
    changed_.wait(g, [this] { return stopping_ || !toWrite_.empty(); });
    // The queue is tested rather than the stop flag, so buffers queued before the stop are still
    // written.
    if (toWrite_.empty()) return;  // stopping, nothing left
    FileBuffer& f = files_[static_cast<std::size_t>(toWrite_.front())];
    toWrite_.pop_front();
    // The write runs unlocked so that slow output does not block callers; `writing` stays true
    // meanwhile and protects the spare buffer.
    g.unlock();
    writeOut(f, f.spare.get(), f.pending);
    g.lock();
    f.writing = false;
    changed_.notify_all();
  }
}

bool LogFileSet::reopenIfRemoved(FileBuffer& f) {
  if (f.fd >= 0) {
    struct stat st;
    if (::fstat(f.fd, &st) != 0 || st.st_nlink > 0) return true;
    ::close(f.fd);  // removed: the lines would go to a file nobody can read
    f.fd = -1;
    LoggerConsole::Write("WARNING", "Log file " + quotedPath(f.path) + " was removed, creating it again");
  }
  f.fd = openForAppend(f.path);
  if (f.fd >= 0) {
    f.midLine = false;
    return true;
  }
  // Saved at once, since building and printing the message may change errno.
  const int error = errno;
  if (!f.failing) {
    f.failing = true;
    LoggerConsole::Write("ERROR", "Failed to write to log file " + quotedPath(f.path) + ": " + std::strerror(error) +
                                      " (lines are lost until a write succeeds)");
  }
  return false;
}

void LogFileSet::writeOut(FileBuffer& f, const char* data, std::size_t size) {
  if (size == 0 || !reopenIfRemoved(f)) return;
  if (f.midLine) {
    // A failed write left part of a line: end it, so that the next line
    // starts at the beginning of a line.
    if (::write(f.fd, "\n", 1) == 1) f.midLine = false;
  }
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(f.fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands in.
    const int error = n < 0 ? errno : EIO;
    // If "ab\ncd\n" stops after 4 bytes, the last byte written is 'c' and the line is open; after
    // 3 bytes it is the line feed and nothing needs closing.
    if (done > 0) f.midLine = data[done - 1] != '\n';
    if (!f.failing) {
      f.failing = true;
      LoggerConsole::Write("ERROR", "Failed to write to log file " + quotedPath(f.path) + ": " + std::strerror(error) +
                                        " (lines are lost until a write succeeds)");
    }
    return;
  }
  if (f.failing) {
    f.failing = false;
    LoggerConsole::Write("INFO", "Writing to log file " + quotedPath(f.path) + " again");
  }
}

}  // namespace QZ
