// The log files of a logger node: provider-to-file assignment, level filter,
// buffering and write-out, escaping of sender texts, and failed writes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "loggernode/QZEventEncoder.h"
#include "loggernode/QZEventLine.h"
#include "loggernode/QZLogFileSet.h"
#include "loggernode/tests/QZRecordTestSupport.h"

namespace QZ {
namespace {

namespace fs = std::filesystem;
using Events = std::map<std::string, std::vector<std::string>>;

// Drives a LogFileSet with records made by the real event encoders. A call through table_ encodes
// an event and leaves the record in sink_; take() collects it, and the test passes it to
// HandleRecord and reads the written files back from dir_, which each test has to itself. A record
// must be taken right after its slot call, because take() expects exactly one. Most tests keep the
// LogFileSet in an inner block: its destructor writes out what is still buffered, so file contents
// and captured stderr are checked after the block ends.
class LogFileSetTest : public ::testing::Test {
 protected:
  // The process id and test name keep test processes running at the same time apart. The directory
  // is removed before it is created because the files are opened for appending, so leftovers of an
  // earlier run would be counted as lines.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qz_logfileset_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    EventEncoder::InstallAll(table_, &sink_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const char* name) const { return (dir_ / name).string(); }
  // A file that does not exist reads as an empty string, so a missing log shows up in the tests as
  // zero lines, not as an error here.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Counts line feeds, so a last line without its end is not counted, and neither is an escaped
  // line feed, which is a backslash and an n in the file.
  static std::size_t Lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

  // One record of each kind used here.
  Binary Info(const char* message) {  // rnwv_qz, info
    table_.Slot<0>()(message);
    return take();
  }
  // The slot number is a template argument, so a number known only at run time needs this switch.
  // Any number other than 88, 89 and 91 gives the debug event of slot 92.
  Binary User(int slot, const char* message) {  // rnwv_users: 88 critical .. 92 debug
    switch (slot) {
      case 88: table_.Slot<88>()("p", "e", message, "t"); break;
      case 89: table_.Slot<89>()("p", "e", message, "t"); break;
      case 91: table_.Slot<91>()("p", "e", message, "t"); break;
      default: table_.Slot<92>()("p", "e", message, "t"); break;
    }
    return take();
  }
  // Writes the record by hand, because the encoders can only name providers of the catalogue. This
  // is how a test gets a well-formed header with an unknown provider at a level of its choice.
  Binary WithProvider(const char* provider, LogLevel level = LogLevel::Info) {
    BinaryWriter w;
    sink_.RecordOrigin().WriteHeader(w, level, StringView(provider), StringView("hypervisorinfo_add"));
    w.WriteString("x");
    return w.CreateBinary(true);
  }
  // The size check matters: with nothing sent this returns an empty Binary, which HandleRecord
  // accepts with S_OK as a flush handshake, so a missing record would otherwise pass unnoticed.
  Binary take() {
    std::vector<Binary> sent = sink_.Take();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Binary() : sent.back();
  }

  fs::path dir_;
  testing::FakeSink sink_;
  LogContextImpl table_;
};

TEST_F(LogFileSetTest, ProvidersGoToTheirFileAndAProviderListedTwiceToTheFirstPath) {
  // Events is a map, so the files are taken in path order and not in the order written here. That
  // is why rnwv_users belongs to a.log although b.log lists it first.
  const Events events = {{Path("b.log"), {"rnwv_qz", "rnwv_users"}},
                         {Path("a.log"), {"rnwv_users"}},
                         {Path("empty.log"), {}},
                         {Path("nodir/x.log"), {"rnwv_kvx"}}};
  ::testing::internal::CaptureStderr();
  {
    LogFileSet files(LogLevel::Debug, 16000, events);
    // Only opened files count: empty.log has no provider and is not created, and nodir/x.log
    // cannot be opened because its directory does not exist.
    EXPECT_EQ(files.FileCount(), 2);
    EXPECT_EQ(files.ProviderIndex("rnwv_users"), 0);  // a.log sorts first
    EXPECT_EQ(files.ProviderIndex("rnwv_qz"), 1);
    EXPECT_EQ(files.ProviderIndex("rnwv_kvx"), -1);  // its file did not open
    // -2 means that no file lists the provider, as opposed to -1 for a listed provider whose file
    // could not be opened.
    EXPECT_EQ(files.ProviderIndex("rnwv_zivud"), -2);
    EXPECT_EQ(files.HandleRecord(Info("to b"), false), S_OK);
    EXPECT_EQ(files.HandleRecord(User(91, "to a"), false), S_OK);
    table_.Slot<51>()("kvx", "x", "y", 1.0, 2);  // rnwv_kvx: refused, nothing reported
    EXPECT_EQ(files.HandleRecord(take(), false), E_FAIL);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("] [ERROR] - Failed to open file \"" + Path("nodir/x.log") + "\" for writing!\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(Lines(err), 1u) << err;
  EXPECT_FALSE(fs::exists(Path("empty.log")));
  const std::string a = Read(Path("a.log")), b = Read(Path("b.log"));
  EXPECT_EQ(Lines(a), 1u);
  EXPECT_NE(a.find("name = rnwv_users:info_v2"), std::string::npos);
  EXPECT_NE(a.find("message = \"to a\""), std::string::npos) << a;
  EXPECT_EQ(Lines(b), 1u);
  EXPECT_NE(b.find("name = rnwv_qz:hypervisorinfo_add"), std::string::npos);
}

TEST_F(LogFileSetTest, LevelFilterUnknownProvidersAndDamagedRecords) {
  ::testing::internal::CaptureStderr();
  {
    LogFileSet files(LogLevel::Info, 16000, {{Path("a.log"), {"rnwv_users"}}});
    EXPECT_EQ(files.HandleRecord(User(92, "debug"), false), S_OK);  // dropped by level
    EXPECT_EQ(files.HandleRecord(WithProvider("nope", LogLevel::Debug), false), S_OK);  // dropped before the provider
    // Neither record reached the buffer. The second returned S_OK despite its unknown provider,
    // which shows that the level is checked first.
    EXPECT_EQ(files.Used(0), 0u);
    EXPECT_EQ(files.HandleRecord(User(91, "info"), true), S_OK);
    EXPECT_EQ(files.HandleRecord(User(89, "error"), true), S_OK);
    EXPECT_EQ(files.HandleRecord(WithProvider("nope"), false), E_FAIL);
    // The same unknown provider again: it is refused again but not reported again, so stderr ends
    // up with one line for "nope" and one for the name with the line feed.
    EXPECT_EQ(files.HandleRecord(WithProvider("nope"), false), E_FAIL);
    EXPECT_EQ(files.HandleRecord(WithProvider("bad\nname"), false), E_FAIL);
    EXPECT_EQ(files.HandleRecord(Binary(), false), S_OK);  // flush handshake
    Binary cut = User(91, "cut");
    // Cuts the record near its start, further in, and one byte before its end. Each piece must be
    // refused as a whole, without a partial line in the file or a message on stderr.
    for (std::size_t n : {std::size_t{3}, std::size_t{20}, cut.GetSize() - 1}) {
      Binary part(cut.GetData(), n, nullptr);
      EXPECT_EQ(files.HandleRecord(part, false), E_FAIL) << n;
    }
    // A known provider with an event it does not have.
    BinaryWriter w;
    sink_.RecordOrigin().WriteHeader(w, LogLevel::Info, StringView("rnwv_users"), StringView("no_such_event"));
    w.WriteString("x");
    EXPECT_EQ(files.HandleRecord(w.CreateBinary(true), false), E_FAIL);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("] [WARNING] - Unknown provider \"nope\", can not log event!\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Unknown provider \"bad\\nname\""), std::string::npos) << err;
  EXPECT_EQ(Lines(err), 2u) << err;
  const std::string a = Read(Path("a.log"));
  EXPECT_EQ(Lines(a), 2u) << a;
  EXPECT_NE(a.find("loglevel = TRACE_INFO (6)"), std::string::npos);
  EXPECT_NE(a.find("loglevel = TRACE_ERR (3)"), std::string::npos);
}

TEST_F(LogFileSetTest, SenderTextsCannotStartASecondLine) {
  testing::FakeSink forger("host\nname", "proc\rname\x1b", 7);
  LogContextImpl table;
  // A table of its own is needed, since the fixture's table_ sends through sink_, whose origin has
  // ordinary host and process names.
  EventEncoder::InstallAll(table, &forger);
  {
    LogFileSet files(LogLevel::Debug, 16000, {{Path("a.log"), {"rnwv_users"}}});
    // The message imitates the start of a new log line. If its line feeds were written raw, a
    // reader of the file would see a forged entry.
    table.Slot<91>()("prov\n", "ev\t", "line1\ntimestamp = forged, name = x\n", "caf\xc3\xa9 \"q\" \\");
    std::vector<Binary> sent = forger.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(files.HandleRecord(sent[0], false), S_OK);
  }
  const std::string a = Read(Path("a.log"));
  EXPECT_EQ(Lines(a), 1u) << a;
  EXPECT_NE(a.find("trace:hostname = host\\nname,"), std::string::npos) << a;
  EXPECT_NE(a.find("procname = proc\\rname\\u001b,"), std::string::npos) << a;
  EXPECT_NE(a.find("line1\\ntimestamp = forged, name = x\\n"), std::string::npos) << a;
  EXPECT_NE(a.find("caf\xc3\xa9"), std::string::npos) << a;  // printable bytes as they came
}

TEST_F(LogFileSetTest, BufferingAndWriteOut) {
  const std::string path = Path("a.log");
  {
    std::ofstream(path) << "existing line\n";  // appended to, never truncated
  }
  const Binary record = Info("0123456789");
  std::string one;
  // The record is encoded once and reused, so every line made from it has the same length L, line
  // feed included, and file sizes can be checked as multiples of L.
  ASSERT_EQ(EventLine::FromRecord(record, one), S_OK);
  const std::size_t L = one.size();
  const std::size_t before = fs::file_size(path);

  // Room for exactly three lines: the fourth sends the first three out
  // (U + L >= S), then is buffered.
  {
    // The extra byte lets the third line stay: 2L + L = 3L is below S = 3L + 1. For the fourth, 3L
    // + L reaches S, so the three buffered lines go out first.
    LogFileSet files(LogLevel::Info, static_cast<int32_t>(3 * L + 1), {{path, {"rnwv_qz"}}});
    for (int i = 0; i < 3; ++i) ASSERT_EQ(files.HandleRecord(record, false), S_OK);
    EXPECT_EQ(files.Used(0), 3 * L);
    EXPECT_EQ(fs::file_size(path), before);
    ASSERT_EQ(files.HandleRecord(record, false), S_OK);
    EXPECT_EQ(files.Used(0), L);
    EXPECT_EQ(fs::file_size(path), before + 3 * L);
    files.FlushAll();
    EXPECT_EQ(files.Used(0), 0u);
    EXPECT_EQ(fs::file_size(path), before + 4 * L);
    ASSERT_EQ(files.HandleRecord(record, true), S_OK);  // flushed line by line
    EXPECT_EQ(fs::file_size(path), before + 5 * L);
    ASSERT_EQ(files.HandleRecord(record, false), S_OK);
  }  // destruction writes out the rest
  // Three lines went out when the buffer filled, one by FlushAll, one by its own flush and the
  // last by the destructor.
  EXPECT_EQ(fs::file_size(path), before + 6 * L);
  EXPECT_EQ(Read(path).rfind("existing line\n", 0), 0u);

  // A line equal to the buffer fills an empty buffer; a longer line goes
  // straight out after what was buffered, in order; a zero (or negative)
  // buffer writes every line at once.
  const std::string path2 = Path("b.log");
  {
    // With S = L the first line meets U + L >= S, but nothing is buffered to send out, and the
    // line still fits, so it stays.
    LogFileSet files(LogLevel::Info, static_cast<int32_t>(L), {{path2, {"rnwv_qz"}}});
    ASSERT_EQ(files.HandleRecord(record, false), S_OK);
    EXPECT_EQ(files.Used(0), L);
    ASSERT_EQ(files.HandleRecord(Info("a longer message than before"), false), S_OK);
    EXPECT_EQ(files.Used(0), 0u);
    const std::string text = Read(path2);
    EXPECT_EQ(Lines(text), 2u);
    EXPECT_LT(text.find("0123456789"), text.find("a longer message"));
  }
  for (int32_t size : {0, -5}) {
    const std::string path3 = Path(size == 0 ? "c.log" : "d.log");
    LogFileSet files(LogLevel::Info, size, {{path3, {"rnwv_qz"}}});
    ASSERT_EQ(files.HandleRecord(record, false), S_OK);
    EXPECT_EQ(fs::file_size(path3), L);
  }
}

TEST_F(LogFileSetTest, BackgroundWritesKeepEachFilesOrderAndAreDoneWhenAFlushReturns) {
  const std::string a = Path("a.log"), b = Path("b.log");
  constexpr int kRecords = 3000;
  // The fixed width and the closing z keep one token from matching inside another: record 42 of
  // file a is "a000042z".
  auto token = [](char file, int i) {
    char text[16];
    std::snprintf(text, sizeof text, "%c%06dz", file, i);
    return std::string(text);
  };
  // Writing to /dev/full fails as if the disk were full, although opening it works. Systems
  // without it run the rest of the test.
  const bool full = fs::exists("/dev/full");
  ::testing::internal::CaptureStderr();
  {
    Events events = {{a, {"rnwv_qz"}}, {b, {"rnwv_users"}}};
    if (full) events["/dev/full"] = {"rnwv_kvx"};
    LogFileSet files(LogLevel::Debug, 4096, events);  // a buffer fills every few lines
    files.WriteInBackground();
    for (int i = 0; i < kRecords; ++i) {
      ASSERT_EQ(files.HandleRecord(Info(token('a', i).c_str()), false), S_OK);
      ASSERT_EQ(files.HandleRecord(User(91, token('b', i).c_str()), false), S_OK);
      if (full) {
        table_.Slot<51>()("kvx", "x", "y", 1.0, i);  // fails in the writer thread
        // S_OK here means only that the line was taken; the failed write happens later in the
        // writer thread and is reported on stderr.
        ASSERT_EQ(files.HandleRecord(take(), false), S_OK);
      }
      if (i == kRecords / 2) {
        files.FlushAll();  // every line so far is in the files when it returns
        // Records count from 0, so after i = 1500 there must be 1501 lines in each file.
        EXPECT_EQ(Lines(Read(a)), static_cast<std::size_t>(i + 1));
        EXPECT_EQ(Lines(Read(b)), static_cast<std::size_t>(i + 1));
      }
    }
    for (int i = 0; i < files.FileCount(); ++i) EXPECT_LT(files.Used(i), files.BufferSize());
    // Flushes only the file of rnwv_qz and waits for it; the remaining lines of b are left to the
    // destructor.
    files.Flush(files.ProviderIndex("rnwv_qz"));
    EXPECT_EQ(Lines(Read(a)), static_cast<std::size_t>(kRecords));
  }  // destruction writes out the rest of b
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (full) {
    EXPECT_NE(err.find("] [ERROR] - Failed to write to log file \"/dev/full\": "), std::string::npos) << err;
    EXPECT_EQ(Lines(err), 1u) << err;
  }
  for (char file : {'a', 'b'}) {
    const std::string text = Read(file == 'a' ? a : b);
    EXPECT_EQ(Lines(text), static_cast<std::size_t>(kRecords));
    std::size_t at = 0;
    for (int i = 0; i < kRecords; ++i) {
      // The search goes on from the previous match, so a line that is present but too early is not
      // found and fails the test.
      at = text.find(token(file, i), at);
      ASSERT_NE(at, std::string::npos) << file << " line " << i << " missing or out of order";
    }
  }
}

TEST_F(LogFileSetTest, AFailedWriteIsReportedOncePerFileUntilAWriteSucceeds) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ::testing::internal::CaptureStderr();
  {
    LogFileSet files(LogLevel::Info, 16000, {{"/dev/full", {"rnwv_qz"}}, {Path("ok.log"), {"rnwv_users"}}});
    // Each round also writes ok.log successfully, which must not make the failure of /dev/full
    // count as new: five rounds give one report.
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(files.HandleRecord(Info("lost"), true), S_OK);
      ASSERT_EQ(files.HandleRecord(User(91, "kept"), false), S_OK);
      files.FlushAll();
    }
    EXPECT_EQ(files.Used(0), 0u);  // dropped: memory stays bounded
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("] [ERROR] - Failed to write to log file \"/dev/full\": "), std::string::npos) << err;
  EXPECT_EQ(Lines(err), 1u) << err;
  EXPECT_EQ(Lines(Read(Path("ok.log"))), 5u);
}

TEST_F(LogFileSetTest, ARemovedFileIsCreatedAgainAtItsNextWriteOut) {
  const std::string path = Path("a.log");
  ::testing::internal::CaptureStderr();
  {
    LogFileSet files(LogLevel::Info, 16000, {{path, {"rnwv_qz"}}});
    ASSERT_EQ(files.HandleRecord(Info("first"), true), S_OK);
    // Removing the file only takes away its name; a descriptor still open would go on writing to
    // data that no path reaches. The removal therefore has to be noticed at write-out.
    fs::remove(path);
    ASSERT_EQ(files.HandleRecord(Info("second"), false), S_OK);
    files.FlushAll();
    ASSERT_EQ(files.HandleRecord(Info("third"), true), S_OK);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[WARNING] - Log file \"" + path + "\" was removed, creating it again"), std::string::npos)
      << err;
  EXPECT_EQ(Lines(err), 1u) << err;
  const std::string text = Read(path);
  // The first line is gone with the removed file. The third joins the second in the new file
  // without another warning.
  EXPECT_EQ(Lines(text), 2u) << text;
  EXPECT_NE(text.find("message = \"second\""), std::string::npos);
  EXPECT_NE(text.find("message = \"third\""), std::string::npos);
}

}  // namespace
}  // namespace QZ
