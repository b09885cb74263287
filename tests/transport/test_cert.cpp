#include "transport/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>

#include "tls_fixtures.h"

namespace {

using fixtures::day;
using fixtures::hour;

// A fresh server context and a cleared flag for every case.
class LoadCer : public testing::Test {
protected:
    fixtures::temp_dir dir;

    void SetUp() override {
        ctx_server = SSL_CTX_new(TLS_server_method());
        ASSERT_NE(ctx_server, nullptr);
        tls_enabled = 0;
    }
    void TearDown() override {
        SSL_CTX_free(ctx_server);
        ctx_server = nullptr;
        tls_enabled = 0;
    }

    // Writes a chain whose server certificate ends at now + not_after.
    std::wstring pem(long not_after, bool wrong_key = false) {
        fixtures::chain_t chain(-30 * day, not_after);
        std::wstring path = dir.file(L"quorvex.pem");
        EVP_PKEY *other = fixtures::new_key();
        EXPECT_TRUE(fixtures::write_pem(path, {chain.leaf, chain.ca}, wrong_key ? other : chain.key));
        EVP_PKEY_free(other);
        return path;
    }

    // load_cer with the same path for both, and what it printed.
    std::string load(const std::wstring &path, int expected_rc) {
        int rc = 99;
        std::string out = fixtures::captured(stdout, [&] { rc = zr_tls_t::load_cer(path.c_str(), path.c_str()); });
        EXPECT_EQ(rc, expected_rc);
        return out;
    }
};

struct expiry_case {
    const char *name;
    long not_after;        // seconds from now
    const char *printed;   // the console text
};

TEST_F(LoadCer, ExpiryIsReportedInWholeDaysAndTlsStaysEnabled) {
    const expiry_case cases[] = {
        {"valid for 30 days", 30 * day, ""},
        {"valid for 12 more hours", 12 * hour, ""},
        {"expired 12 hours ago", -12 * hour, "certificate expired 0 days ago\n\n"},
        {"expired 3 days 2 hours ago", -(3 * day + 2 * hour), "certificate expired 3 days ago\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tls_enabled = 0;
        EXPECT_EQ(load(pem(c.not_after), 0), c.printed);
        EXPECT_EQ(tls_enabled, 1);
        EXPECT_NE(SSL_CTX_get0_certificate(ctx_server), nullptr);
    }
}

TEST_F(LoadCer, FailuresAreSilentAndLeaveTlsOff) {
    EXPECT_EQ(load(pem(day, true), -1), "") << "key of another certificate";
    EXPECT_EQ(tls_enabled, 0);
    EXPECT_EQ(load(dir.path + L"\\missing.pem", -1), "");
    EXPECT_EQ(tls_enabled, 0);
    EXPECT_EQ(load(L"", -1), "") << "empty path";
    EXPECT_EQ(tls_enabled, 0);

    // A key alone, without a certificate.
    EVP_PKEY *key = fixtures::new_key();
    std::wstring key_only = dir.file(L"key.pem");
    ASSERT_TRUE(fixtures::write_pem(key_only, {}, key));
    EVP_PKEY_free(key);
    EXPECT_EQ(load(key_only, -1), "");
    EXPECT_EQ(tls_enabled, 0);
}

// A key of the certificate's own type that does not match is refused as it is
// installed; a key of another type is installed beside the certificate, and
// only the check that the key matches the certificate refuses it.
TEST_F(LoadCer, KeyOfAnotherTypeThanTheCertificateLeavesTlsOff) {
    EVP_PKEY *ec_key = fixtures::new_key();
    EVP_PKEY *rsa_key = support::new_rsa_key();
    ASSERT_NE(rsa_key, nullptr);
    X509 *ec_cert = fixtures::new_cert(ec_key, "localhost", -hour, day);
    X509 *rsa_cert = fixtures::new_cert(rsa_key, "localhost", -hour, day);
    const struct {
        const char *name;
        X509 *cert;
        EVP_PKEY *key;
        int rc;
    } cases[] = {
        {"RSA key with an EC certificate", ec_cert, rsa_key, -1},
        {"EC key with an RSA certificate", rsa_cert, ec_key, -1},
        {"RSA key with its own RSA certificate", rsa_cert, rsa_key, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A context of its own: what an earlier case installed would pair up here.
        SSL_CTX_free(ctx_server);
        ctx_server = SSL_CTX_new(TLS_server_method());
        ASSERT_NE(ctx_server, nullptr);
        tls_enabled = 0;
        std::wstring path = dir.file(L"pair.pem");
        ASSERT_TRUE(fixtures::write_pem(path, {c.cert}, c.key));
        EXPECT_EQ(load(path, c.rc), "");
        EXPECT_EQ(tls_enabled, c.rc == 0 ? 1 : 0);
    }
    X509_free(rsa_cert);
    X509_free(ec_cert);
    EVP_PKEY_free(rsa_key);
    EVP_PKEY_free(ec_key);
}

TEST_F(LoadCer, WithoutServerContextFails) {
    std::wstring path = pem(day);
    SSL_CTX_free(ctx_server);
    ctx_server = nullptr;
    EXPECT_EQ(load(path, -1), "");
    EXPECT_EQ(tls_enabled, 0);
    // The paths are still taken over.
    EXPECT_EQ(std::wstring(tls_cer), path);
    EXPECT_EQ(std::wstring(tls_key), path);
}

TEST_F(LoadCer, PathsOfWideOrNonAsciiCharactersReachTheFile) {
    fixtures::chain_t chain;
    std::wstring path = dir.file(L"\u00e9t\u00e9 \u20ac \U0001F600.pem");
    ASSERT_TRUE(fixtures::write_pem(path, {chain.leaf, chain.ca}, chain.key));
    EXPECT_EQ(load(path, 0), "");
    EXPECT_EQ(tls_enabled, 1);
    EXPECT_EQ(std::string(tls_cer_utf8), fixtures::utf8(path));
}

TEST_F(LoadCer, NullArgumentKeepsTheBufferedPath) {
    std::wstring path = pem(day);
    wcscpy(tls_cer, path.c_str());
    wcscpy(tls_key, path.c_str());
    int rc = 99;
    std::string out = fixtures::captured(stdout, [&] { rc = zr_tls_t::load_cer(nullptr, nullptr); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(tls_enabled, 1);
}

TEST_F(LoadCer, PathLengthLimitIs65535Units) {
    std::wstring longest(65535, L'a');
    std::wstring too_long(65536, L'a');
    std::wstring valid = pem(day);
    struct {
        const wchar_t *cer;
        const wchar_t *key;
        const char *printed;
    } cases[] = {
        {longest.c_str(), longest.c_str(), ""},
        {too_long.c_str(), valid.c_str(), "zr_tls_t::load_cer()  tls_cer too long  65536/65535\n"},
        {valid.c_str(), too_long.c_str(), "zr_tls_t::load_cer()  tls_key too long  65536/65535\n"},
        {too_long.c_str(), too_long.c_str(),
         "zr_tls_t::load_cer()  tls_cer too long  65536/65535\n"
         "zr_tls_t::load_cer()  tls_key too long  65536/65535\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.printed);
        int rc = 99;
        std::string out = fixtures::captured(stdout, [&] { rc = zr_tls_t::load_cer(c.cer, c.key); });
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(tls_enabled, 0);
    }
    // The longest path is taken whole and converted whole; only the file is missing.
    zr_tls_t::load_cer(longest.c_str(), nullptr);
    EXPECT_EQ(std::wstring(tls_cer), longest);
    EXPECT_EQ(strlen(tls_cer_utf8), 65535u);
    // A refused path leaves its buffer empty rather than cut.
    fixtures::captured(stdout, [&] { zr_tls_t::load_cer(too_long.c_str(), nullptr); });
    EXPECT_EQ(tls_cer[0], L'\0');
}

struct utf8_case {
    const char *name;
    std::wstring in;
    std::string out;
};

TEST(Utf16ToUtf8, EncodesAndDropsUnpairedSurrogates) {
    const utf8_case cases[] = {
        {"ascii", L"quorvex.pem", "quorvex.pem"},
        {"two bytes", L"\u00e9", "\xC3\xA9"},
        {"three bytes", L"\u20ac", "\xE2\x82\xAC"},
        {"pair", L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {"high then other", L"\xD83D\x0041", "\xF0\x9F\x90\x80" "A"},
        {"high then high then low", L"\xD83D\xD83D\xDE00", "\xF0\x9F\x90\x80\xF0\x9F\x98\x80"},
        {"lone low", L"\xDC00", ""},
        {"low amid text", L"a\xDC00" L"b", "ab"},
        {"high at the end", L"A\xD83D", "A"},
        {"last BMP unit", L"\xFFFF", "\xEF\xBF\xBF"},
        {"empty", L"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out(tls_path_capacity, '\x55');
        EXPECT_EQ(utf16_to_utf8(&out[0], c.in.c_str()), c.out.size());
        EXPECT_EQ(std::string(out.c_str()), c.out);
    }
}

TEST(Utf16ToUtf8, NullArgumentsWriteNothing) {
    char out[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(utf16_to_utf8(out, nullptr), 0u);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(utf16_to_utf8(nullptr, L"a"), 0u);
}

// The output and its terminator must fit 65,536 bytes; a character that does
// not fit whole is cut off, and the output stays terminated in the buffer.
TEST(Utf16ToUtf8, CapacityIncludesTheTerminator) {
    struct {
        const char *name;
        size_t ascii;          // leading 'a' units
        std::wstring tail;     // then these
        size_t result;
        size_t kept;           // bytes before the terminator
    } cases[] = {
        {"65,535 bytes", 65535, L"", 65535, 65535},
        {"65,536 bytes", 65536, L"", 0, 65535},
        {"65,535 ending in 4 bytes", 65531, L"\xD83D\xDE00", 65535, 65535},
        {"4 bytes that do not fit", 65533, L"\xD83D\xDE00", 0, 65533},
        {"3 bytes that do not fit", 65534, L"\u20ac", 0, 65534},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring in(c.ascii, L'a');
        in += c.tail;
        // One guard byte past the capacity shows that nothing is written beyond it.
        std::string out(tls_path_capacity + 1, '\x55');
        EXPECT_EQ(utf16_to_utf8(&out[0], in.c_str()), c.result);
        EXPECT_EQ(out[c.kept], '\0');
        EXPECT_EQ(strlen(out.c_str()), c.kept);
        EXPECT_EQ(out[tls_path_capacity], '\x55');
    }
}

}  // namespace
