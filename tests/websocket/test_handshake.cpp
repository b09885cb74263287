/*
 * Drives the server side of a WebSocket handshake with handmade requests and compares the reply
 * bytes, returned length, stored version and hashing state with expected values. Expected replies
 * are assembled from the literal header text plus digests and Base64 computed by OpenSSL, so the
 * code under test never checks itself. Requests pass through one helper that calls handshake on a
 * fresh or preset object. Failure tests swap entries in the global crypt_calls table and must put
 * the saved copy back before they end, since later tests share it. The Base64 encoder is also
 * tested directly.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "websocket/ws.h"

namespace {

// OpenSSL's digests and Base64 serve as the independent reference.
std::string evp_digest(const EVP_MD *md, const std::string &data) {
    // EVP_MAX_MD_SIZE fits whichever digest is passed; n receives the real length, 20 for SHA-1
    // and 16 for MD5. Building the string from that length keeps NUL bytes inside the digest.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return std::string(reinterpret_cast<char *>(out), n);
}

std::string evp_base64(const std::string &data) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // appends. A 20-byte SHA-1 digest needs 4 * 7 + 1 = 29. The returned n leaves the NUL out.
    std::vector<unsigned char> out(4 * ((data.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(data.data()),
                            static_cast<int>(data.size()));
    return std::string(reinterpret_cast<char *>(out.data()), static_cast<size_t>(n));
}

// The key text is joined to the fixed GUID of RFC 6455 as it stands, without Base64-decoding it
// first, so a key that is not valid Base64 still has a defined answer.
std::string accept_for(const std::string &key) {
    return evp_base64(evp_digest(EVP_sha1(), key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

// A null protocol leaves the header out altogether, which differs from an empty string: that would
// give a header with no value.
std::string reply_6455(const std::string &accept, const char *protocol = nullptr) {
    std::string r = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + accept + "\r\n";
    if (protocol) r += std::string("Sec-WebSocket-Protocol: ") + protocol + "\r\n";
    return r + "\r\n";
}

// The location path is a fixed "/" and the protocol a fixed name, whatever the request asked for.
// The digest follows the empty line as raw bytes, with no line end after it.
std::string reply_76(const std::string &origin, const std::string &host, const std::string &digest) {
    return "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Origin: " + origin + "\r\nSec-WebSocket-Location: ws://" + host +
           "/\r\nSec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n" + digest;
}

// Runs handshake as the accept loop does: request NUL-terminated at len, a
// zeroed reply buffer. Returns the reply bytes the result counts (empty for 0)
// and checks the NUL after them.
std::string answer(zr_ws_t &ws, const std::string &request, int64_t *result = nullptr) {
    // handshake takes a writable character buffer, so the request is copied. The NUL pushed next
    // is not part of the length passed, which stays request.size().
    std::vector<char> in(request.begin(), request.end());
    in.push_back(0);
    std::vector<char> reply(ws_reply_size, 0);
    int64_t n = ws.handshake(in.data(), request.size(), reply.data());
    if (result) *result = n;
    // A negative result also becomes an empty string, so a test that must tell refusal (0) from
    // other values has to pass the result pointer.
    if (n <= 0) return "";
    EXPECT_LT(n, static_cast<int64_t>(ws_reply_size));
    EXPECT_EQ(reply[static_cast<size_t>(n)], 0);
    return std::string(reply.data(), static_cast<size_t>(n));
}

// Expected after a successful handshake of either kind: no provider or hash list left, and the
// same alg_id whether SHA-1 or MD5 was needed for the reply.
void expect_crypt_released(const zr_ws_t &ws) {
    EXPECT_EQ(ws.crypt.is_init, 0);
    EXPECT_EQ(ws.crypt.h_prov, nullptr);
    EXPECT_EQ(ws.crypt.txt_hashes, nullptr);
    EXPECT_EQ(ws.crypt.alg_id, 0x8004u);
}

const char rfc6455_request[] = "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               "Origin: http://example.com\r\nSec-WebSocket-Version: 13\r\n\r\n";

TEST(Handshake6455, WorkedExampleOfTheRfc) {
    zr_ws_t ws;
    int64_t n = 0;
    std::string reply = answer(ws, rfc6455_request, &n);
    EXPECT_EQ(reply, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    // 34 + 20 + 21 bytes for the status, Upgrade and Connection lines, 22 + 28 + 2 for the accept
    // line and 2 for the empty line make 129. Later tests build on this base length.
    EXPECT_EQ(n, 129);
    EXPECT_EQ(ws.version, 13u);
    expect_crypt_released(ws);
}

// The token starts after leading blanks, which include CR and LF, and ends at a blank or comma.
// That is why an empty value picks up "X-Next:" from the following line, while ",chat" yields an
// empty token and no protocol line. The name is matched with its case and anywhere in the text, so
// the "X-" prefix does not hide it.
TEST(Handshake6455, ProtocolValueGivesItsFirstToken) {
    const std::string head = "GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    struct row {
        const char *tail;
        const char *token;  // null: no protocol line
    } rows[] = {
        {"Sec-WebSocket-Protocol: chat, superchat\r\n\r\n", "chat"},
        {"Sec-WebSocket-Protocol:chat\r\n\r\n", "chat"},
        {"Sec-WebSocket-Protocol: ,chat\r\n\r\n", nullptr},
        {"Sec-WebSocket-Protocol:   ", nullptr},
        {"Sec-WebSocket-Protocol:\r\nX-Next: 1\r\n\r\n", "X-Next:"},
        {"X-Sec-WebSocket-Protocol: inner\r\n\r\n", "inner"},
        {"sec-websocket-protocol: chat\r\n\r\n", nullptr},
        {"\r\n", nullptr},
    };
    for (const row &r : rows) {
        zr_ws_t ws;
        int64_t n = 0;
        std::string reply = answer(ws, head + r.tail, &n);
        EXPECT_EQ(reply, reply_6455(accept, r.token)) << r.tail;
        // The 26 covers "Sec-WebSocket-Protocol: " (24) and its line end (2), so "chat" gives 129
        // + 26 + 4 = 159.
        EXPECT_EQ(n, r.token ? 129 + 26 + static_cast<int64_t>(strlen(r.token)) : 129) << r.tail;
    }
}

TEST(Handshake6455, ProtocolTokenIsEchoedOnlyWhileTheReplyFits) {
    const std::string head = "GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: ";
    // 1891 is the longest token still echoed: 129 + 26 + 1891 = 2046 bytes. One more drops the
    // whole protocol line instead of cutting the token, and the handshake still succeeds with the
    // plain 129 bytes.
    for (size_t n : {1891u, 1892u, 3000u}) {
        std::string token(n, 't');
        zr_ws_t ws;
        int64_t length = 0;
        std::string reply = answer(ws, head + token + "\r\n\r\n", &length);
        if (n <= 1891) {
            EXPECT_EQ(length, static_cast<int64_t>(129 + 26 + n));
            EXPECT_EQ(reply, reply_6455("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", token.c_str()));
        } else {
            EXPECT_EQ(length, 129) << n;
        }
    }
}

// Byte 0x7F belongs to the key but 0x80 ends it, like a blank. Leading blanks may span a line end,
// so an empty value takes "Host:" as the key. The literals are split after the hex escapes because
// "c" and "d" are hex digits and would otherwise be read into them.
TEST(Handshake6455, KeyRunsToTheFirstBlankAndIsHashedAsReceived) {
    struct row {
        std::string tail;  // from the key's header name on
        std::string key;   // the bytes hashed
    } rows[] = {
        {"Sec-WebSocket-Key: ab\x7F" "cd\r\n\r\n", "ab\x7F" "cd"},
        {"Sec-WebSocket-Key: ab\x80" "cd\r\n\r\n", "ab"},
        {"Sec-WebSocket-Key:ab cd\r\n\r\n", "ab"},
        {"Sec-WebSocket-Key: \t short\r\n\r\n", "short"},
        {"Sec-WebSocket-Key:\r\nHost: h\r\n\r\n", "Host:"},
        {"Sec-WebSocket-Key: tail-at-end", "tail-at-end"},
        // Only blanks up to the end: the NUL that ends the request is the key.
        {"Sec-WebSocket-Key:  \r\n", std::string(1, '\0')},
        // The name inside longer names is not this header.
        {"Sec-WebSocket-Key1: 1 2\r\nSec-WebSocket-Key: real\r\n\r\n", "real"},
    };
    for (const row &r : rows) {
        zr_ws_t ws;
        EXPECT_EQ(answer(ws, "GET / HTTP/1.1\r\n" + r.tail), reply_6455(accept_for(r.key))) << r.tail;
        EXPECT_EQ(ws.version, 13u);
    }
}

TEST(Handshake6455, HashingFailureRefusesAfterTheVersionIsSet) {
    // The table is global, so the saved copy must go back before the test ends. No ASSERT stands
    // between the swap and the restore, as an early return would leave the failing call in place.
    const zr_crypt_calls_t real = crypt_calls;
    crypt_calls.open_provider = [](BCRYPT_ALG_HANDLE *, LPCWSTR, LPCWSTR, ULONG) -> NTSTATUS {
        return static_cast<NTSTATUS>(0xC0000225u);
    };
    zr_ws_t ws;
    // Starting at -1 shows that the 0 checked below was written by the handshake.
    int64_t n = -1;
    ::testing::internal::CaptureStdout();
    answer(ws, rfc6455_request, &n);
    std::string printed = ::testing::internal::GetCapturedStdout();
    crypt_calls = real;
    EXPECT_EQ(n, 0);
    EXPECT_EQ(ws.version, 13u);
    // rfind with position 0 tests for a prefix, so the report must open the output, while the
    // status text after it is left free.
    EXPECT_EQ(printed.rfind("BCryptOpenAlgorithmProvider(", 0), 0u) << printed;
}

// Each hashing step that fails refuses the request after the object's own
// report; RFC 6455 has set its version by then, draft-76 has not.
TEST(Handshake, HashingStepFailuresRefuse) {
    // Static storage lets the lambdas read these without a capture; a capturing lambda would not
    // convert to the plain function pointers the table holds. Zero means the call goes on to the
    // real function.
    static NTSTATUS fail_hash, fail_finish;
    const zr_crypt_calls_t real = crypt_calls;
    crypt_calls.hash_data = [](BCRYPT_HASH_HANDLE h, PUCHAR d, ULONG n, ULONG f) -> NTSTATUS {
        return fail_hash ? fail_hash : BCryptHashData(h, d, n, f);
    };
    crypt_calls.finish_hash = [](BCRYPT_HASH_HANDLE h, PUCHAR d, ULONG n, ULONG f) -> NTSTATUS {
        return fail_finish ? fail_finish : BCryptFinishHash(h, d, n, f);
    };
    const NTSTATUS bad = static_cast<NTSTATUS>(0xC0000001u);
    const std::string draft = "GET / HTTP/1.1\r\nHost: h\r\nOrigin: o\r\nSec-WebSocket-Key1: 1 2\r\n"
                              "Sec-WebSocket-Key2: 3 4\r\n\r\n^n:ds[4U";
    struct row {
        const std::string request;
        bool at_finish;
        const char *line;
        uint32_t version_after;
    } rows[] = {
        {rfc6455_request, false, "BCryptHashData(", 13},
        {rfc6455_request, true, "BCryptFinishHash(", 13},
        {draft, false, "BCryptHashData(", 5},
        {draft, true, "BCryptFinishHash(", 5},
    };
    for (const row &r : rows) {
        fail_hash = r.at_finish ? 0 : bad;
        fail_finish = r.at_finish ? bad : 0;
        zr_ws_t ws;
        // A value neither protocol sets, so a draft-76 failure shows up as 5 unchanged and an RFC
        // 6455 failure as 13.
        ws.version = 5;
        int64_t n = -1;
        ::testing::internal::CaptureStdout();
        answer(ws, r.request, &n);
        std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(n, 0) << r.line;
        EXPECT_EQ(ws.version, r.version_after) << r.line;
        EXPECT_EQ(printed.rfind(r.line, 0), 0u) << printed;
        // The failed step may leave hashing state in the object, so it is released here, before
        // the next row changes which step fails.
        ws.crypt.release();
    }
    crypt_calls = real;
}

// A draft-76 request with the given header values; body is what follows the
// empty line (normally the client's 8 key bytes).
std::string request_76(const std::string &origin, const std::string &host, const std::string &key1,
                       const std::string &key2, const std::string &body = "^n:ds[4U") {
    return "GET /demo HTTP/1.1\r\nHost: " + host + "\r\nConnection: Upgrade\r\nSec-WebSocket-Key2: " + key2 +
           "\r\nUpgrade: WebSocket\r\nSec-WebSocket-Key1: " + key1 + "\r\nOrigin: " + origin + "\r\n\r\n" + body;
}

// High byte first, as the draft-76 challenge needs: 12 becomes 00 00 00 0C. The brace list builds
// the string from single characters, so zero bytes stay in it.
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The MD5 input is 16 bytes: both key numbers, then the last 8 bytes of the request. The request
// must be at least 8 bytes long, or substr throws.
std::string digest_76(uint32_t q1, uint32_t q2, const std::string &request) {
    return evp_digest(EVP_md5(), be32(q1) + be32(q2) + request.substr(request.size() - 8));
}

// Each key number is its digits read as one value, divided by its spaces. Key 1 gives 4146546015 /
// 5 = 829309203 and key 2 gives 1299853100 / 5 = 259970620. The offered protocol "sample" and the
// path "/demo" do not reach the reply.
TEST(Handshake76, WorkedExampleOfTheDraft) {
    const std::string request = "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nSec-WebSocket-Protocol: sample\r\n"
                                "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                                "Origin: http://example.com\r\n\r\n^n:ds[4U";
    zr_ws_t ws;
    int64_t n = 0;
    std::string reply = answer(ws, request, &n);
    const std::string expected = "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\n"
                                 "Connection: Upgrade\r\nSec-WebSocket-Origin: http://example.com\r\n"
                                 "Sec-WebSocket-Location: ws://example.com/\r\n"
                                 "Sec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n8jKS'y:G*Co,Wxa-";
    EXPECT_EQ(reply, expected);
    // 191 bytes of fixed text, then the host (11), the origin (18) and the raw digest (16): 236 in
    // total.
    EXPECT_EQ(n, 191 + 11 + 18 + 16);
    EXPECT_EQ(ws.version, 8u);
    expect_crypt_released(ws);
}

// Origin and host hold up to 127 characters, and a key up to 127 digits; one more refuses the
// request. Blanks before a key are skipped, but those inside and after it count: "1 1  " has 3
// spaces, so 11 / 3 gives 3. A number too large for 32 bits stays at 4294967295 before the
// division. A key without a space has no divisor and is refused.
TEST(Handshake76, ValuesKeysAndLimits) {
    const std::string o127(127, 'o'), o128(128, 'o');
    const std::string digits127 = "1 " + std::string(126, '9');
    const std::string digits128 = "1 " + std::string(127, '9');
    struct row {
        const char *what;
        std::string origin, host, key1, key2;
        bool accepted;
        uint32_t q1, q2;
        std::string origin_out, host_out;  // as they appear in the reply
    } rows[] = {
        {"origin at its limit", o127, "h", "1 2", "3 4", true, 12, 34, o127, "h"},
        {"origin over it", o128, "h", "1 2", "3 4", false, 0, 0, "", ""},
        {"host over it", "o", o128, "1 2", "3 4", false, 0, 0, "", ""},
        {"trailing blanks stay", "o  ", "h \t", "1 2", "3 4", true, 12, 34, "o  ", "h \t"},
        {"line feed alone does not end", "a\nb", "h", "1 2", "3 4", true, 12, 34, "a\nb", "h"},
        {"remainder dropped", "o", "h", "1 1  ", "1 0", true, 11 / 3, 10, "o", "h"},
        {"leading blanks not counted", "o", "h", "   6 0", "  1 2 ", true, 60, 12 / 2, "o", "h"},
        {"no digits reads 0", "o", "h", "x y", "5 0", true, 0, 50, "o", "h"},
        {"127 digits saturate", "o", "h", digits127, "5 0", true, 4294967295u, 50, "o", "h"},
        {"128 digits refused", "o", "h", digits128, "5 0", false, 0, 0, "", ""},
        {"key 1 without space", "o", "h", "12", "5 0", false, 0, 0, "", ""},
        {"key 2 without space", "o", "h", "1 2", "50", false, 0, 0, "", ""},
    };
    for (const row &r : rows) {
        const std::string request = request_76(r.origin, r.host, r.key1, r.key2);
        zr_ws_t ws;
        std::string reply = answer(ws, request);
        if (!r.accepted) {
            EXPECT_EQ(reply, "") << r.what;
            // A refusal leaves the version at its initial 0, so the version is stored after the
            // values have been accepted.
            EXPECT_EQ(ws.version, 0u) << r.what;
            continue;
        }
        EXPECT_EQ(reply, reply_76(r.origin_out, r.host_out, digest_76(r.q1, r.q2, request))) << r.what;
        EXPECT_EQ(ws.version, 8u) << r.what;
    }
}

TEST(Handshake76, AnyMissingHeaderRefusesAndKeepsTheVersion) {
    const std::string full = request_76("o", "h", "1 2", "3 4");
    for (const char *name : {"Host:", "Sec-WebSocket-Key1:", "Sec-WebSocket-Key2:", "Origin:"}) {
        std::string request = full;
        // The first letter is overwritten, not preceded by another one: names are found anywhere
        // in the text, so "_Host:" would still match but "_ost:" does not. The length stays the
        // same.
        request.replace(request.find(name), 1, "_");
        zr_ws_t ws;
        ws.version = 5;
        EXPECT_EQ(answer(ws, request), "") << name;
        EXPECT_EQ(ws.version, 5u) << name;
    }
    zr_ws_t ws;
    // In lower case the key header is not recognised as RFC 6455, so the request is held to the
    // draft-76 headers, lacks them and is refused.
    EXPECT_EQ(answer(ws, "GET / HTTP/1.1\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"), "");
    EXPECT_EQ(ws.version, 0u);
}

TEST(Handshake76, FirstOccurrenceAndLastEightBytes) {
    // X-Forwarded-Host comes first and holds "Host:", so it supplies the value.
    std::string request = "GET / HTTP/1.1\r\nX-Forwarded-Host: proxy\r\nHost: real\r\nOrigin: o\r\n"
                          "Sec-WebSocket-Key1: 1 2\r\nSec-WebSocket-Key2: 3 4\r\n\r\n";
    zr_ws_t ws;
    // Without the 8 key bytes the challenge ends in the request's own last 8.
    EXPECT_EQ(answer(ws, request), reply_76("o", "proxy", digest_76(12, 34, request)));
}

TEST(Handshake76, DigestWithNulBytesCountsAll16) {
    // Search a body whose digest holds a NUL, so the length must not stop there.
    for (int i = 0; i < 10000; ++i) {
        // Eight digits and the NUL from snprintf; the string made from it is exactly the 8 key
        // bytes.
        char body[9];
        snprintf(body, sizeof body, "%08d", i);
        const std::string request = request_76("o", "h", "1 2", "3 4", body);
        const std::string digest = digest_76(12, 34, request);
        if (digest.find('\0') == std::string::npos) continue;
        zr_ws_t ws;
        int64_t n = 0;
        EXPECT_EQ(answer(ws, request, &n), reply_76("o", "h", digest));
        EXPECT_EQ(n, 191 + 1 + 1 + 16);
        return;
    }
    // Reached only if no candidate qualified, so the test cannot pass without having checked a
    // handshake.
    FAIL() << "no digest with a NUL byte found";
}

TEST(Base64, Rfc4648VectorsAndPadding) {
    struct row {
        const char *in;
        const char *out;
    } rows[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const row &r : rows) {
        char out[16];
        // The filler makes a missing terminator visible: the comparison would run on into the '#'
        // characters.
        memset(out, '#', sizeof out);
        int64_t n = base64_encode(reinterpret_cast<const uint8_t *>(r.in), static_cast<int64_t>(strlen(r.in)), out);
        EXPECT_STREQ(out, r.out);
        EXPECT_EQ(n, static_cast<int64_t>(strlen(r.out)));
    }
    char out[4] = "###";
    // A negative length counts as empty input: the result is 0, and the terminator is still
    // written over the first '#'.
    EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t *>("abc"), -3, out), 0);
    EXPECT_EQ(out[0], 0);
}

TEST(Base64, AgreesWithOpenSslForEveryLengthAndByte) {
    std::string data;
    // 151 is odd, so the first 256 steps modulo 256 produce each byte value once. Lengths 0 to 300
    // then cover the three padding cases many times over.
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 151 + 7));
    for (size_t n = 0; n <= data.size(); ++n) {
        // Two bytes beyond the encoded text: one for the NUL and one that must stay '#'. For n = 4
        // the text takes 8 bytes, the NUL is at index 8 and the guard at index 9.
        std::vector<char> out(4 * ((n + 2) / 3) + 2, '#');
        int64_t written = base64_encode(reinterpret_cast<const uint8_t *>(data.data()), static_cast<int64_t>(n),
                                        out.data());
        const std::string expected = evp_base64(data.substr(0, n));
        EXPECT_EQ(std::string(out.data()), expected) << n;
        EXPECT_EQ(written, static_cast<int64_t>(expected.size())) << n;
        EXPECT_EQ(out[expected.size() + 1], '#') << n;  // nothing past the NUL
    }
}

}  // namespace
