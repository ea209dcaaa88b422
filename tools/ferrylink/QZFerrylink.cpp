// ferrylink: logs a user in to the CAS identity service with the user name and
// password of its command line, then prints (or writes to a file) a transient
// authentication URL for that service.
//
//   ferrylink -CasUrl=<root URL> -User=<name> -Password=<password>
//             [-output=<file>] [-asarg=1]
//
// Exit statuses: 0 done (or help printed because a required parameter is
// missing), 1 a login for the CAS URL was already held, 2 the login failed,
// 3 no transient URL was obtained, 4 the URL could not be written completely
// (or the output file could not be made readable by its owner only).  Every
// non-zero status comes with one line on standard error that says why; the
// standard output then stays empty.
// The program uses the system library only.

#include "zulsys/WebLogonPanel.h"
#include "zulsys/XWYSysArgs.h"
#include "zulsys/XWYSysFile.h"
#include "zulsys/ZULUnicodeString.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Name of the argument put in front of the URL with -asarg.
constexpr const char* TENANTDATA_ARG_TRANSIENTURL = "xq9s_transient_auth_url";

constexpr const char* kHelpText =
    "Parameters:\n"
    "[-output=valid path ended by the file name] if no output transient URL is printed on stdout "
    "(caution about the expiration of the transient, 60s by default)\n"
    "[-asarg=1] Ask to print URL starting with its arg name\n"
    "-CasUrl=url of tollbay root directory\n"
    "-User=username\n"
    "-Password=password";

enum ExitStatus : int {
    kDone = 0,
    kAlreadyLoggedIn = 1,
    kLoginFailed = 2,
    kNoTransientUrl = 3,
    kWriteFailed = 4,
};

// The password is on the command line: once the library holds its copy, blank
// it in argv so that process listings no longer show it.
void hidePassword(int argc, char** argv) {
    static const char kPrefix[] = "-Password=";
    for (int i = 1; i < argc; ++i) {
        if (argv[i] && std::strncmp(argv[i], kPrefix, sizeof kPrefix - 1) == 0)
            XWYSysTSHideArg(argv[i], sizeof kPrefix - 1);
    }
}

// Writes the UTF-8 bytes of `text` to a new or truncated file; the full byte
// count must land and the file must close cleanly.  The URL is a credential:
// a file that existed with a wider mode is made owner-only before it holds
// the URL, and nothing is written when that cannot be done.
// One line on standard error: why the program ends with `status`.
int failWith(int status, const std::string& why) {
    std::fprintf(stderr, "ferrylink: %s\n", why.c_str());
    std::fflush(stderr);
    return status;
}

int writeToFile(const ZULUnicodeString& path, const ZULUnicodeString& text) {
    std::size_t bytes = 0;
    text.ConvertToUTF8(nullptr, &bytes);
    XWYSysFileDescriptor file;
    XWYSysFOpen(path, "w+", file, 0);
    if (file.fd >= 0 && XWYSysFMakePrivate(file) != 0) {
        XWYSysFClose(file);
        return kWriteFailed;
    }
    std::uint32_t written = 0;
    XWYSysFWrite(file, text.ConvertToChar(), static_cast<std::uint32_t>(bytes), &written);
    const int closed = file.fd >= 0 ? XWYSysFClose(file) : -1;
    return (written == bytes && closed == 0) ? kDone : kWriteFailed;
}

int writeToStdout(const ZULUnicodeString& text) {
    std::size_t bytes = 0;
    text.ConvertToUTF8(nullptr, &bytes);
    const std::size_t put = std::fwrite(text.CastToCharPtr(), 1, bytes, stdout);
    const bool flushed = std::fflush(stdout) == 0;
    return (put == bytes && flushed) ? kDone : kWriteFailed;
}

int run(const ZULUnicodeString& casUrl, const ZULUnicodeString& user, const ZULUnicodeString& password,
        bool asArg, bool toFile, const ZULUnicodeString& output) {
    const std::string service = casUrl.CastToCharPtr();
    if (XWYSysIsTollbayAuthenticated(casUrl, nullptr))
        return failWith(kAlreadyLoggedIn, "a login to " + service + " is already held: nothing was asked");

    WebLogonPanel panel(true, nullptr);
    const int login = panel.LoginCas(casUrl.CastToCharPtr(), user.CastToCharPtr(), password.CastToCharPtr(), nullptr);
    if (!XWYSysIsTollbayAuthenticated(casUrl, nullptr)) {
        if (login == WEBLOGON_E_ARG)
            return failWith(kLoginFailed, "the login failed: -CasUrl is empty");
        if (login == WEBLOGON_E_TRANSPORT)
            return failWith(kLoginFailed, "the login failed: no identity service answered at " + service +
                                              " (check -CasUrl and that the service runs)");
        return failWith(kLoginFailed, "the login failed: the identity service at " + service +
                                          " refused it (check -User and -Password)");
    }

    ZULUnicodeString url;
    panel.GetTransientCASTGC(ZULUnicodeString(""), url, casUrl, 0);
    if (url.IsEmpty())
        return failWith(kNoTransientUrl, "logged in, but the identity service at " + service +
                                             " gave no transient URL");

    ZULUnicodeString text;
    if (asArg) {
        text.Append("-").Append(TENANTDATA_ARG_TRANSIENTURL).Append("=");
    }
    text.Append(url);
    if (!toFile) {
        if (writeToStdout(text) != kDone) return failWith(kWriteFailed, "the URL could not be written in full to the "
                                                                        "standard output");
        return kDone;
    }
    if (writeToFile(output, text) != kDone)
        return failWith(kWriteFailed, std::string("the URL could not be written in full to ") +
                                          output.CastToCharPtr() + " (check its directory and the space left)");
    return kDone;
}

}  // namespace

// Prints the help text and ends the process with status 0.
extern "C" void help() {
    std::puts(kHelpText);
    std::fflush(stdout);
    std::_Exit(0);
}

int main(int argc, char** argv) {
    XWYSysTSSetArg(argc, argv);
    int outputFound = 0;
    int asargFound = 0;
    int casUrlFound = 0;
    int userFound = 0;
    int passwordFound = 0;
    ZULUnicodeString output;
    ZULUnicodeString asarg;
    ZULUnicodeString casUrl;
    ZULUnicodeString user;
    ZULUnicodeString password;
    XWYSysTSGetArg("output", outputFound, output);
    XWYSysTSGetArg("asarg", asargFound, asarg);
    XWYSysTSGetArg("CasUrl", casUrlFound, casUrl);
    XWYSysTSGetArg("User", userFound, user);
    XWYSysTSGetArg("Password", passwordFound, password);
    hidePassword(argc, argv);

    // A missing required parameter is not an error: show how to call.
    if (!casUrlFound || !userFound || !passwordFound) help();

    // A parameter given apart from its value ("-CasUrl url", a blank in
    // place of "="): say which form is expected rather than fail later.
    const struct {
        const char* name;
        const char* value;
        const ZULUnicodeString& text;
        int status;
    } valued[] = {{"CasUrl", "url", casUrl, kLoginFailed},
                  {"User", "username", user, kLoginFailed},
                  {"Password", "password", password, kLoginFailed},
                  {"output", "file", output, kWriteFailed}};
    for (const auto& parameter : valued) {
        const bool found = parameter.status == kWriteFailed ? outputFound != 0 : true;
        if (!found || !parameter.text.IsEmpty()) continue;
        const std::string name = std::string("-") + parameter.name;
        bool blankForm = false;
        for (int i = 1; i + 1 < argc; ++i) {
            if (!argv[i] || name != argv[i]) continue;
            blankForm = true;
            // A password given that way is as visible as any other: blanked too.
            if (std::strcmp(parameter.name, "Password") == 0 && argv[i + 1]) XWYSysTSHideArg(argv[i + 1], 0);
        }
        if (blankForm)
            return failWith(parameter.status, name + " has no value: write " + name + "=<" + parameter.value +
                                                  ">, the value after '=' in the same argument");
    }

    return run(casUrl, user, password, asargFound != 0, outputFound != 0, output);
}
