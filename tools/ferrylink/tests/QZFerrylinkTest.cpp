// End-to-end tests of the ferrylink program: the real binary against the
// loopback identity service.
#include "zulsys/WebLogonPanel.h"
#include "zulsys/ZULHttpClient.h"
#include "zulsys/ZULSysCookie.h"

#include "tests/fixtures/QZCasFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The program has to declare this itself; Spawn hands it on, so ferrylink runs with the test's own
// environment.
extern char** environ;

namespace {

const std::string kBinary = std::string(QZ_BINARY_DIR) + "/bin/ferrylink";

const std::string kHelp =
    "Parameters:\n"
    "[-output=valid path ended by the file name] if no output transient URL is printed on stdout "
    "(caution about the expiration of the transient, 60s by default)\n"
    "[-asarg=1] Ask to print URL starting with its arg name\n"
    "-CasUrl=url of tollbay root directory\n"
    "-User=username\n"
    "-Password=password\n";

// The password of the test user holds every character that needs encoding.
const std::string kPassword = "p&ss=w%rd with blanks\xc3\xa9";

// A file that is missing or cannot be opened gives an empty string, just like an empty file.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// status stays -1 when the program did not start or was ended by a signal, which no exit code (0
// to 255) can be mistaken for.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Each test works in a temporary directory of its own. Runs within one test share dir_/stdout and
// dir_/stderr, so one run must be waited for before the next is started.
class FerrylinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char t[] = "/tmp/ferrylinktest.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir_ = t;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // Starts ferrylink with `args`; its stdout and stderr go to files.
    pid_t Spawn(const std::vector<std::string>& args, const std::string& stdoutPath = "") {
        std::vector<std::string> all = {kBinary};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of `all`, which must neither change nor go away
        // before posix_spawn returns.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = stdoutPath.empty() ? dir_ + "/stdout" : stdoutPath;
        // O_TRUNC drops what an earlier run left here. With a stdoutPath, dir_/stdout is not
        // touched at all.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, kBinary.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
        return rc == 0 ? pid : -1;
    }

    Outcome Wait(pid_t pid) {
        Outcome r;
        int status = 0;
        // The test on pid keeps the -1 of a failed Spawn away from waitpid, which would take it as
        // "any child". The output files are read after this wait, once the child has finished
        // writing.
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
        r.out = readFile(dir_ + "/stdout");
        r.err = readFile(dir_ + "/stderr");
        return r;
    }

    Outcome Ferrylink(const std::vector<std::string>& args) { return Wait(Spawn(args)); }

    // The usual arguments against `cas`, plus `extra`.
    std::vector<std::string> Args(const QZTest::CasFixture& cas, const std::string& password,
                                  std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-CasUrl=" + cas.Url(), "-User=carol", "-Password=" + password};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    static std::string Config(const std::string& more = "") {
        return R"({"users": {"carol": {"password": "p&ss=w%rd with blanks\u00e9"}})" + more + "}";
    }

    // Opens a transient URL in this process: true when it logs in.
    static bool OpensSession(const std::string& url) {
        // Without this, a cookie from an earlier call could bring the 200 and the token in the URL
        // would prove nothing.
        ZULSysClearCookies();
        ZULHttpClient client;
        char* body = nullptr;
        std::uint32_t length = 0;
        const int rc = client.Get(url.c_str(), &body, &length);
        delete[] body;
        return rc == 0 && client.GetStatusCode() == 200;
    }

    std::string dir_;
};

}  // namespace

TEST_F(FerrylinkTest, PrintsAWorkingTransientUrlWithoutNewline) {
    QZTest::CasFixture cas;
    ASSERT_TRUE(cas.Start(Config()));
    const Outcome r = Ferrylink(Args(cas, kPassword));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string prefix = cas.Url() + "/api/login/cas/transient?tgt=TT-";
    // A search backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('\n'), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(OpensSession(r.out));

    // The password reached the service intact (the login succeeded), in the
    // body of the POST only: never in a URL, never in the output.
    const auto requests = cas.Requests();
    // Ticket GET, login POST and transient GET make three. The assertion is fatal because
    // requests[1] is read below.
    ASSERT_GE(requests.size(), 3u);
    for (const auto& request : requests) {
        const auto query = request.find("\"query\": ");
        const auto body = request.find(", \"body\": ");
        ASSERT_LT(query, body);
        EXPECT_EQ(request.substr(query, body - query).find("p%26ss"), std::string::npos) << request;
        EXPECT_EQ(request.substr(query, body - query).find("password"), std::string::npos) << request;
    }
    // Encoded byte by byte: & is %26, = is %3D, % is %25, a blank is %20, and the last letter's
    // two bytes are %C3%A9.
    EXPECT_NE(requests[1].find("password=p%26ss%3Dw%25rd%20with%20blanks%C3%A9"), std::string::npos);
    EXPECT_EQ(r.out.find("p&ss"), std::string::npos);
}

TEST_F(FerrylinkTest, AsArgPrefixDependsOnlyOnPresence) {
    QZTest::CasFixture cas;
    ASSERT_TRUE(cas.Start(Config()));
    // XWYSysTSGetArg finds all three, with the values "1", "0" and empty, so "-asarg=0" does not
    // switch the prefix off.
    for (const char* asarg : {"-asarg=1", "-asarg=0", "-asarg"}) {
        const Outcome r = Ferrylink(Args(cas, kPassword, {asarg}));
        EXPECT_EQ(r.status, 0) << asarg;
        const std::string prefix = "-xq9s_transient_auth_url=" + cas.Url() + "/api/login/cas/transient?tgt=TT-";
        EXPECT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
        EXPECT_EQ(r.out.find('\n'), std::string::npos);
    }
}

TEST_F(FerrylinkTest, WritesThePrivateOutputFileInFull) {
    // A service root with a multi-byte character: the URL is longer in bytes
    // than in characters and must reach the file whole.
    QZTest::CasFixture cas;
    ASSERT_TRUE(cas.Start(Config(R"(, "base_path": "/caf\u00e9")")));
    // The added path has 5 characters in 6 bytes, so a length counted in characters would lose the
    // last byte of the URL.
    const std::string root = cas.Url() + "/caf\xc3\xa9";
    const std::string file = dir_ + "/link.txt";
    const Outcome r = Ferrylink({"-CasUrl=" + root, "-User=carol", "-Password=" + kPassword, "-output=" + file,
                             "-asarg=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string written = readFile(file);
    const std::string prefix = "-xq9s_transient_auth_url=" + root + "/api/login/cas/transient?tgt=TT-";
    // Fatal, because substr below throws when the text is shorter than the prefix.
    ASSERT_EQ(written.rfind(prefix, 0), 0u) << written;
    // Nothing cut off: the whole token, up to the last byte.
    EXPECT_TRUE(std::regex_match(written.substr(prefix.size()), std::regex("[0-9]+-[0-9a-f]{16}"))) << written;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(OpensSession(written.substr(std::string("-xq9s_transient_auth_url=").size())));
}

TEST_F(FerrylinkTest, ExistingOutputFileBecomesOwnerOnly) {
    QZTest::CasFixture cas;
    ASSERT_TRUE(cas.Start(Config()));
    const std::string file = dir_ + "/shared.txt";
    for (mode_t mode : {0644, 0666, 0604, 0640}) {
        std::ofstream(file) << "an older and longer content than the URL will be............................";
        // The previous pass left the file at 0600, so each pass has to set its starting mode
        // again.
        ASSERT_EQ(chmod(file.c_str(), mode), 0);
        const Outcome r = Ferrylink(Args(cas, kPassword, {"-output=" + file}));
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits too.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mode;
        const std::string written = readFile(file);
        EXPECT_EQ(written.rfind(cas.Url() + "/api/login/cas/transient?tgt=TT-", 0), 0u) << written;
        EXPECT_EQ(written.find("older"), std::string::npos);
    }
}

TEST_F(FerrylinkTest, FailureStatuses) {
    QZTest::CasFixture cas;
    ASSERT_TRUE(cas.Start(Config()));
    // This service accepts the login but gives no transient URL, which sets status 3 apart from
    // status 2.
    QZTest::CasFixture refusing;
    ASSERT_TRUE(refusing.Start(Config(R"(, "refuse_transient": true)")));
    const std::string refusedLine =
        "ferrylink: the login failed: the identity service at " + cas.Url() + " refused it (check -User and -Password)\n";
    // Status 2 means a failed login or an unusable -CasUrl, 3 a login without a transient URL, and
    // 4 an -output without a value or a result that could not be written.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string err;  // the one line that says why
    } cases[] = {
        {"wrong password", Args(cas, "not-it"), 2, refusedLine},
        {"password cut at the blank", Args(cas, "p&ss=w%rd"), 2, refusedLine},
        {"unknown user", {"-CasUrl=" + cas.Url(), "-User=nobody", "-Password=" + kPassword}, 2, refusedLine},
        {"no identity service", {"-CasUrl=http://127.0.0.1:1", "-User=carol", "-Password=x"}, 2,
         "ferrylink: the login failed: no identity service answered at http://127.0.0.1:1 (check -CasUrl and that "
         "the service runs)\n"},
        {"empty service URL", {"-CasUrl=", "-User=carol", "-Password=x"}, 2,
         "ferrylink: the login failed: -CasUrl is empty\n"},
        // A blank in place of "=": the form expected is named.
        {"service URL apart", {"-CasUrl", cas.Url(), "-User=carol", "-Password=x"}, 2,
         "ferrylink: -CasUrl has no value: write -CasUrl=<url>, the value after '=' in the same argument\n"},
        {"output file apart", Args(cas, kPassword, {"-output", dir_ + "/f"}), 4,
         "ferrylink: -output has no value: write -output=<file>, the value after '=' in the same argument\n"},
        {"transient refused", Args(refusing, kPassword), 3,
         "ferrylink: logged in, but the identity service at " + refusing.Url() + " gave no transient URL\n"},
        {"output directory missing", Args(cas, kPassword, {"-output=" + dir_ + "/no/such/dir/f"}), 4,
         "ferrylink: the URL could not be written in full to " + dir_ +
             "/no/such/dir/f (check its directory and the space left)\n"},
    };
    for (const auto& c : cases) {
        const Outcome r = Ferrylink(c.args);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
    EXPECT_NE(access((dir_ + "/no").c_str(), F_OK), 0);

    // Writes that fail after a successful open, to the file or to stdout.
    if (access("/dev/full", W_OK) == 0) {
        struct stat before {}, after {};
        ASSERT_EQ(stat("/dev/full", &before), 0);
        EXPECT_EQ(Ferrylink(Args(cas, kPassword, {"-output=/dev/full"})).status, 4);
        ASSERT_EQ(stat("/dev/full", &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);  // a device keeps its mode
        // With stdout sent to the device, dir_/stdout still holds an earlier run's text, so only
        // the status means anything here.
        EXPECT_EQ(Wait(Spawn(Args(cas, kPassword), "/dev/full")).status, 4);
    }
}

TEST_F(FerrylinkTest, MissingRequiredParameterPrintsHelpWithStatusZero) {
    // In turn these lack everything, -CasUrl, -User and -Password. The last has "-casurl", which
    // does not count as -CasUrl because names compare exactly.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-User=carol", "-Password=secret"},
        {"-CasUrl=http://127.0.0.1:1", "-Password=secret"},
        {"-CasUrl=http://127.0.0.1:1", "-User=carol", "-output=" + dir_ + "/f"},
        {"-casurl=http://127.0.0.1:1", "-User=carol", "-Password=secret"},
    };
    for (const auto& args : cases) {
        const Outcome r = Ferrylink(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kHelp);
        EXPECT_EQ(r.out.find("secret"), std::string::npos);
    }
    // The fourth case names this output file; printing the help must not create it.
    EXPECT_NE(access((dir_ + "/f").c_str(), F_OK), 0);
}

TEST_F(FerrylinkTest, PasswordIsBlankedInTheProcessArguments) {
    if (access("/proc/self/cmdline", R_OK) != 0) GTEST_SKIP() << "no /proc";
    QZTest::CasFixture silent;
    ASSERT_TRUE(silent.Start(R"({"hang": ["*"]})"));
    const pid_t pid = Spawn({"-CasUrl=" + silent.Url(), "-User=carol", "-Password=hunter2"});
    ASSERT_GT(pid, 0);
    // While it waits for the silent service, its command line shows no password.
    std::string cmdline;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // A recorded request shows that the child is past its argument handling; an earlier look
        // could catch the command line before it is masked.
        if (!silent.Requests().empty()) {
            cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Done before the assertions, so that a failed one leaves no process running; Wait then reaps
    // the child.
    kill(pid, SIGKILL);
    Wait(pid);
    ASSERT_FALSE(cmdline.empty());
    EXPECT_EQ(cmdline.find("hunter2"), std::string::npos);
    // The length is given because the literal holds a NUL: 10 characters of "-Password=", 7 stars
    // and the NUL that ends the argument make 18. This also proves that the mask is exactly as
    // long as "hunter2".
    EXPECT_NE(cmdline.find(std::string("-Password=*******\0", 18)), std::string::npos);
}
