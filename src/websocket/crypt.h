// A hashing object over the CNG hash provider: the opening handshakes make one
// digest each with it (SHA-1 for RFC 6455, MD5 for draft-76).
//
// Digest pointers, hash handles, hash objects and digests share one heap
// allocation, so the provider allocates nothing per context:
//
//   OFFSET                                  SIZE                   DESCRIPTION
//   0                                       ctx_count * 8          txt_hashes: pointer to digest i
//   ctx_length_all                          ctx_count * 8          ctx: hash handle i
//   2 * ctx_length_all                      ctx_count * obj_length obj: provider memory of context i
//   2 * ctx_length_all + count * obj_length ctx_count * txt_length the digests
#pragma once

#include <windows.h>

#include <bcrypt.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Standard CNG names, indexed by ZR_CRYPT::alg_id; seven entries, no terminator.
extern const wchar_t *const ZR_CRYPT_ALG_ID[7];

// alg_id of a released object: CryptoAPI's CALG_SHA1, not an index above.
constexpr uint32_t crypt_released_alg_id = 0x8004;

// Every CNG call and the heap of ZR_CRYPT go through this table so that a test
// can make one of them fail and restore it; the defaults are the real calls.
struct zr_crypt_calls_t {
    decltype(&BCryptOpenAlgorithmProvider) open_provider = &BCryptOpenAlgorithmProvider;
    decltype(&BCryptGetProperty) get_property = &BCryptGetProperty;
    decltype(&BCryptCreateHash) create_hash = &BCryptCreateHash;
    decltype(&BCryptHashData) hash_data = &BCryptHashData;
    decltype(&BCryptFinishHash) finish_hash = &BCryptFinishHash;
    decltype(&BCryptDestroyHash) destroy_hash = &BCryptDestroyHash;
    decltype(&BCryptCloseAlgorithmProvider) close_provider = &BCryptCloseAlgorithmProvider;
    void *(*allocate)(size_t) = &malloc;
    void (*deallocate)(void *) = &free;
};
extern zr_crypt_calls_t crypt_calls;

class ZR_CRYPT {
public:
    uint64_t all_length = 0;                  // bytes of the one allocation
    uint64_t ctx_length_all = 0;              // ctx_count * 8: bytes of ctx (and of txt_hashes)
    uint64_t txt_length_all = 0;              // ctx_count * txt_length: bytes of all digests
    uint32_t obj_length = 0;                  // bytes of one hash object ("ObjectLength")
    BCRYPT_HASH_HANDLE *ctx = nullptr;        // ctx_count hash handles, inside the allocation
    BCRYPT_ALG_HANDLE h_prov = nullptr;       // the open provider; null when none
    uint32_t flags = 0;                       // BCRYPT_HASH_REUSABLE_FLAG, or 0 where refused
    uint8_t is_init = 0;                      // 1 after a successful init; hash works only then
    uint32_t alg_id = crypt_released_alg_id;  // index into ZR_CRYPT_ALG_ID once init ran
    uint8_t **txt_hashes = nullptr;           // start of the allocation: pointer to digest i
    uint32_t txt_length = 0;                  // digest bytes ("HashDigestLength"); 256 if unknown
    uint64_t ctx_count = 0;                   // hash contexts; init makes 1

    ZR_CRYPT() = default;
    ZR_CRYPT(const ZR_CRYPT &) = delete;
    ZR_CRYPT &operator=(const ZR_CRYPT &) = delete;
    ~ZR_CRYPT() { release(); }

    // 0, or the status of the CNG call that failed (the last-error code when
    // the allocation failed, which may be 0): judge success by is_init.
    uint32_t init(uint32_t alg);
    // 0 when the bytes were added to context `index`; the CNG status when that
    // failed; non-zero, with nothing called or printed, when not initialised.
    uint32_t hash(uint64_t index, const void *data, size_t length);
    // 0, or the status of the first context that failed; digest i then lies
    // at txt_hashes[i].
    uint32_t finish();
    // Destroys the contexts, wipes and frees the allocation, closes the
    // provider; safe in any state and any number of times.
    void release();
};
