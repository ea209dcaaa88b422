/*
 * Checks the recording file by adding payloads to a recorder and comparing the bytes it leaves on
 * disk. The fixture points an environment variable at a new temporary folder, and the recorder's
 * file is that path plus ".qzr". Tests keep the recorder in an inner block because its end writes
 * the file, so the bytes may be read only after that block closes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/json/QZJIStream.h"
#include "hypervisor/monitoring/QZRecorder.h"
#include "runtime/channels/QZClient.h"

namespace {

// QZ_RECORD_FILE set to a fresh path for the test's lifetime.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char dir[] = "/tmp/qzrecorderXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    base_ = dir_ + "/session";
    ::setenv(QZ::Recorder::kVariable, base_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(QZ::Recorder::kVariable);
    // rmdir removes only an empty folder, so the file has to go first.
    std::remove((base_ + ".qzr").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string Bytes() const {
    std::ifstream in(base_ + ".qzr", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static JSON::JIStream Description(int index, int type, bool binary) {
    JSON::JIStream d;
    d.Parse(("{\"index\":" + std::to_string(index) + ",\"type\":" + std::to_string(type) +
             ",\"isBinary\":" + (binary ? "true" : "false") + "}")
                .c_str(),
            true);
    return d;
  }
  static QZ::Binary Payload(const std::string& text) {
    char* copy = new char[text.size()];
    std::memcpy(copy, text.data(), text.size());
    return QZ::Binary(copy, text.size(), [](void* p) { delete[] static_cast<char*>(p); });
  }

  std::string dir_, base_;
};

TEST_F(RecorderTest, WritesRecordsInIndexOrderFirstOfAnIndexWins) {
  EXPECT_TRUE(QZ::Recorder::IsActive());
  QZ::Client a(QZ::ClientId::From(0, 1), nullptr), b(QZ::ClientId::From(0, 2), nullptr);
  {
    QZ::Recorder recorder;
    recorder.Add(b, Description(7, 1, true), Payload("late"));
    recorder.Add(a, Description(3, 0, false), Payload("early"));
    // Index 7 is already taken by b, so this payload is dropped although it comes from another
    // client.
    recorder.Add(a, Description(7, 0, false), Payload("ignored"));
  }
  std::string expected("\x01", 1);
  // Numbers follow the first Add of each client: b is 0, a is 1. The length is four bytes, low
  // byte first, here 5 for "early". Explicit sizes keep the zero bytes in the literals.
  expected += std::string("\x01\x00\x01", 3) + std::string("\x05\x00\x00\x00", 4) + "early";
  expected += std::string("\x00\x01\x00", 3) + std::string("\x04\x00\x00\x00", 4) + "late";
  EXPECT_EQ(Bytes(), expected);
}

TEST_F(RecorderTest, EmptyRecordingIsOneByte) {
  { QZ::Recorder recorder; }
  EXPECT_EQ(Bytes(), std::string("\x01", 1));
}

// Client numbers do not fit 8 bits past 256 clients: the file switches to
// 32-bit numbers and no two clients share one.
TEST_F(RecorderTest, MoreThan256ClientsKeepTheirOwnNumbers) {
  std::vector<QZ::Client> clients;
  for (int i = 0; i < 300; ++i) clients.emplace_back(QZ::ClientId::From(0, i), nullptr);
  {
    QZ::Recorder recorder;
    for (int i = 0; i < 300; ++i) recorder.Add(clients[i], Description(i, 1, false), Payload("x"));
  }
  const std::string bytes = Bytes();
  ASSERT_EQ(bytes.size(), 1u + 300u * (4 + 2 + 4 + 1));
  EXPECT_EQ(bytes[0], 2);
  std::uint32_t last = 0;
  // Records are 11 bytes after the one-byte header, so record 299 starts at 3290; memcpy copes
  // with unaligned offsets.
  std::memcpy(&last, bytes.data() + 1 + 299 * 11, 4);
  EXPECT_EQ(last, 299u);
  std::uint32_t first = 0;
  std::memcpy(&first, bytes.data() + 1 + 256 * 11, 4);
  EXPECT_EQ(first, 256u);
}

TEST_F(RecorderTest, WriteFailureIsReported) {
  ::setenv(QZ::Recorder::kVariable, (dir_ + "/missing/folder/file").c_str(), 1);
  // Declared outside the block because the recorder's end still calls the handler.
  std::vector<std::string> errors;
  {
    QZ::Recorder recorder([&](const std::string& e) { errors.push_back(e); });
    EXPECT_FALSE(recorder.WriteFile());
  }
  ASSERT_EQ(errors.size(), 2u);  // the explicit write and the final one
  EXPECT_NE(errors[0].find("missing/folder/file.qzr"), std::string::npos);
}

}  // namespace
