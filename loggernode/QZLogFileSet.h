// The log files of one logger node: which file each event provider goes to,
// the level filter, one fixed-size write buffer per file, and the turning of
// an event record into the line appended to its file's buffer.
//
// Files are opened for appending (created when missing, never truncated) and
// written with plain write(2) calls.  A failed write (disk full, I/O error) is
// reported on the console once per file until a write to that file succeeds
// again; the bytes of the failed write-out are dropped, so memory stays at
// the buffer size whatever the disk does.  A file removed while the node runs
// is noticed at its next write-out and created again at its path.
//
// A full buffer is written out where it fills, unless writes in background
// were asked for (WriteInBackground): then the file's other buffer takes the
// next lines while a writer thread writes the full one, so formatting and
// the disk's copying overlap.  Each file then holds two buffers at most, and
// its bytes still reach it in order: a write-out asked for (Flush, FlushAll,
// a line written through at once) waits for the file's background write
// and is done when it returns, as without background writes.
//
// Threads: owned by the logger node's compute thread (construction and
// destruction on the owner's thread, before the engine starts and after it
// stops).  The writer thread takes a file's full buffer, path, descriptor
// and failure state while the file's `writing` flag is set, under mutex_;
// the owner touches them only while it is clear.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/logging/QZLogProvider.h"
#include "loggernode/QZEventRecord.h"

namespace QZ {

struct EventInfo;

class LogFileSet {
 public:
  // Opens one file per entry of `events` with a non-empty provider list, in
  // byte order of the paths.  A provider listed under several files goes to
  // the file whose path sorts first.  A file that cannot be opened is
  // reported on the console; its providers' events are refused.  A negative
  // buffer size counts as 0 (every line goes straight to its file).
  LogFileSet(LogLevel level, int32_t bufferSize, const std::map<std::string, std::vector<std::string>>& events);
  ~LogFileSet();  // writes out every buffer, then closes the files
  LogFileSet(const LogFileSet&) = delete;
  LogFileSet& operator=(const LogFileSet&) = delete;

  // One binary message.  Empty: the flush handshake, S_OK and nothing
  // written.  A record above the level: S_OK, dropped.  A record whose line
  // was stored: S_OK, written out at once when `flushLine`.  E_FAIL for a
  // cut or damaged record, an unknown provider (reported on the console once
  // per name), a provider whose file did not open, or an unknown event.
  HRESULT HandleRecord(const Binary& record, bool flushLine);
  // The reading half of HandleRecord: S_OK with the record's header, its
  // file index and its decoded fields (valid until the next call) when a
  // line is to be written; S_FALSE when nothing is (the flush handshake, a
  // record above the level); E_FAIL as above.
  HRESULT Decode(const Binary& record, EventRecordHeader& header, int& index, StringView& fields);

  // Formats the line of a record into the buffer of file `index`; a line
  // longer than the buffer goes straight to the file after what was
  // buffered.
  void Log(int index, const EventRecordHeader& header, const StringView& fields);
  // Writes out the buffer of one file (nothing for a bad index).
  void Flush(int index);
  // Writes out every buffer, in index order.
  void FlushAll();

  // From now on, full buffers are written by a writer thread of this set
  // (nothing changes with a buffer size of 0).
  void WriteInBackground();

  // The file index of a provider: -1 when its file did not open, -2 when
  // the provider is not configured.
  int ProviderIndex(std::string_view provider) const;
  int FileCount() const { return static_cast<int>(files_.size()); }
  const std::string& Path(int index) const { return files_[static_cast<std::size_t>(index)].path; }
  std::size_t Used(int index) const { return files_[static_cast<std::size_t>(index)].used; }
  std::size_t BufferSize() const { return bufferSize_; }

 private:
  struct FileBuffer {
    std::string path;
    int fd = -1;
    std::unique_ptr<char[]> buffer;  // owner: the lines being gathered
    std::size_t used = 0;            // owner
    bool failing = false;  // a write failed; reported, not yet succeeded again
    bool midLine = false;  // a failed write left a part of a line in the file
    // Background writes: the other buffer (with the writer while `writing`,
    // `pending` bytes of it to write), and whether the writer has the file.
    std::unique_ptr<char[]> spare;
    std::size_t pending = 0;
    bool writing = false;  // under mutex_
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  void writeOut(FileBuffer& file, const char* data, std::size_t size);
  // The buffer of file `index` is full: written out here, or handed to the
  // writer thread while the file's other buffer takes the next lines.
  void writeFull(int index);
  // Owner: waits until the writer thread is done with the file.
  void waitWritten(FileBuffer& file);
  void writerLoop();
  bool reopenIfRemoved(FileBuffer& file);
  void reportUnknown(const StringView& provider);

  int32_t level_;
  std::size_t bufferSize_;
  std::vector<FileBuffer> files_;
  std::unordered_map<std::string, int, Hash, std::equal_to<>> providerIndex_;
  std::unordered_set<std::string, Hash, std::equal_to<>> unknownProviders_;
  bool unknownFull_ = false;
  std::string fields_;  // decoded fields of the record at hand; capacity kept
  std::string longLine_;  // a line longer than the buffer
  // The provider and the event of the last record: records come in long
  // runs of one event, so most need no lookup.
  std::string lastProvider_;
  int lastIndex_ = -2;  // -2: no last provider yet
  const EventInfo* lastEvent_ = nullptr;

  // Background writes.
  bool background_ = false;  // owner
  std::mutex mutex_;
  std::condition_variable changed_;  // a file handed over or given back, or the stop
  std::deque<int> toWrite_;          // under mutex_: files handed to the writer, in order
  bool stopping_ = false;            // under mutex_
  std::thread writer_;
};

}  // namespace QZ
