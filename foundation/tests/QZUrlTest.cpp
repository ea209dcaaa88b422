#include "foundation/ids/QZUrl.h"

#include <gtest/gtest.h>

#include "foundation/json/QZJOStream.h"
#include "zulsys/ZULUnicodeString.h"

using namespace QZ;

TEST(Url, ParsesEveryFormOrNothing) {
  // Numbers end at the first character that is not a digit and must fit their range: 4294967295
  // passes for shm, 4294967296 does not. An empty host stays empty in the JSON but prints as
  // localhost. An empty json field means the JSON is not compared.
  struct Case {
    std::string text;
    int type;  // -1: the empty address
    std::string url;
    std::string json;
  } cases[] = {
      {"qz+shm://42", 1, "qz+shm://42", "{\"shm\":42,\"type\":1}"},
      {"qz+shm://0042x", 1, "qz+shm://42", ""},
      {"qz+shm://000", 1, "qz+shm://0", ""},
      {"qz+shm://", -1, "", ""},
      {"qz+shm://x1", -1, "", ""},
      {"qz+shm://4294967295", 1, "qz+shm://4294967295", ""},
      {"qz+shm://4294967296", -1, "", ""},
      {"qz+ctx://7", 0, "qz+ctx://7", "{\"type\":0}"},
      {"qz+ctx://18446744073709551615", 0, "qz+ctx://18446744073709551615", ""},
      {"qz+ctx://18446744073709551616", -1, "", ""},
      {"qz+ssl://:443", 2, "qz+ssl://localhost:443", "{\"ip\":\"\",\"port\":443,\"ssl\":true,\"type\":2}"},
      {"qz+ssl://h:1", 2, "qz+ssl://h:1", ""},
      {"qz+tcp://h:1", -1, "", ""},
      {"qz+ctx", -1, "", ""},
      {":80", 2, "localhost:80", "{\"ip\":\"\",\"port\":80,\"type\":2}"},
      {"host:", -1, "", ""},
      {"host", -1, "", ""},
      {"host:70000", -1, "", ""},
      {"host:65535", 2, "host:65535", ""},
      {"host:80abc", 2, "host:80", ""},
      {"host:0x", 2, "host:0", ""},
      {"ws:/", -1, "", ""},
      {"ws://a b/ü?x", 3, "ws://a b/ü?x", "{\"type\":3,\"url\":\"ws://a b/ü?x\"}"},
      {"wss://", 3, "wss://", ""},
      {"", -1, "", ""},
      {"a:", -1, "", ""},
      {":1", 2, "localhost:1", ""},
  };
  for (const auto& c : cases) {
    Url url{std::string_view(c.text)};
    EXPECT_EQ(url.IsEmpty(), c.type < 0) << c.text;
    if (c.type < 0) continue;
    EXPECT_EQ(getImpl(url)->GetType(), c.type) << c.text;
    EXPECT_EQ(url.ToString(), c.url) << c.text;
    if (!c.json.empty()) {
      JSON::JOStream out;
      getImpl(url)->Serialize(out);
      EXPECT_EQ(out.ToString(), c.json) << c.text;
    }
  }
}

TEST(Url, CopiesShareAndEmptyPrintsNothing) {
  Url a{std::string_view("qz+shm://5")};
  Url b = a;
  // Compares the handles' targets, not their texts: a copy refers to the same object.
  EXPECT_EQ(getImpl(a), getImpl(b));
  EXPECT_TRUE(Url().ToUnicode().IsEmpty());
  EXPECT_EQ(std::string(a.ToUnicode()), "qz+shm://5");
}
