/*
 * Checks the authentication settings through their public handle and the implementation behind it.
 * Visit reads a JSON section and names a refused key, Check then judges the combination of fields
 * and gives the broken rule as its reason, and Write turns the fields back into JSON in a short or
 * a full form. Read builds a Granting from a section or keeps the current one. The last test
 * follows the settings into the command line handed to an executor; it changes the process
 * environment and writes a temporary directory, while the others work on local objects.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/auth/QZAuthenticationSettings.h"
#include "runtime/node/QZGranting.h"

using QZ::AuthenticationSettings;
using QZ::AuthenticationSettingsImpl;
using QZ::StringView;

namespace {

// The ASSERT macros need a function returning void, so a failed parse is recorded here and the
// stream is returned all the same.
JSON::JIStream parse(const std::string& text) {
    JSON::JIStream json;
    EXPECT_TRUE(json.Parse(StringView(text), true)) << text;
    return json;
}

// A null url selects the overload without a URL. It is a pointer so that an empty string remains a
// case of its own, which WriteForms uses.
std::string write(const AuthenticationSettingsImpl& s, bool full, const std::string* url = nullptr) {
    JSON::JOStream out;
    if (url) s.Write(*url, out, full);
    else s.Write(out, full);
    return out.ToString();
}

// Uses EXPECT, so one run reports all differing fields. The secret's name and key are not
// compared, since the written section does not carry the secret.
void expectSame(const AuthenticationSettingsImpl& a, const AuthenticationSettingsImpl& b) {
    EXPECT_EQ(a.monitoringUsers, b.monitoringUsers);
    EXPECT_EQ(a.tollbayURL, b.tollbayURL);
    EXPECT_EQ(a.registryURL, b.registryURL);
    EXPECT_EQ(a.timeoutInSeconds, b.timeoutInSeconds);
    EXPECT_EQ(a.useSubProcess, b.useSubProcess);
    EXPECT_EQ(a.onPremiseMode, b.onPremiseMode);
    EXPECT_EQ(a.authNodePort, b.authNodePort);
    EXPECT_EQ(a.casSecretManagementType, b.casSecretManagementType);
    EXPECT_EQ(a.casSecretManagementOutput, b.casSecretManagementOutput);
    EXPECT_EQ(a.casSecretManagementClasspath, b.casSecretManagementClasspath);
    EXPECT_EQ(a.casSecretManagementSettings, b.casSecretManagementSettings);
    EXPECT_EQ(a.casSecretManagementLogback, b.casSecretManagementLogback);
}

// Check's reasons are compared as whole texts, so a change of wording there has to be made in
// these constants too.
const char* const kNeither =
    "tollbayURL or registryURL fields must be set into the authentication section (it is one or the other).";
const char* const kBoth = "tollbayURL and registryURL fields cannot be set together (it is one or the other).";
const char* const kNoSubProcess =
    "useSubProcess cannot be set to false if registryURL is also set (incompatibility).";
const char* const kOnPremise = "onPremiseMode cannot be set to true if registryURL is not set (dependency).";

}  // namespace

TEST(AuthSettings, DefaultsAndSetters) {
    AuthenticationSettings settings;
    // A reference to the implementation that settings holds: the setters below change it in place,
    // so s shows their effect without being fetched again.
    const AuthenticationSettingsImpl& s = *getImpl(settings);
    EXPECT_TRUE(s.monitoringUsers.empty());
    EXPECT_TRUE(s.tollbayURL.empty());
    EXPECT_TRUE(s.registryURL.empty());
    EXPECT_EQ(s.timeoutInSeconds, 60.0);
    EXPECT_FALSE(s.useSubProcess);
    EXPECT_FALSE(s.onPremiseMode);
    EXPECT_EQ(s.authNodePort, 2929);
    EXPECT_EQ(s.casSecretManagementType, 0);

    settings.SetRegistryURL("http://registry").SetTimeoutInSeconds(5).SetOnPremiseMode(true).SetAuthenticationNodePort(4000);
    EXPECT_EQ(s.registryURL, "http://registry");
    EXPECT_TRUE(s.useSubProcess);  // a registry is reached through the authentication node
    EXPECT_EQ(s.timeoutInSeconds, 5.0);
    EXPECT_TRUE(s.onPremiseMode);
    EXPECT_EQ(s.authNodePort, 4000);
    // The later explicit value wins over the one the registry turned on. The setter accepts the
    // combination; it is Check that refuses it, with kNoSubProcess.
    settings.SetUseSubProcess(false);
    EXPECT_FALSE(s.useSubProcess);

    // The temporary settings live until the end of the full expression, so the pointer from
    // getImpl is still valid when the URL is read.
    EXPECT_EQ(getImpl(AuthenticationSettings(ZULUnicodeString("https://cas")))->tollbayURL, "https://cas");
}

TEST(AuthSettings, CopiesShareAndClonesAreIndependent) {
    AuthenticationSettings original(ZULUnicodeString("https://a"));
    AuthenticationSettings shared = original;
    auto copy = QZ::clone(original);
    // Set after both copies were made: shared sees the new URL because it refers to the same
    // implementation, while the clone keeps the value it was made with.
    original.SetTollbayURL("https://b");
    EXPECT_EQ(getImpl(shared)->tollbayURL, "https://b");
    EXPECT_EQ(getImpl(*copy)->tollbayURL, "https://a");
    EXPECT_NE(getImpl(*copy), getImpl(original));
}

// Visit, then Check: which key is refused, and which rule fails.
TEST(AuthSettings, VisitAndCheck) {
    // A case ends in one of three ways: a refused key, a failed rule or success. When failedKey is
    // set, the loop moves on before Check, so reason has no say.
    struct Case {
        const char* section;
        const char* failedKey;  // null: the walk succeeds
        const char* reason;     // null: Check passes
    };
    // The refused keys show that names are case-sensitive and that types are not converted: "5" is
    // no number and 1 is no boolean. The value 1e12 has the right type but exceeds 2147483647, the
    // largest 32-bit integer, and is refused too. "$schema" is accepted although it sets no field
    // checked here.
    const Case cases[] = {
        {R"({"tollbayURL":"https://cas"})", nullptr, nullptr},
        {R"({"registryURL":"https://reg"})", nullptr, nullptr},  // useSubProcess turned on by the registry
        {R"({"registryURL":"https://reg","useSubProcess":false})", nullptr, kNoSubProcess},
        {R"({"registryURL":"https://reg","useSubProcess":true,"onPremiseMode":true})", nullptr, nullptr},
        {R"({"tollbayURL":"https://cas","registryURL":"https://reg"})", nullptr, kBoth},
        {R"({})", nullptr, kNeither},
        {R"({"timeoutInSeconds":5})", nullptr, kNeither},
        {R"({"tollbayURL":"https://cas","onPremiseMode":true})", nullptr, kOnPremise},
        {R"({"$schema":"x","tollbayURL":"https://cas"})", nullptr, nullptr},
        // Refused keys: unknown, wrong case, wrong type.
        {R"({"tollbayURL":"https://cas","unknown":1})", "unknown", nullptr},
        {R"({"TollbayURL":"https://cas"})", "TollbayURL", nullptr},
        {R"({"tollbayURL":5})", "tollbayURL", nullptr},
        {R"({"timeoutInSeconds":"5","tollbayURL":"https://cas"})", "timeoutInSeconds", nullptr},
        {R"({"authNodePort":"3000"})", "authNodePort", nullptr},
        {R"({"authNodePort":1e12})", "authNodePort", nullptr},
        {R"({"useSubProcess":1})", "useSubProcess", nullptr},
        {R"({"monitoringUsers":[1,2]})", "monitoringUsers", nullptr},
        {R"({"monitoringUsers":[true]})", "monitoringUsers", nullptr},
        {R"({"monitoringUsers":"alice"})", "monitoringUsers", nullptr},
        {R"({"casSecretManagement":"cloud"})", "casSecretManagement", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        // Fresh for each case, because Visit leaves the fields of absent keys as they were and a
        // URL from one section would otherwise count in the next.
        AuthenticationSettingsImpl s;
        StringView failed;
        // Named instead of passed as a temporary, so that it still exists when failed, a view that
        // may point into it, is read below.
        const JSON::JIStream json = parse(c.section);
        const bool visited = s.Visit(json, failed);
        if (c.failedKey) {
            EXPECT_FALSE(visited);
            EXPECT_EQ(failed.ToString(), c.failedKey);
            continue;
        }
        EXPECT_TRUE(visited);
        // A marker that proves Check leaves reason alone when all rules hold.
        StringView reason("untouched");
        const bool ok = s.Check(reason);
        EXPECT_EQ(ok, c.reason == nullptr);
        EXPECT_EQ(reason.ToString(), c.reason ? c.reason : "untouched");
    }
}

TEST(AuthSettings, FieldValuesRead) {
    AuthenticationSettingsImpl s;
    // Filled beforehand to show that an array replaces the list instead of adding to it.
    s.monitoringUsers = {"old"};
    StringView failed;
    // The port 3000.7 loses its fraction and becomes 3000, where rounding would give 3001. Of the
    // three user names the empty one is dropped, which leaves two.
    ASSERT_TRUE(s.Visit(parse(R"({"authNodePort":3000.7,"monitoringUsers":["alice","","bob"],)"
                              R"("timeoutInSeconds":2.5,"tollbayURL":"https:\/\/cas\/x"})"),
                        failed));
    EXPECT_EQ(s.authNodePort, 3000);
    EXPECT_EQ(s.monitoringUsers, (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(s.timeoutInSeconds, 2.5);
    EXPECT_EQ(s.tollbayURL, "https://cas/x");  // escapes resolved

    // An empty array is not the same as an absent key: it clears the list, while the port, which
    // this section does not mention, keeps its value from the first walk.
    ASSERT_TRUE(s.Visit(parse(R"({"monitoringUsers":[]})"), failed));
    EXPECT_TRUE(s.monitoringUsers.empty());
    EXPECT_EQ(s.authNodePort, 3000);  // absent keys keep their values

    // Only "cloud" turns secret management on; sub-keys are taken when present.
    AuthenticationSettingsImpl other;
    // An unknown type is no error: the walk succeeds with the type still 0, and the output beside
    // it is taken.
    ASSERT_TRUE(other.Visit(parse(R"({"casSecretManagement":{"casSecretManagementType":"vault",)"
                                  R"("casSecretManagementOutput":"out.txt"}})"),
                            failed));
    EXPECT_EQ(other.casSecretManagementType, 0);
    EXPECT_EQ(other.casSecretManagementOutput, "out.txt");
    EXPECT_EQ(other.casSecretManagementClasspath, "");
    // A second walk over the same object changes the type alone; the output file from the first
    // walk survives because its sub-key is absent.
    ASSERT_TRUE(other.Visit(parse(R"({"casSecretManagement":{"casSecretManagementType":"cloud"}})"), failed));
    EXPECT_EQ(other.casSecretManagementType, 1);
    EXPECT_EQ(other.casSecretManagementOutput, "out.txt");
}

TEST(AuthSettings, WriteForms) {
    AuthenticationSettingsImpl s;
    // The short form leaves out the empty URLs, and keys come out in alphabetical order. The whole
    // number 60.0 is written without a fraction.
    EXPECT_EQ(write(s, false), R"({"onPremiseMode":false,"timeoutInSeconds":60})");
    EXPECT_EQ(write(s, true),
              R"({"authNodePort":2929,"monitoringUsers":[],"onPremiseMode":false,"timeoutInSeconds":60,)"
              R"("useSubProcess":false})");

    s.tollbayURL = "https://cas";
    s.registryURL = "https://reg";
    // Both URLs are set, a state Check refuses, to show which one Write prefers: the registry is
    // left out as long as there is a tollbay URL.
    EXPECT_EQ(write(s, false), R"({"onPremiseMode":false,"timeoutInSeconds":60,"tollbayURL":"https://cas"})");
    const std::string other = "https://other";
    EXPECT_EQ(write(s, false, &other),
              R"({"onPremiseMode":false,"timeoutInSeconds":60,"tollbayURL":"https://other"})");
    const std::string none;
    EXPECT_EQ(write(s, false, &none), R"({"onPremiseMode":false,"registryURL":"https://reg","timeoutInSeconds":60})");

    // The secret is never part of the section.
    s.secretName = "svc";
    s.secretKey = "hidden-key";
    // With type 0 the full form above had no casSecretManagement object at all; type 1 brings it
    // in, written as "cloud" and with its empty sub-keys included.
    s.casSecretManagementType = 1;
    const std::string full = write(s, true);
    EXPECT_EQ(full.find("hidden-key"), std::string::npos);
    EXPECT_NE(full.find(R"("casSecretManagement":{"casSecretManagementClasspath":"",)"
                        R"("casSecretManagementLogback":"","casSecretManagementOutput":"",)"
                        R"("casSecretManagementSettings":"","casSecretManagementType":"cloud"})"),
              std::string::npos)
        << full;
}

TEST(AuthSettings, FullFormRoundTrip) {
    AuthenticationSettingsImpl s;
    // The quotes and backslashes in these values come back intact only if writing and reading
    // agree on the escapes.
    s.monitoringUsers = {"alice", "b\"o\\b"};
    s.registryURL = "https://reg/\"quoted\"";
    // Exactly representable in binary, so the comparison for equality after the round trip is
    // sound.
    s.timeoutInSeconds = 12.25;
    s.useSubProcess = true;
    s.onPremiseMode = true;
    s.authNodePort = 3100;
    s.casSecretManagementType = 1;
    s.casSecretManagementOutput = "/tmp/out";
    s.casSecretManagementClasspath = "a.jar:b.jar";
    s.casSecretManagementSettings = "C:\\settings.json";
    s.casSecretManagementLogback = "logback.xml";

    const std::string first = write(s, true);
    AuthenticationSettingsImpl back;
    StringView failed;
    const JSON::JIStream json = parse(first);
    ASSERT_TRUE(back.Visit(json, failed)) << failed;
    expectSame(s, back);
    // Writing the result again also catches a written field that expectSame does not compare.
    EXPECT_EQ(write(back, true), first);
    StringView reason;
    // The values were chosen to satisfy the rules as well: one URL, which is the registry, with
    // both the sub-process and the on-premise mode it goes with.
    EXPECT_TRUE(back.Check(reason)) << reason;
}

TEST(AuthSettings, ReadGranting) {
    std::unique_ptr<const QZ::Granting> granting;
    // With no granting held yet, the section is accepted and "from" becomes the name returned by
    // ForWhoStd. The fields it leaves out get the defaults, such as 60 seconds.
    ASSERT_TRUE(AuthenticationSettingsImpl::Read(parse(R"({"from":"pool","tollbayURL":"https://cas"})"), granting));
    EXPECT_EQ(granting->ForWhoStd(), "pool");
    EXPECT_EQ(granting->TollbayURLStd(), "https://cas");
    EXPECT_EQ(granting->RegistryURLStd(), "");
    EXPECT_EQ(granting->TimeoutInSeconds(), 60.0);
    EXPECT_FALSE(granting->OnPremiseMode());

    // Same identity service: replaced.
    ASSERT_TRUE(AuthenticationSettingsImpl::Read(
        parse(R"({"from":"p2","tollbayURL":"https://cas","timeoutInSeconds":3,"onPremiseMode":true})"), granting));
    EXPECT_EQ(granting->ForWhoStd(), "p2");
    EXPECT_EQ(granting->TimeoutInSeconds(), 3.0);
    EXPECT_TRUE(granting->OnPremiseMode());

    // Another identity service and another registry: refused, current one kept.
    EXPECT_FALSE(AuthenticationSettingsImpl::Read(parse(R"({"from":"p3","tollbayURL":"https://x","registryURL":"r"})"),
                                                  granting));
    EXPECT_EQ(granting->ForWhoStd(), "p2");

    // Same registry (both empty) with another identity service: replaced.
    ASSERT_TRUE(AuthenticationSettingsImpl::Read(parse(R"({"from":"p4","tollbayURL":"https://y"})"), granting));
    EXPECT_EQ(granting->TollbayURLStd(), "https://y");
}

TEST(AuthSettings, CompareAndSecret) {
    AuthenticationSettingsImpl s;
    s.tollbayURL = "https://cas";
    // Only the URLs decide: the extra key is ignored, and the missing registryURL matches the
    // empty field.
    EXPECT_TRUE(s.Compare(parse(R"({"tollbayURL":"https://cas","other":1})")));
    // The tollbay URLs agree, but "r" differs from the empty registry, and one difference is
    // enough.
    EXPECT_FALSE(s.Compare(parse(R"({"tollbayURL":"https://cas","registryURL":"r"})")));
    EXPECT_FALSE(s.Compare(parse(R"({})")));

    s.SetSecret(parse(R"({"name":"svc","key":"k"})"));
    JSON::JOStream out;
    s.GetSecret(out);
    EXPECT_EQ(out.ToString(), R"({"key":"k","name":"svc"})");
    // A missing key clears the old "k" instead of keeping it, unlike Visit, which leaves absent
    // fields alone.
    s.SetSecret(parse(R"({"name":"svc"})"));
    EXPECT_EQ(s.secretKey, "");
}

namespace {

// Takes the place of a real process launcher: commands grows with each call, while output and
// flags show the last one. The start value -1 tells a call that passed 0 from no call.
struct RecordingExecutor : QZ::CommandExecutor {
    std::vector<std::string> commands;
    std::string output;
    int flags = -1;
    HRESULT Execute(const std::string& command, const std::string& out, int f) override {
        commands.push_back(command);
        output = out;
        flags = f;
        return E_FAIL;  // ignored by the caller
    }
};

// Owns a temporary installation tree for one test. Its destructor also runs when an ASSERT leaves
// the test early, so neither the directory nor the environment variable reaches later tests.
struct InstallDir {
    std::filesystem::path root;
    InstallDir() {
        // A writable array, because mkdtemp replaces the X characters in place and returns the
        // same buffer.
        char pattern[] = "/tmp/qzauthsettings.XXXXXX";
        root = mkdtemp(pattern);
        std::filesystem::create_directories(root / "resources");
    }
    ~InstallDir() {
        unsetenv("ZULInstallPath");
        std::filesystem::remove_all(root);
    }
    void Resource(const std::string& content) {
        // The stream is a temporary, so the file is closed and complete at the end of the
        // statement. Opening it again truncates it, which lets a test replace the content.
        std::ofstream(root / "resources/QZMessageBusClient.txt", std::ios::binary) << content;
    }
};

}  // namespace

TEST(AuthSettings, SecretHelperCommand) {
    AuthenticationSettingsImpl s;
    s.tollbayURL = "https://cas";
    s.casSecretManagementClasspath = "cp.jar";
    s.casSecretManagementLogback = "lb.xml";
    s.casSecretManagementSettings = "set.json";
    s.casSecretManagementOutput = "/tmp/secret.out";

    // Not "cloud": nothing runs.
    RecordingExecutor executor;
    s.AuthenticationWithCASSecret(executor);
    EXPECT_TRUE(executor.commands.empty());

    // A value inherited from the caller's environment could bring in a resource file; without the
    // variable the built-in template is used.
    unsetenv("ZULInstallPath");
    s.casSecretManagementType = 1;
    s.AuthenticationWithCASSecret(executor);
    // Stops the test before an empty vector is indexed.
    ASSERT_EQ(executor.commands.size(), 1u);
    EXPECT_EQ(executor.commands[0],
              "java -cp cp.jar -DQZLOG_JAVA=lb.xml com.norvane_labs.quartz_zenith.QZMessageBusClient set.json "
              "https://cas");
    EXPECT_EQ(executor.output, "/tmp/secret.out");
    EXPECT_EQ(executor.flags, 2);

    InstallDir dir;
    // The variable holds a list separated by colons. Its first directory does not exist, so the
    // resource is found only if the search goes on to the second. setenv copies the text, so the
    // temporary string may go.
    setenv("ZULInstallPath", ("/nonexistent:" + dir.root.string()).c_str(), 1);
    dir.Resource("run <settings> <settings> <tollbay>\nsecond line <classpath>\n");
    // Only the first line is used, and only the first occurrence of a placeholder is replaced: the
    // second <settings> stays as it is. The file is read at the call, so the next Resource takes
    // effect too.
    EXPECT_EQ(s.SecretCommandLine(), "run set.json <settings> https://cas");
    dir.Resource("\nrun <classpath>\n");  // an empty first line: built-in template
    // A search backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(s.SecretCommandLine().rfind("java -cp cp.jar ", 0), 0u);
}
