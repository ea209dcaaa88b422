// Test certificates made at test time with the openssl command: a CA, and a
// server certificate it signed for the address 127.0.0.1 and the name
// localhost (the host a node announces in its own addresses), as PEM files
// and as a password-less PKCS#12 container.  Nothing is committed.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace QZTest {

struct TlsCertificates {
    std::string dir, caCert, serverCert, serverKey, serverP12;
    bool ok = false;

    TlsCertificates() {
        char tmpl[] = "/tmp/qztls-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir = tmpl;
        caCert = dir + "/ca.pem";
        serverCert = dir + "/server.pem";
        serverKey = dir + "/server.key";
        serverP12 = dir + "/server.p12";
        std::string d = dir;
        std::string script =
            "set -e; cd '" + d + "';"
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
            " -days 2 -subj '/CN=Runweave test CA' -addext 'basicConstraints=critical,CA:TRUE'"
            " -addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null;"
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
            " -subj '/CN=127.0.0.1' 2>/dev/null;"
            "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext.cnf;"
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
            " -extfile ext.cnf 2>/dev/null;"
            "openssl pkcs12 -export -in server.pem -inkey server.key -out server.p12 -passout pass: 2>/dev/null";
        ok = std::system(("bash -c \"" + escape(script) + "\"").c_str()) == 0;
    }
    ~TlsCertificates() {
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
    TlsCertificates(const TlsCertificates&) = delete;
    TlsCertificates& operator=(const TlsCertificates&) = delete;

private:
    static std::string escape(const std::string& s) {
        std::string out;
        for (char c : s) {
            if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
            out += c;
        }
        return out;
    }
};

}  // namespace QZTest
