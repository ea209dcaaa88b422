// Hypervisor identifier: order, JSON and binary forms.
#include <gtest/gtest.h>

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/ids/QZHypervisorIdentifier.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"

using QZ::HypervisorIdentifier;

TEST(HypervisorIdentifier, IdentityAndOrderIgnoreTheUid) {
    HypervisorIdentifier a("h", 1, QZ::NodeUid()), b("h", 1, QZ::NodeUid());
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b || b < a);
    EXPECT_EQ(a.Compare(b), 0);

    HypervisorIdentifier b80("b", 80, nullptr), a81("a", 81, nullptr);
    // The port is compared before the hostname: 80 comes before 81 although "b" sorts after "a".
    EXPECT_TRUE(b80 < a81);
    EXPECT_EQ(b80.Compare(a81), -1);
    EXPECT_EQ(a81.Compare(b80), 1);
    HypervisorIdentifier ab("ab", 5, nullptr), abc("abc", 5, nullptr), abd("abd", 5, nullptr), hi("\xc3", 5, nullptr);
    EXPECT_TRUE(ab < abc);
    EXPECT_TRUE(abc < abd);
    // For equal ports only the sign of Compare is checked, so callers should not expect exactly -1
    // or 1 when the hostnames decide. A prefix such as "ab" comes before "abc".
    EXPECT_LT(abc.Compare(abd), 0);
    EXPECT_GT(abd.Compare(ab), 0);
    // 0xC3 is 195 as an unsigned byte and sorts after 'a' (97); as a signed character it would be
    // -61 and sort first.
    EXPECT_TRUE(abd < hi);  // bytes compare unsigned
    EXPECT_TRUE(ab != abc);
    EXPECT_EQ(HypervisorIdentifier("node7", 6001, nullptr).Stringify(), "node7:6001");
}

TEST(HypervisorIdentifier, JsonForm) {
    JSON::JOStream out;
    HypervisorIdentifier().Serialize(out);
    EXPECT_EQ(out.ToString(), R"({"hostname":"","port":0,"uuid":"cUndefNodeUidUndefNodeUid"})");
    HypervisorIdentifier back{JSON::JIStream(out)};
    // The undefined uid is written as a text of its own, so reading it back gives a uid that is
    // not null yet equals one built from nullptr.
    EXPECT_FALSE(back.GetUid().IsNull());
    EXPECT_TRUE(back.GetUid() == QZ::NodeUid(nullptr));

    QZ::NodeUid uid;
    // 4000000000 is above the signed 32-bit limit of 2147483647, so the port has to stay unsigned
    // in both directions.
    HypervisorIdentifier h("host-1", 4000000000u, uid);
    JSON::JOStream o2;
    h.Serialize(o2);
    HypervisorIdentifier r{JSON::JIStream(o2)};
    EXPECT_EQ(r.GetHostname(), "host-1");
    EXPECT_EQ(r.GetPort(), 4000000000u);
    EXPECT_TRUE(r.GetUid() == uid);

    JSON::JIStream short24;
    ASSERT_TRUE(short24.Parse(R"({"hostname":"h","port":"7","uuid":"cUndefCuidUndefCuidUndef"})", true));
    HypervisorIdentifier s(short24);
    // The text given has 24 characters and the stored uid 25: the missing last one is filled with
    // C.
    EXPECT_EQ(s.GetUid().GetStringView().ToString(), "cUndefCuidUndefCuidUndefC");
    EXPECT_EQ(s.GetPort(), 0u);  // a port given as a string reads as 0
    JSON::JIStream none;
    ASSERT_TRUE(none.Parse(R"({"hostname":"h","uuid":""})", true));
    EXPECT_TRUE(HypervisorIdentifier(none).GetUid().IsNull());
}

TEST(HypervisorIdentifier, BinaryForm) {
    QZ::BinaryWriter w(0);
    ASSERT_EQ(HypervisorIdentifier("h", 2, nullptr).Write(w), S_OK);
    QZ::Binary b = w.CreateBinary(true);
    // Four bytes for the port, four for the hostname's length and one for "h". Both numbers are
    // little-endian, and the uid is not written at all.
    ASSERT_EQ(b.GetSize(), 9u);
    EXPECT_TRUE(b.IsEqual("\x02\0\0\0\x01\0\0\0h", 9));

    QZ::NodeUid uid;
    HypervisorIdentifier into("old", 1, uid);
    {
        QZ::BinaryReader r(b);
        EXPECT_EQ(into.Read(r), S_OK);
    }
    EXPECT_EQ(into.GetHostname(), "h");
    EXPECT_EQ(into.GetPort(), 2u);
    EXPECT_TRUE(into.GetUid() == uid);  // the uid is kept

    // Cut inside the hostname: E_FAIL, the port already read, the host kept.
    QZ::BinaryWriter w2(0);
    HypervisorIdentifier("abcdef", 9, nullptr).Write(w2);
    QZ::Binary full = w2.CreateBinary(true);
    // The full form is 4 + 4 + 6 = 14 bytes; dropping two leaves four of the six hostname bytes
    // that the length announces.
    QZ::Binary cut = full.Extract(0, full.GetSize() - 2);
    HypervisorIdentifier target("keep", 1, nullptr);
    QZ::BinaryReader r2(cut);
    EXPECT_EQ(target.Read(r2), E_FAIL);
    EXPECT_EQ(target.GetHostname(), "keep");
    EXPECT_EQ(target.GetPort(), 9u);

    QZ::BinaryWriter w3(0);
    HypervisorIdentifier("", 3, nullptr).Write(w3);
    QZ::Binary empty = w3.CreateBinary(true);
    QZ::BinaryReader r3(empty);
    // The same target is read again after the failure. A length of 0 is valid and replaces the
    // kept hostname with an empty one, unlike the cut input.
    EXPECT_EQ(target.Read(r3), S_OK);
    EXPECT_EQ(target.GetHostname(), "");
}
