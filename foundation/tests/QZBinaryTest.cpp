/*
 * Exercises Binary, a reference-counted byte buffer that holds either one block or a list of
 * slices. The helpers build buffers of both shapes from text and turn them back into strings, so
 * the tests can compare content apart from layout. Ownership is checked by counting deleter calls
 * and reading the reference count, first on one thread and then on several. The other tests cover
 * slicing, ordering, Base64 and iteration.
 */
#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZBinaryWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>

using QZ::Binary;

namespace {

// A buffer owning a copy of text.
Binary bytes(const std::string& text) {
    // Handled apart because adopting a block with size 0 never runs the deleter, so an allocation
    // made here would leak.
    if (text.empty()) return Binary();
    char* p = QZ::allocateArrayChar(text.size());
    std::memcpy(p, text.data(), text.size());
    return Binary(p, text.size(), QZ::deallocateArrayChar);
}

// Empty strings are passed on as empty parts, which the constructor drops; with a single non-empty
// part the result is not sliced at all.
Binary sliced(std::initializer_list<std::string> parts) {
    std::vector<Binary> v;
    for (const auto& p : parts) v.push_back(bytes(p));
    return Binary(std::move(v));
}

std::string str(const Binary& b) {
    std::string s;
    for (const QZ::BinarySlice& slice : b) s.append(static_cast<const char*>(slice.GetData()), slice.GetSize());
    return s;
}

}  // namespace

TEST(Binary, DeleterRunsOnceAfterLastCopyAndNeverForEmptyAdoption) {
    int calls = 0;
    char storage[8] = "abcdefg";
    auto counting = [&calls](void*) { ++calls; };
    {
        // Size 0 or null data means nothing is adopted: no BinaryImpl is made, and the caller
        // keeps the storage.
        Binary none(storage, 0, counting);
        Binary nullData(nullptr, 4, counting);
        EXPECT_EQ(none.GetSize(), 0u);
        EXPECT_EQ(QZ::getImpl(none), nullptr);
        EXPECT_EQ(nullData.GetSize(), 0u);
    }
    EXPECT_EQ(calls, 0);
    {
        Binary a(storage, 7, counting);
        Binary b = a;
        Binary c;
        c = b;
        Binary d(std::move(a));
        // The move hands over a's reference instead of adding one, so b, c and d account for the
        // three.
        EXPECT_EQ(QZ::getImpl(d)->refs.load(), 3);
        b = Binary();
        Binary& same = c;
        c = same;  // self-assignment
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(calls, 1);
    {
        // Both forms borrow: a null deleter and noDeallocate leave the stack array alone when the
        // buffers go.
        Binary borrowed(storage, 7, nullptr);
        Binary borrowed2(storage, 7, &QZ::noDeallocate);
        EXPECT_TRUE(borrowed.IsEqual("abcdefg", 7));
        EXPECT_TRUE(borrowed == borrowed2);
    }
}

TEST(Binary, BinaryMarkAndReceptionSize) {
    EXPECT_TRUE(QZ::isBinary(Binary()));
    // The mark belongs to the BinaryImpl, not to the bytes: a zero-length buffer whose block was
    // built with false is not binary, while Binary() without a block is.
    auto* text = new QZ::BinaryImpl(nullptr, QZ::Deleter(), false);
    Binary emptyText(text, 0);
    EXPECT_FALSE(QZ::isBinary(emptyText));
    EXPECT_TRUE(QZ::isBinary(bytes("x")));
    EXPECT_TRUE(QZ::isBinary(sliced({"a", "b"})));
    Binary b = bytes("abc");
    // The figure is kept on the shared block, so an extract of one byte still reports 100. A
    // buffer joined from parts reports 0.
    QZ::getImpl(b)->receptionSize = 100;
    EXPECT_EQ(QZ::getReceptionSize(b.Extract(1, 1)), 100u);
    EXPECT_EQ(QZ::getReceptionSize(sliced({"a", "b"})), 0u);
}

TEST(Binary, BuildingFromPartsFlattensAndDropsEmptyParts) {
    Binary twoTwo = sliced({"ab", "", "cd"});
    EXPECT_TRUE(twoTwo.IsSliced());
    EXPECT_EQ(QZ::getNbSlices(twoTwo), 2u);
    EXPECT_EQ(twoTwo.GetSize(), 4u);
    EXPECT_EQ(str(twoTwo), "abcd");

    Binary three = bytes("xyz");
    std::vector<Binary> parts;
    parts.emplace_back();
    parts.push_back(three);
    parts.emplace_back();
    // With one non-empty part left, the result is that part itself, sharing its block, and no
    // slice list is built.
    Binary one(std::move(parts));
    EXPECT_FALSE(one.IsSliced());
    EXPECT_TRUE(one.IsSameBinary(three));

    std::vector<Binary> nested;
    nested.push_back(sliced({"a", "b", "c"}));
    nested.push_back(bytes("d"));
    // Nested lists are flattened: three slices plus one block give four, and no slice is itself
    // sliced.
    Binary four(std::move(nested));
    EXPECT_EQ(QZ::getNbSlices(four), 4u);
    for (const Binary& s : *QZ::getSlices(four)) EXPECT_FALSE(s.IsSliced());
    EXPECT_EQ(str(four), "abcd");

    EXPECT_EQ(Binary(std::vector<Binary>()).GetSize(), 0u);
    EXPECT_EQ(QZ::getNbSlices(Binary()), 0u);
}

TEST(Binary, ExtractSharesBlocksAndClips) {
    Binary six = bytes("abcdef");
    // Only four bytes follow offset 2, so the length 10 is clipped to 4. A start at or past the
    // end gives an empty buffer, not an error.
    Binary tail = six.Extract(2, 10);
    EXPECT_EQ(str(tail), "cdef");
    EXPECT_EQ(QZ::getImpl(tail), QZ::getImpl(six));
    EXPECT_EQ(six.Extract(6, 1).GetSize(), 0u);
    EXPECT_EQ(six.Extract(100, 1).GetSize(), 0u);
    EXPECT_EQ(str(six.Extract(0, 2)), "ab");
    Binary at = six.Extract(static_cast<const char*>(six.GetData()) + 1, 3);
    EXPECT_EQ(str(at), "bcd");

    Binary s = sliced({"abc", "def"});
    // Offset 1, length 4 takes "bc" from the first block and "de" from the second, hence two
    // slices.
    Binary across = s.Extract(1, 4);
    EXPECT_TRUE(across.IsSliced());
    EXPECT_EQ(QZ::getNbSlices(across), 2u);
    EXPECT_EQ(str(across), "bcde");
    // Offset 3 is exactly where the second block starts, so the range lies in one block and comes
    // back unsliced.
    Binary inside = s.Extract(3, 2);
    EXPECT_FALSE(inside.IsSliced());
    EXPECT_EQ(str(inside), "de");
    EXPECT_EQ(s.Extract(6, 1).GetSize(), 0u);
    EXPECT_EQ(str(s.Extract(0, 100)), "abcdef");
    EXPECT_EQ(s.Extract(s.GetData(), 1).GetSize(), 0u);  // pointer form on a sliced buffer
}

TEST(Binary, ComparisonIgnoresSliceBoundaries) {
    Binary split = sliced({"ab", "cd"});
    Binary whole = bytes("abcd");
    EXPECT_TRUE(split == whole);
    // Equality looks at the bytes, IsSameBinary at the storage behind them.
    EXPECT_FALSE(split.IsSameBinary(whole));
    EXPECT_FALSE(split < whole);
    EXPECT_FALSE(whole < split);
    EXPECT_TRUE(sliced({"a", "bc", "d"}) == sliced({"abc", "d"}));
    EXPECT_TRUE(sliced({"a", "bc", "d"}) != sliced({"abc", "e"}));

    // A prefix sorts before the longer text, and empty before everything else. The 0x7f and 0x80
    // pair needs unsigned comparison: as signed chars, 0x80 would be -128 and sort first.
    struct Case {
        Binary left, right;
        bool less;
    } cases[] = {
        {bytes("abc"), bytes("abd"), true},
        {bytes("ab"), bytes("abc"), true},
        {bytes("abc"), bytes("ab"), false},
        {Binary(), bytes("a"), true},
        {bytes("a"), Binary(), false},
        {Binary(), Binary(), false},
        {bytes("\x7f"), bytes("\x80"), true},
        {sliced({"a", "b"}), sliced({"a", "c"}), true},
        {sliced({"ab", "c"}), bytes("abd"), true},
        {bytes("abd"), sliced({"a", "bc"}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.left < c.right, c.less) << str(c.left) << " < " << str(c.right);

    Binary copy = split;
    EXPECT_TRUE(copy.IsSameBinary(split));  // copied slices share their blocks
    EXPECT_TRUE(whole.IsEqual("abcd", 4));
    // Null data equals only a buffer of size 0.
    EXPECT_FALSE(whole.IsEqual(nullptr, 4));
    EXPECT_TRUE(Binary().IsEqual(nullptr, 0));
    EXPECT_TRUE(split.IsEqual("abcd", 4));
    EXPECT_FALSE(split.IsEqual("abce", 4));

    // Ordering must agree with equality across layouts, or the map would hold "ab" twice. The
    // third assignment finds the sliced key and replaces its 1 with 3, and "ab" sorts before "b".
    std::map<Binary, int> ordered;
    ordered[bytes("b")] = 2;
    ordered[sliced({"a", "b"})] = 1;
    ordered[bytes("ab")] = 3;  // same key as the sliced "ab"
    EXPECT_EQ(ordered.size(), 2u);
    EXPECT_EQ(ordered.begin()->second, 3);
}

TEST(Binary, Base64BothWays) {
    // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which covers both
    // non-alphanumeric characters of the alphabet.
    struct Case {
        std::string plain, encoded;
    } cases[] = {
        {"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {"\xfb\xff\xbf", "+/+/"}, {"hello world", "aGVsbG8gd29ybGQ="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Binary::ToBase64(c.plain.data(), c.plain.size()), c.encoded);
        EXPECT_EQ(str(Binary::FromBase64(c.encoded)), c.plain) << c.encoded;
    }
    EXPECT_EQ(Binary::ToBase64(nullptr, 3), "");
    EXPECT_EQ(sliced({"a", "bc"}).ToBase64(), "YWJj");
    // Three characters are not a whole group of four, so nothing is decoded.
    EXPECT_EQ(Binary::FromBase64("YWJ").GetSize(), 0u);
    EXPECT_EQ(Binary::FromBase64(nullptr, 4).GetSize(), 0u);
    // Two other spellings of values 62 and 63 are accepted on input: minus and underscore, and dot
    // and comma.
    EXPECT_TRUE(Binary::FromBase64("-_-_") == Binary::FromBase64("+/+/"));
    EXPECT_TRUE(Binary::FromBase64(".,.,") == Binary::FromBase64("+/+/"));
    // Characters outside the alphabets read as 0.
    EXPECT_TRUE(Binary::FromBase64("A!!A") == Binary::FromBase64("AAAA"));
}

TEST(Binary, SliceIterationAndJoining) {
    Binary empty;
    EXPECT_TRUE(empty.begin() == empty.end());
    EXPECT_EQ(empty.end() - empty.begin(), 0);

    Binary one = bytes("abc");
    auto it = one.begin();
    // An unsliced buffer iterates as a single slice that is the buffer itself.
    EXPECT_EQ(one.end() - it, 1);
    EXPECT_TRUE(it->AsBinary().IsSameBinary(one));
    ++it;
    EXPECT_TRUE(it == one.end());
    --it;
    EXPECT_TRUE(it == one.begin());
    it += 1;
    EXPECT_TRUE(it == one.end());

    Binary s = sliced({"ab", "c", "de"});
    std::vector<std::string> seen;
    for (const QZ::BinarySlice& slice : s) seen.emplace_back(static_cast<const char*>(slice.GetData()), slice.GetSize());
    EXPECT_EQ(seen, (std::vector<std::string>{"ab", "c", "de"}));
    EXPECT_EQ(s.end() - s.begin(), 3);

    // The three parts are separate allocations, so a slice made from the whole must gather them
    // into one contiguous block. Pointer arithmetic on GetData, as in the extract below, relies on
    // that.
    QZ::BinarySlice joined(s);
    EXPECT_EQ(joined.GetSize(), 5u);
    EXPECT_EQ(std::memcmp(joined.GetData(), "abcde", 5), 0);
    QZ::BinarySlice part = joined.Extract(static_cast<const char*>(joined.GetData()) + 1, 2);
    EXPECT_TRUE(Binary(part).IsEqual("bc", 2));

    char* clone = QZ::unslicedClone(s);
    EXPECT_EQ(std::memcmp(clone, "abcde", 5), 0);
    // The clone belongs to the caller and is released with the matching function. An empty buffer
    // yields null, with nothing to release.
    QZ::deallocateArrayChar(clone);
    EXPECT_EQ(QZ::unslicedClone(Binary()), nullptr);
}

TEST(Binary, CopiesAcrossThreadsReleaseOnce) {
    int calls = 0;
    char storage[4] = "abc";
    {
        Binary shared(storage, 3, [&calls](void*) { ++calls; });
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // Captured by value, so each thread owns a reference of its own, and each round takes
            // and drops two more.
            threads.emplace_back([shared] {
                for (int i = 0; i < 10000; ++i) {
                    Binary c = shared;
                    Binary d = c.Extract(1, 1);
                }
            });
        }
        for (auto& t : threads) t.join();
        // The joined threads have given up their copies, leaving only shared. The deleter
        // therefore runs at the end of this block on the main thread, which is why a plain int can
        // count it.
        EXPECT_EQ(QZ::getImpl(shared)->refs.load(), 1);
    }
    EXPECT_EQ(calls, 1);
}

TEST(Binary, WriterBlocksAreReleasedOnceFromAnyThread) {
    std::vector<Binary> made;
    for (int i = 0; i < 64; ++i) {
        // The first value fills the initial 8 bytes and the second needs a new block. Both
        // settings of CreateBinary's flag are used in turn.
        QZ::BinaryWriter w(8);
        w.WriteUint64(static_cast<uint64_t>(i));
        w.WriteUint64(static_cast<uint64_t>(i));  // grows: two slices
        made.push_back(w.CreateBinary(i % 2 == 0));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The vector is copied while the thread is being constructed, so clearing made below
        // cannot disturb it.
        threads.emplace_back([made] {
            for (int round = 0; round < 200; ++round) {
                for (const Binary& b : made) {
                    // Bytes 4 to 11 of 16 straddle the two blocks, so the extract takes and drops
                    // references on both.
                    Binary c = b.Extract(4, 8);
                    EXPECT_EQ(c.GetSize(), 8u);
                }
            }
        });
    }
    made.clear();  // the threads now hold the last copies
    for (auto& t : threads) t.join();
}
