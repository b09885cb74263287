/*
 * Checks the life cycle of ZR_CRYPT (init, hash, finish, release), first against the real Windows
 * provider and then with its system calls replaced. The CryptSeam fixture points the entries of
 * crypt_calls at fakes that count calls, note flags and sizes, return an injected failure or else
 * forward to real_calls. The fakes share one global record, which SetUp clears; TearDown puts the
 * real calls back, so that the table is clean for the next test. What the object prints is
 * captured from stdout and compared with the text of the failing call.
 */
#include "websocket/crypt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/crypt.h"

namespace {

// High nibble first, so the byte 0xa9 becomes "a9"; zero bytes give an empty string.
std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

using support::expect_released;

// Digest of `parts` hashed in turn on context 0, as lower-case hex; empty
// when any step failed.
std::string digest(ZR_CRYPT &c, uint32_t alg, const std::vector<std::string> &parts) {
    // A zero result from init is not enough: the object must also call itself initialised. Any
    // earlier digest on the same object is given up here.
    if (c.init(alg) != 0 || !c.is_init) return "";
    for (const std::string &p : parts) {
        if (c.hash(0, p.data(), p.size()) != 0) return "";
    }
    if (c.finish() != 0) return "";
    // The digest lies in the object's own block, so it is copied out as text before a later init
    // or release can replace it.
    return hex(c.txt_hashes[0], c.txt_length);
}

// Counts and fault switches behind the seam; reset by the fixture.
struct fakes_t {
    int opens = 0;
    int closes = 0;
    int creates = 0;
    int destroys = 0;
    int hash_calls = 0;
    int frees = 0;
    std::vector<ULONG> open_flags;
    std::vector<ULONG> create_flags;
    ULONG finish_size = 0;
    bool refuse_reusable = false;
    // A non-zero status is returned in place of the real call; zero lets the call through.
    NTSTATUS fail_open = 0;
    NTSTATUS fail_object_length = 0;
    NTSTATUS fail_hash_length = 0;
    NTSTATUS fail_create = 0;
    NTSTATUS fail_hash = 0;
    NTSTATUS fail_finish = 0;
    bool fail_alloc = false;
    bool freed_memory_was_zero = false;
    // Size of the latest request. fake_free scans this many bytes, so the record can follow only
    // one live block at a time.
    size_t last_alloc = 0;
};
fakes_t fakes;
// Default-constructed, so it keeps the real entries whatever the fixture does to crypt_calls.
const zr_crypt_calls_t real_calls;

NTSTATUS WINAPI fake_open(BCRYPT_ALG_HANDLE *h, LPCWSTR id, LPCWSTR impl, ULONG flags) {
    ++fakes.opens;
    fakes.open_flags.push_back(flags);
    if (fakes.fail_open) return fakes.fail_open;
    // STATUS_INVALID_PARAMETER, but only for an open that carries the reusable flag; a second open
    // without it goes through.
    if (fakes.refuse_reusable && (flags & BCRYPT_HASH_REUSABLE_FLAG)) return static_cast<NTSTATUS>(0xC000000Du);
    return real_calls.open_provider(h, id, impl, flags);
}
NTSTATUS WINAPI fake_close(BCRYPT_ALG_HANDLE h, ULONG flags) {
    ++fakes.closes;
    return real_calls.close_provider(h, flags);
}
NTSTATUS WINAPI fake_property(BCRYPT_HANDLE h, LPCWSTR name, PUCHAR out, ULONG size, ULONG *written, ULONG flags) {
    // The property name decides which query fails, so the object length can be refused while the
    // digest length still works, and the reverse.
    if (fakes.fail_object_length && wcscmp(name, BCRYPT_OBJECT_LENGTH) == 0) return fakes.fail_object_length;
    if (fakes.fail_hash_length && wcscmp(name, BCRYPT_HASH_LENGTH) == 0) return fakes.fail_hash_length;
    return real_calls.get_property(h, name, out, size, written, flags);
}
NTSTATUS WINAPI fake_create(BCRYPT_ALG_HANDLE a, BCRYPT_HASH_HANDLE *h, PUCHAR obj, ULONG n, PUCHAR secret,
                            ULONG secret_n, ULONG flags) {
    // Counts attempts, so a create that fails is included although it leaves no handle to destroy.
    ++fakes.creates;
    fakes.create_flags.push_back(flags);
    if (fakes.fail_create) return fakes.fail_create;
    return real_calls.create_hash(a, h, obj, n, secret, secret_n, flags);
}
NTSTATUS WINAPI fake_destroy(BCRYPT_HASH_HANDLE h) {
    ++fakes.destroys;
    return real_calls.destroy_hash(h);
}
NTSTATUS WINAPI fake_hash(BCRYPT_HASH_HANDLE h, PUCHAR data, ULONG n, ULONG flags) {
    ++fakes.hash_calls;
    if (fakes.fail_hash) return fakes.fail_hash;
    return real_calls.hash_data(h, data, n, flags);
}
NTSTATUS WINAPI fake_finish(BCRYPT_HASH_HANDLE h, PUCHAR out, ULONG n, ULONG flags) {
    fakes.finish_size = n;
    if (fakes.fail_finish) return fakes.fail_finish;
    return real_calls.finish_hash(h, out, n, flags);
}
void *fake_alloc(size_t n) {
    fakes.last_alloc = n;
    if (fakes.fail_alloc) {
        // The allocation has no status to return, so the code to be reported has to come from the
        // thread's last error.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return real_calls.allocate(n);
}
void fake_free(void *p) {
    ++fakes.frees;
    const uint8_t *b = static_cast<const uint8_t *>(p);
    // The block is read before it is given back, as it may not be touched afterwards. One non-zero
    // byte turns the flag false for good.
    fakes.freed_memory_was_zero = true;
    for (size_t i = 0; i < fakes.last_alloc; ++i) fakes.freed_memory_was_zero &= b[i] == 0;
    real_calls.deallocate(p);
}

class CryptSeam : public ::testing::Test {
protected:
    void SetUp() override {
        fakes = fakes_t{};
        crypt_calls.open_provider = fake_open;
        crypt_calls.close_provider = fake_close;
        crypt_calls.get_property = fake_property;
        crypt_calls.create_hash = fake_create;
        crypt_calls.destroy_hash = fake_destroy;
        crypt_calls.hash_data = fake_hash;
        crypt_calls.finish_hash = fake_finish;
        crypt_calls.allocate = fake_alloc;
        crypt_calls.deallocate = fake_free;
    }
    void TearDown() override { crypt_calls = real_calls; }
};

// What stdout received while `f` ran.
template <typename F>
std::string printed(F f) {
    // Flushing first keeps older buffered output out of the capture; flushing again after `f` gets
    // its last text in.
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

TEST(Crypt, PublishedVectorsThroughTheRealProvider) {
    struct row {
        uint32_t alg;
        uint32_t length;
        const char *expected;
    } rows[] = {
        {3, 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},  // RFC 3174
        {2, 16, "900150983cd24fb0d6963f7d28e17f72"},          // RFC 1321
    };
    for (const row &r : rows) {
        ZR_CRYPT c;
        std::string out;
        std::string text = printed([&] {
            out = digest(c, r.alg, {"abc"});
        });
        EXPECT_EQ(out, r.expected) << r.alg;
        EXPECT_EQ(text, "");
        EXPECT_EQ(c.txt_length, r.length);
        EXPECT_EQ(c.ctx_count, 1u);
        EXPECT_EQ(c.alg_id, r.alg);
        // Layout: pointers, handles, hash objects, then the digest.
        uint8_t *base = reinterpret_cast<uint8_t *>(c.txt_hashes);
        // The 16 bytes are one digest pointer and one context handle of 8 bytes each. For
        // algorithm 3 the block is therefore 16 + obj_length + 20 bytes, with the digest in its
        // last 20.
        EXPECT_EQ(c.all_length, 16u + c.obj_length + c.txt_length);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(c.ctx), base + 8);
        EXPECT_EQ(c.txt_hashes[0], base + 16 + c.obj_length);
        c.release();
        expect_released(c);
    }
}

TEST(Crypt, OneObjectServesHandshakesInTurn) {
    ZR_CRYPT c;
    // Hashing in two parts must give the digest of the joined text "abc".
    EXPECT_EQ(digest(c, 3, {"a", "bc"}), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // init on an initialised object starts afresh rather than adding to it.
    EXPECT_EQ(digest(c, 2, {"abc"}), "900150983cd24fb0d6963f7d28e17f72");
    c.release();
    EXPECT_EQ(digest(c, 3, {"abc"}), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // An empty part still goes through hash with length 0, and the result is the digest of no
    // data.
    EXPECT_EQ(digest(c, 3, {""}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    c.release();
    c.release();
    expect_released(c);
}

TEST(Crypt, AnIndexPastTheTableIsRefused) {
    ZR_CRYPT c;
    EXPECT_NE(c.init(7), 0u);
    EXPECT_EQ(c.is_init, 0);
    expect_released(c);
}

TEST_F(CryptSeam, ReleaseOfAFreshObjectCallsNothing) {
    ZR_CRYPT c;
    c.release();
    c.release();
    // Counters never go below zero, so a sum of 0 means that none of the three calls was made.
    EXPECT_EQ(fakes.destroys + fakes.closes + fakes.frees, 0);
    expect_released(c);
}

TEST_F(CryptSeam, ReleaseDestroysClosesAndWipes) {
    ZR_CRYPT c;
    ASSERT_EQ(digest(c, 3, {"abc"}), "a9993e364706816aba3e25717850c26c9cd0d89d");
    c.release();
    EXPECT_EQ(fakes.destroys, 1);
    EXPECT_EQ(fakes.closes, 1);
    EXPECT_EQ(fakes.frees, 1);
    EXPECT_TRUE(fakes.freed_memory_was_zero);
    c.release();
    // Still one of each: the second release found nothing left to give back.
    EXPECT_EQ(fakes.destroys + fakes.closes + fakes.frees, 3);
}

TEST_F(CryptSeam, RefusedReusableFlagFallsBackSilently) {
    fakes.refuse_reusable = true;
    ZR_CRYPT c;
    std::string out;
    std::string text = printed([&] { out = digest(c, 3, {"abc"}); });
    EXPECT_EQ(out, "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(text, "");
    // Two opens in this order: the first with the flag, refused, then one without. The context
    // must be created with the flags that worked, hence the single 0 below.
    EXPECT_EQ(fakes.open_flags, (std::vector<ULONG>{BCRYPT_HASH_REUSABLE_FLAG, 0}));
    EXPECT_EQ(fakes.create_flags, (std::vector<ULONG>{0}));
    EXPECT_EQ(c.flags, 0u);
}

TEST_F(CryptSeam, AcceptedReusableFlagReachesTheContext) {
    ZR_CRYPT c;
    ASSERT_EQ(digest(c, 2, {"abc"}), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(fakes.open_flags, (std::vector<ULONG>{BCRYPT_HASH_REUSABLE_FLAG}));
    EXPECT_EQ(fakes.create_flags, (std::vector<ULONG>{BCRYPT_HASH_REUSABLE_FLAG}));
}

TEST_F(CryptSeam, HashBeforeInitCallsNothing) {
    ZR_CRYPT c;
    std::string text = printed([&] {
        EXPECT_NE(c.hash(0, "abc", 3), 0u);
        EXPECT_NE(c.finish(), 0u);
    });
    EXPECT_EQ(text, "");
    EXPECT_EQ(fakes.hash_calls, 0);
}

// A context past ctx_count would be read beyond the handle table, and a count
// above 32 bits would reach the provider cut short: both are refused unread.
TEST_F(CryptSeam, ContextOrLengthOutOfRangeCallsNothing) {
    ZR_CRYPT c;
    ASSERT_EQ(c.init(3), 0u);
    // With one context, index 1 is the first one out of range. A length of 2^32 cut to 32 bits
    // would become 0, and the largest size_t would become 0xFFFFFFFF.
    struct row {
        uint64_t index;
        size_t length;
    } rows[] = {{1, 3}, {~0ull, 3}, {0, size_t(0x100000000ull)}, {0, ~size_t(0)}};
    for (const row &r : rows) {
        std::string text = printed([&] { EXPECT_NE(c.hash(r.index, "abc", r.length), 0u); });
        EXPECT_EQ(text, "") << r.index << " " << r.length;
    }
    EXPECT_EQ(fakes.hash_calls, 0);
    // The object is still usable and its digest untouched by the refusals.
    ASSERT_EQ(c.hash(0, "abc", 3), 0u);
    ASSERT_EQ(c.finish(), 0u);
    EXPECT_EQ(hex(c.txt_hashes[0], c.txt_length), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Each failing call: its line, the result, and the state it leaves.
TEST_F(CryptSeam, EveryFailureIsReportedWithItsCallText) {
    const NTSTATUS bad = static_cast<NTSTATUS>(0xC0000017u);  // STATUS_NO_MEMORY
    enum step { open, object_length, alloc, create, hash, finish };
    // `provider_open_after` tells whether h_prov is left for release to close. A failed create is
    // the odd one: the open succeeded, yet init has already closed the provider.
    struct row {
        step at;
        const char *text;
        bool init_after;
        bool provider_open_after;
    } rows[] = {
        {open, "BCryptOpenAlgorithmProvider(&h_prov, ZR_CRYPT_ALG_ID[alg_id], NULL, flags)", false, false},
        {object_length,
         "BCryptGetProperty(h_prov, BCRYPT_OBJECT_LENGTH, (byte *)&obj_length_all, obj_length_size, "
         "&obj_length_size, 0)",
         false, true},
        {alloc, "ZR_CRYPT::init(){ txt_hashes = malloc(all_length); }", false, true},
        {create, "BCryptCreateHash(h_prov, &ctx[i], &obj[i * obj_length], obj_length, NULL, 0, flags)", false, false},
        {hash, "BCryptHashData(ctx[index], data, (ULONG)length, 0)", true, true},
        {finish, "BCryptFinishHash(ctx[i], txt_hashes[i], txt_length, 0)", true, true},
    };
    for (const row &r : rows) {
        // Called by hand so that each row starts with zeroed counters and only its own fault
        // switched on.
        SetUp();
        const uint32_t code = r.at == alloc ? ERROR_NOT_ENOUGH_MEMORY : static_cast<uint32_t>(bad);
        switch (r.at) {
        case open: fakes.fail_open = bad; break;
        case object_length: fakes.fail_object_length = bad; break;
        case alloc: fakes.fail_alloc = true; break;
        case create: fakes.fail_create = bad; break;
        case hash: fakes.fail_hash = bad; break;
        case finish: fakes.fail_finish = bad; break;
        }
        ZR_CRYPT c;
        uint32_t rc = 0;
        std::string text = printed([&] {
            rc = c.init(3);
            // Going on only after success makes the injected failure the last call, so `rc` and
            // the captured text both belong to it.
            if (rc == 0) rc = c.hash(0, "abc", 3);
            if (rc == 0) rc = c.finish();
        });
        EXPECT_EQ(rc, code) << r.text;
        // For `bad` the line reads "^ERROR: 3221225495, ", which is 0xC0000017 in decimal. Only
        // this head is compared, not the text after the comma.
        const std::string head = std::string(r.text) + "\n   ^ERROR: " + std::to_string(code) + ", ";
        EXPECT_EQ(text.substr(0, head.size()), head);
        // One report: the call text appears once.
        EXPECT_EQ(text.find(r.text, 1), std::string::npos) << text;
        EXPECT_EQ(c.is_init, r.init_after ? 1 : 0) << r.text;
        EXPECT_EQ(c.h_prov != nullptr, r.provider_open_after) << r.text;
        if (r.at == open) {
            // The open is tried with the reusable flag and again without it; both fail, but only
            // one report may be printed.
            EXPECT_EQ(fakes.opens, 2);
            EXPECT_EQ(c.flags, 0u);
            EXPECT_EQ(c.alg_id, 3u);
            EXPECT_EQ(c.ctx_count, 1u);
        }
        if (r.at == create) expect_released(c);
        // Taken before release, so the difference below counts only the closes made by release
        // itself.
        const int closes = fakes.closes;
        c.release();
        expect_released(c);
        EXPECT_EQ(fakes.closes - closes, r.provider_open_after ? 1 : 0) << r.text;
        // A failed create yields no handle: that row has 1 create and 0 destroys, while the hash
        // row has 1 and 1.
        EXPECT_EQ(fakes.destroys, fakes.creates - (r.at == create ? 1 : 0)) << r.text;
    }
}

TEST_F(CryptSeam, UnknownDigestLengthIsReportedAndTakenAs256) {
    fakes.fail_hash_length = static_cast<NTSTATUS>(0xC00000BBu);  // STATUS_NOT_SUPPORTED
    ZR_CRYPT c;
    uint32_t rc = 1;
    std::string text = printed([&] { rc = c.init(3); });
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(c.is_init, 1);
    EXPECT_EQ(c.txt_length, 256u);
    // The assumed 256 bytes also take the digest's place in the layout, so the block grows with
    // it.
    EXPECT_EQ(c.all_length, 16u + c.obj_length + 256u);
    const std::string head =
        "BCryptGetProperty(h_prov, BCRYPT_HASH_LENGTH, (byte *)&txt_length, txt_length_size, &txt_length_size, "
        "0)\n   ^ERROR: 3221225659, ";
    EXPECT_EQ(text.substr(0, head.size()), head);
    ASSERT_EQ(c.hash(0, "abc", 3), 0u);
    // The result is left unchecked, since only the size passed to the provider matters here;
    // capturing keeps any report off the console.
    printed([&] { c.finish(); });
    EXPECT_EQ(fakes.finish_size, 256u);
}

}  // namespace
