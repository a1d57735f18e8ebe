// tmd-pki show and check: what a key or certificate file holds, with the
// same fingerprint for a key and its certificate and never a private value;
// whether a PKI is complete and consistent.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include <openssl/evp.h>

#include "tool/common/version.h"
#include "tool_fixture.h"

namespace tt {
namespace {

namespace fs = std::filesystem;

class PkiShowTest : public ToolTest {
protected:
    RunResult pki(const std::vector<std::string>& args) {
        std::vector<std::string> argv{binDir() + "/tmd-pki"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, dir_.path());
    }
    static std::string sha256(const uint8_t* p, size_t n) {
        uint8_t d[32];
        unsigned len = 0;
        EVP_Digest(p, n, d, &len, EVP_sha256(), nullptr);
        return toHex(d, len);
    }
};

TEST_F(PkiShowTest, KeysAndCertificatesShowOneFingerprintAndNoSecret) {
    ASSERT_EQ(pki({"ecc-key", "dev.priv", "dev.pub"}).status, 0);
    const auto made = pki({"cert", "dev.cert", "--name", "DV1", "--issuer", "Root-MS1",
                           "--ecc-public", "dev.pub", "--sign-ecc", "dev.priv"});
    ASSERT_EQ(made.status, 0) << made.err;
    // Public keys at their offsets in the 768- and 384-byte layouts.
    const Bytes cp = readFile(pkiDir() / "cp_dpki.cert"), ca = readFile(pkiDir() / "ca_dpki.cert");
    const Bytes pub = readFile(file("dev.pub"));
    const std::string cpPrint = sha256(cp.data() + 0x1C8, 256),
                      caPrint = sha256(ca.data() + 0x1C8, 256);
    const std::string devPrint = sha256(pub.data(), pub.size());
    ASSERT_EQ(readFile(file("dev.cert")).size(), 384u);
    makeContent("a.bin", Bytes(10, 1));
    ASSERT_EQ(tmd({"-O", "-T", "0x300000041", "-n", "a.bin", "-c", "1", "-i", "0"}).status, 0);

    const struct {
        fs::path path;
        const char* type;
        std::string print;  // empty: no public key
    } cases[] = {
        {pkiDir() / "cp_dpki.cert", "certificate, 768 bytes", cpPrint},
        {pkiDir() / "cp_dpki.rsa", "RSA key file", cpPrint},
        {pkiDir() / "ca_dpki.cert", "certificate, 768 bytes", caPrint},
        {pkiDir() / "ca_dpki.rsa", "RSA key file", caPrint},
        {pkiDir() / "common_dpki.aesKey", "AES-128 key", ""},
        {file("dev.priv"), "sect233r1 private key, 30 bytes", devPrint},
        {file("dev.pub"), "sect233r1 public key, 60 bytes", devPrint},
        {file("dev.cert"), "certificate, 384 bytes", devPrint},
        // A TMD also begins with a signature type; it is no broken certificate.
        {file("300000041.tmd"), "TMD (title metadata; tmd-inspect checks it), 520 bytes\n"
                                "  title ID: 0x0000000300000041\n", ""},
    };
    const std::string secrets[] = {toHex(commonKey()), toHex(readFile(file("dev.priv")))};
    for (const auto& c : cases) {
        auto r = pki({"show", c.path.string()});
        EXPECT_EQ(r.status, 0) << c.path << r.err;
        EXPECT_NE(r.out.find(c.type), std::string::npos) << r.out;
        if (!c.print.empty()) {
            EXPECT_NE(r.out.find("fingerprint: " + c.print + "\n"), std::string::npos) << r.out;
        }
        for (const auto& s : secrets) EXPECT_EQ(r.out.find(s), std::string::npos) << c.path;
    }
    EXPECT_NE(pki({"show", (pkiDir() / "cp_dpki.cert").string()}).out.find("name: CP00000004\n"),
              std::string::npos);
}

TEST_F(PkiShowTest, ShowRefusesWhatIsNoKeyOrCertificate) {
    Bytes cut = readFile(pkiDir() / "cp_dpki.cert");
    cut.resize(767);
    writeFile(file("cut.cert"), cut);
    writeFile(file("zero.priv"), Bytes(30, 0));
    writeFile(file("noise"), Bytes(100, 0x5A));
    writeFile(file("key.pem"), std::string("-----BEGIN PRIVATE KEY-----\n"));
    const struct {
        const char* name;
        const char* err;
    } cases[] = {
        {"missing", "missing"},     {"cut.cert", "767 bytes"},
        {"zero.priv", "not one"},   {"noise", "not a key file, certificate or common key"},
        {"key.pem", "convert-pem"},
    };
    for (const auto& c : cases) {
        auto r = pki({"show", c.name});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
    }
}

TEST_F(PkiShowTest, CheckFindsEveryInconsistency) {
    const fs::path root = file("pki"), keys = root / "X86/bin/pki_data";
    using Damage = std::function<void()>;
    const struct {
        const char* name;
        Damage damage;
        fs::path checked;
        int status;
        const char* line;
    } cases[] = {
        {"intact", [] {}, root, 0, "PKI complete and consistent\n"},
        {"key-file directory", [] {}, keys, 0, "PKI complete and consistent\n"},
        {"root layout",
         [&] {
             fs::create_directories(root / "usr/etc");
             fs::rename(keys, root / "usr/etc/pki_data");
         },
         root, 0, "  CA key: ok"},
        {"short common key", [&] { writeFile(keys / "common_dpki.aesKey", Bytes(15, 1)); }, root, 2,
         "  common key: failed (15 bytes, not 16)"},
        {"foreign CP key",
         [&] {
             fs::copy_file(keys / "ca_dpki.rsa", keys / "cp_dpki.rsa",
                           fs::copy_options::overwrite_existing);
         },
         root, 2, "  content-publishing key: failed"},
        {"no CP key", [&] { fs::remove(keys / "cp_dpki.rsa"); }, root, 2,
         "  content-publishing key: failed"},
        {"cut CP certificate", [&] { fs::resize_file(keys / "cp_dpki.cert", 700); }, root, 2,
         "  content-publishing certificate: failed"},
        {"CA certificate of another key",
         [&] {
             fs::copy_file(keys / "cp_dpki.cert", keys / "ca_dpki.cert",
                           fs::copy_options::overwrite_existing);
         },
         root, 2, "  certificate chain: failed"},
        {"not a directory",
         [&] {
             fs::remove_all(root);
             writeFile(root, Bytes(1));
         },
         root, 1, ""},
        {"no PKI", [&] { fs::remove_all(keys); }, root, 1, ""},
    };
    for (const auto& c : cases) {
        fs::remove_all(root);
        fs::create_directories(keys);
        for (const auto& f : fs::directory_iterator(pkiDir()))
            fs::copy_file(f.path(), keys / f.path().filename());
        c.damage();
        auto r = pki({"check", c.checked.string()});
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.name << "\n" << r.out;
        EXPECT_EQ(r.err.empty(), c.status != 1) << c.name << ": " << r.err;
    }
}

TEST_F(PkiShowTest, VersionAndOneLineUsage) {
    auto r = pki({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    r = pki({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("tmd-pki ") + TMD_VERSION + "\n");
}

}  // namespace
}  // namespace tt
