/*
 * Checks the lookup and blanking of program arguments and a small set of file calls. Arguments are
 * first stored as one process-wide set and then looked up by name; a new set replaces the whole of
 * the old one. The file calls return 0 or an errno value and share a descriptor record, which a
 * successful open fills and a close or a failed open leaves at -1. The file tests each work in a
 * fresh directory that is removed afterwards.
 */
#include "zulsys/XWYSysArgs.h"
#include "zulsys/XWYSysFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

TEST(XWYSysArgs, LooksUpDashNameEqualsValue) {
    const char* argv[] = {"prog",        "-CasUrl=http://h/cas", "-Password=a=b c", "-asarg", "-User=first",
                          "-User=last",  "-UserX=other",         "plain",           "-empty=", "-\xc3\xa9=x"};
    // The array has no terminating null pointer, so the lookup has to rely on the count passed
    // here.
    XWYSysTSSetArg(static_cast<int>(std::size(argv)), argv);
    struct Case {
        const char* name;
        int found;
        const char* value;
    } cases[] = {
        {"CasUrl", 1, "http://h/cas"},
        {"Password", 1, "a=b c"},  // split at the first '='
        {"asarg", 1, ""},
        {"User", 1, "last"},       // the last occurrence wins
        {"UserX", 1, "other"},
        {"empty", 1, ""},
        {"\xc3\xa9", 1, "x"},
        {"casurl", 0, "unchanged"},  // names compare exactly
        {"Use", 0, "unchanged"},
        {"plain", 0, "unchanged"},
        {"prog", 0, "unchanged"},    // the program name is no parameter
        {"", 0, "unchanged"},
    };
    for (const auto& c : cases) {
        // 7 is neither outcome, so the call must write the flag on a hit and on a miss.
        int found = 7;
        // A miss must leave this text alone, while a hit with an empty value, such as "-asarg" or
        // "-empty=", must replace it.
        ZULUnicodeString value("unchanged");
        EXPECT_EQ(XWYSysTSGetArg(c.name, found, value), c.found != 0) << c.name;
        EXPECT_EQ(found, c.found) << c.name;
        EXPECT_STREQ(value.CastToCharPtr(), c.value) << c.name;
    }
    // A new set replaces the old one.
    const char* none[] = {"prog"};
    XWYSysTSSetArg(1, none);
    int found = 1;
    ZULUnicodeString value;
    EXPECT_FALSE(XWYSysTSGetArg("CasUrl", found, value));
    EXPECT_EQ(found, 0);
}

class XWYSysFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so the template must be a
        // writable array and not a pointer to a literal.
        char t[] = "/tmp/xwysysfile.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir_ = t;
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    // Reads through the standard library and not through the calls under test, so a fault in those
    // cannot hide itself. A file that cannot be opened reads as empty.
    std::string read(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string dir_;
};

TEST_F(XWYSysFileTest, WritesCountsBytesAndCreatesPrivateFiles) {
    const std::string path = dir_ + "/out.txt";
    // Under this mask a file created with the usual 0666 would end as 0644, so the 0600 found
    // below must come from the open itself. The mask belongs to the whole process and is put back
    // right after.
    const mode_t old = umask(022);
    XWYSysFileDescriptor fd;
    ASSERT_EQ(XWYSysFOpen(path.c_str(), "w+", fd, 0), 0);
    umask(old);
    const std::string text = "https://h/t?tgt=\xc3\xa9\xe2\x82\xac";
    std::uint32_t written = 0;
    EXPECT_EQ(XWYSysFWrite(fd, text.data(), static_cast<std::uint32_t>(text.size()), &written), 0);
    // The text has 18 characters but 21 bytes, as the last two take 2 and 3 bytes; the count is in
    // bytes.
    EXPECT_EQ(written, text.size());
    EXPECT_EQ(XWYSysFClose(fd), 0);
    EXPECT_EQ(fd.fd, -1);
    EXPECT_EQ(read(path), text);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // "w+" truncates; "a" appends; "r" reads only.
    ASSERT_EQ(XWYSysFOpen(path.c_str(), "w+", fd, 0), 0);
    // Two bytes are shorter than the old text, so any remainder left by a missing truncation would
    // show in the final "abc".
    EXPECT_EQ(XWYSysFWrite(fd, "ab", 2, &written), 0);
    XWYSysFClose(fd);
    ASSERT_EQ(XWYSysFOpen(path.c_str(), "a", fd, 0), 0);
    EXPECT_EQ(XWYSysFWrite(fd, "c", 1, &written), 0);
    XWYSysFClose(fd);
    EXPECT_EQ(read(path), "abc");
    ASSERT_EQ(XWYSysFOpen(path.c_str(), "r", fd, 0), 0);
    EXPECT_NE(XWYSysFWrite(fd, "x", 1, &written), 0);
    // The count was 1 from the write before, so a failed write must reset it.
    EXPECT_EQ(written, 0u);
    XWYSysFClose(fd);
    // "x" asks for a new file, and this path already exists.
    EXPECT_EQ(XWYSysFOpen(path.c_str(), "wx", fd, 0), EEXIST);
}

TEST_F(XWYSysFileTest, MakePrivateNarrowsRegularFilesOnly) {
    // Existing files keep their mode through the open; MakePrivate narrows it.
    for (mode_t mode : {0644, 0666, 0604, 0700, 0600}) {
        const std::string path = dir_ + "/existing";
        std::ofstream(path) << "old";
        // chmod sets the exact mode, whereas the mode of a file at its creation is cut by the
        // process mask.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        XWYSysFileDescriptor fd;
        ASSERT_EQ(XWYSysFOpen(path.c_str(), "w+", fd, 0), 0);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode) << std::oct << mode;
        EXPECT_EQ(XWYSysFMakePrivate(fd), 0);
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The wider mask also takes in the set-user, set-group and sticky bits, and 0700 shows
        // that the owner's execute bit goes too.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mode;
        XWYSysFClose(fd);
        EXPECT_EQ(XWYSysFMakePrivate(fd), EBADF);
    }
    // A pipe (like a device) keeps its mode.
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // mkfifo is subject to the process mask, so the mode is set again to be exactly 0644.
    ASSERT_EQ(chmod(fifo.c_str(), 0644), 0);
    XWYSysFileDescriptor fd;
    // "w+" opens for reading and writing; a write-only open of a pipe would wait for a reader that
    // never comes.
    ASSERT_EQ(XWYSysFOpen(fifo.c_str(), "w+", fd, 0), 0);
    EXPECT_EQ(XWYSysFMakePrivate(fd), 0);
    struct stat st {};
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    XWYSysFClose(fd);
}

TEST_F(XWYSysFileTest, FailuresAreReported) {
    XWYSysFileDescriptor fd;
    EXPECT_EQ(XWYSysFOpen((dir_ + "/missing/dir/file").c_str(), "w+", fd, 0), ENOENT);
    EXPECT_EQ(fd.fd, -1);
    std::uint32_t written = 99;
    // Uses the record left by the failed open, so the -1 must lead to EBADF, and the 99 must be
    // overwritten with 0.
    EXPECT_EQ(XWYSysFWrite(fd, "abc", 3, &written), EBADF);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(XWYSysFClose(fd), EBADF);
    // One mode each for empty, unknown letter, unknown suffix and two base letters together.
    for (const char* mode : {"", "q", "w+z", "rw"}) {
        EXPECT_EQ(XWYSysFOpen((dir_ + "/f").c_str(), mode, fd, 0), EINVAL) << mode;
    }
    EXPECT_EQ(XWYSysFOpen("", "w", fd, 0), EINVAL);
    // Path and mode are good here, so the non-zero last argument alone is refused.
    EXPECT_EQ(XWYSysFOpen((dir_ + "/f").c_str(), "w", fd, 1), EINVAL);
    // A full device: the count written falls short and the error comes back.
    if (access("/dev/full", W_OK) == 0) {
        ASSERT_EQ(XWYSysFOpen("/dev/full", "w", fd, 0), 0);
        EXPECT_EQ(XWYSysFWrite(fd, "abc", 3, &written), ENOSPC);
        EXPECT_EQ(written, 0u);
        XWYSysFClose(fd);
    }
}

TEST(XWYSysArgs, HideArgBlanksFromTheOffsetInPlace) {
    // "-Password=" is 10 bytes long, so offset 10 hides the value and keeps the name. Each hidden
    // byte becomes one star, which keeps the length, and an offset past the end, as 9 in "short",
    // changes nothing.
    const struct {
        const char* arg;
        std::size_t from;
        const char* hidden;
    } cases[] = {
        {"-Password=p w", 10, "-Password=***"},
        {"k3y", 0, "***"},
        {"short", 9, "short"},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        // The text is changed in place, so it needs a writable copy; a literal must not be written
        // to.
        std::string arg = c.arg;
        XWYSysTSHideArg(arg.data(), c.from);
        EXPECT_EQ(arg, c.hidden) << c.arg;
    }
    XWYSysTSHideArg(nullptr, 0);  // nothing to hide
}
