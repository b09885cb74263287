/*
 * Computes digests through CNG using one heap block per object that holds the digest pointers,
 * handles, hash objects and digests. A caller runs init, feeds data with hash, calls finish and
 * then reads the digest through txt_hashes. init opens the provider, asks it for the sizes, lays
 * out the block and creates the contexts, setting is_init last; hash and finish refuse to run
 * without it. release undoes any stage of init, and init itself starts with it, so an object can
 * be set up again.
 */
#include "websocket/crypt.h"

#include <cstring>

#include "host/errors.h"

const wchar_t *const ZR_CRYPT_ALG_ID[7] = {
    BCRYPT_MD2_ALGORITHM,    BCRYPT_MD4_ALGORITHM,    BCRYPT_MD5_ALGORITHM,    BCRYPT_SHA1_ALGORITHM,
    BCRYPT_SHA256_ALGORITHM, BCRYPT_SHA384_ALGORITHM, BCRYPT_SHA512_ALGORITHM,
};

zr_crypt_calls_t crypt_calls;

namespace {

constexpr uint32_t alg_count = sizeof(ZR_CRYPT_ALG_ID) / sizeof(ZR_CRYPT_ALG_ID[0]);

// The layout gives each digest pointer and each handle 8 bytes.
static_assert(sizeof(uint8_t *) == 8 && sizeof(BCRYPT_HASH_HANDLE) == 8, "8-byte table entries");

// Refusals made without calling the provider; values of STATUS_INVALID_HANDLE
// and STATUS_INVALID_PARAMETER, so that they read as CNG statuses.
constexpr uint32_t status_not_ready = 0xC0000008u;
constexpr uint32_t status_bad_argument = 0xC000000Du;

// What print_error is given for a failed NTSTATUS.
uint32_t as_code(NTSTATUS status) { return static_cast<uint32_t>(status); }

}  // namespace

uint32_t ZR_CRYPT::init(uint32_t alg) {
    // Also clears flags, which are only OR-ed into below, and frees what an earlier init that
    // failed midway left behind.
    release();
    // An index past the table would read beyond it; no caller passes one.
    if (alg >= alg_count) return status_bad_argument;
    flags |= BCRYPT_HASH_REUSABLE_FLAG;
    alg_id = alg;
    ctx_count = 1;

    // Providers before Windows 8 refuse the reusable flag: fall back silently.
    NTSTATUS st = crypt_calls.open_provider(&h_prov, ZR_CRYPT_ALG_ID[alg_id], nullptr, flags);
    if (st != 0) {
        h_prov = nullptr;
        // The cleared flag also reaches create_hash below, so provider and contexts agree. Such a
        // context takes no more data after finish; another digest then needs a new init.
        flags &= ~static_cast<uint32_t>(BCRYPT_HASH_REUSABLE_FLAG);
        st = crypt_calls.open_provider(&h_prov, ZR_CRYPT_ALG_ID[alg_id], nullptr, flags);
        if (st != 0) {
            h_prov = nullptr;
            return print_error(as_code(st),
                               L"BCryptOpenAlgorithmProvider(&h_prov, ZR_CRYPT_ALG_ID[alg_id], NULL, flags)");
        }
    }

    ULONG written = 0;
    obj_length = 0;
    st = crypt_calls.get_property(h_prov, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&obj_length),
                                  sizeof(obj_length), &written, 0);
    // An early return from here on leaves the provider open with is_init at 0; the next init or
    // the destructor closes it.
    if (st != 0) {
        return print_error(as_code(st), L"BCryptGetProperty(h_prov, BCRYPT_OBJECT_LENGTH, (byte *)&obj_length_all, "
                                        L"obj_length_size, &obj_length_size, 0)");
    }
    st = crypt_calls.get_property(h_prov, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&txt_length),
                                  sizeof(txt_length), &written, 0);
    if (st != 0) {
        print_error(as_code(st), L"BCryptGetProperty(h_prov, BCRYPT_HASH_LENGTH, (byte *)&txt_length, "
                                 L"txt_length_size, &txt_length_size, 0)");
        txt_length = 256;
    }

    txt_length_all = ctx_count * txt_length;
    ctx_length_all = ctx_count * 8;
    // With one SHA-1 context (20-byte digest) and a hash object of, say, 300 bytes: 20 + 2 * 8 +
    // 300 = 336 bytes, the object at offset 16 and the digest at 316.
    all_length = txt_length_all + 2 * ctx_length_all + ctx_count * obj_length;
    txt_hashes = static_cast<uint8_t **>(crypt_calls.allocate(static_cast<size_t>(all_length)));
    if (!txt_hashes) {
        return print_error(GetLastError(), L"ZR_CRYPT::init(){ txt_hashes = malloc(all_length); }");
    }
    uint8_t *base = reinterpret_cast<uint8_t *>(txt_hashes);
    // Zeroed handles let release tell created contexts from those never reached when create_hash
    // fails partway.
    memset(base, 0, static_cast<size_t>(all_length));
    ctx = reinterpret_cast<BCRYPT_HASH_HANDLE *>(base + ctx_length_all);
    uint8_t *obj = base + 2 * ctx_length_all;

    for (uint64_t i = 0; i < ctx_count; ++i) {
        st = crypt_calls.create_hash(h_prov, &ctx[i], &obj[i * obj_length], obj_length, nullptr, 0, flags);
        if (st != 0) {
            ctx[i] = nullptr;
            print_error(as_code(st), L"BCryptCreateHash(h_prov, &ctx[i], &obj[i * obj_length], obj_length, NULL, 0, "
                                     L"flags)");
            release();
            // st is a local copy, so the status outlives the release that has just reset the
            // members.
            return as_code(st);
        }
    }
    uint8_t *digest = obj + ctx_count * obj_length;
    for (uint64_t i = 0; i < ctx_count; ++i) txt_hashes[i] = digest + i * txt_length;
    is_init = 1;
    return 0;
}

uint32_t ZR_CRYPT::hash(uint64_t index, const void *data, size_t length) {
    // After release ctx_count is 0, so no index passes.
    if (!is_init || index >= ctx_count) return status_not_ready;
    // The provider takes a 32-bit count; a longer input must not be cut short.
    if (length > 0xFFFFFFFFu) return status_bad_argument;
    NTSTATUS st = crypt_calls.hash_data(ctx[index], static_cast<PUCHAR>(const_cast<void *>(data)),
                                        static_cast<ULONG>(length), 0);
    if (st != 0) print_error(as_code(st), L"BCryptHashData(ctx[index], data, (ULONG)length, 0)");
    return as_code(st);
}

uint32_t ZR_CRYPT::finish() {
    // A failed init can leave ctx_count set without any context.
    if (!is_init) return status_not_ready;
    uint32_t result = 0;
    // A failure does not stop the loop: later contexts are still finished, while the first failure
    // alone is printed and returned.
    for (uint64_t i = 0; i < ctx_count; ++i) {
        NTSTATUS st = crypt_calls.finish_hash(ctx[i], txt_hashes[i], txt_length, 0);
        if (st != 0 && result == 0) {
            result = print_error(as_code(st), L"BCryptFinishHash(ctx[i], txt_hashes[i], txt_length, 0)");
        }
    }
    return result;
}

void ZR_CRYPT::release() {
    is_init = 0;
    // Contexts go before the memory they live in; the provider goes last.
    if (ctx) {
        for (uint64_t i = 0; i < ctx_count; ++i) {
            if (ctx[i]) crypt_calls.destroy_hash(ctx[i]);
        }
    }
    if (txt_hashes) {
        // Needs all_length, as the loop above needs ctx_count, so the fields are reset only
        // afterwards. Unlike a plain memset, this wipe is not optimised away before the free.
        SecureZeroMemory(txt_hashes, static_cast<size_t>(all_length));
        crypt_calls.deallocate(txt_hashes);
    }
    if (h_prov) crypt_calls.close_provider(h_prov, 0);
    all_length = 0;
    ctx_length_all = 0;
    txt_length_all = 0;
    obj_length = 0;
    // Nulled pointers and handles make a repeated release skip every call above.
    ctx = nullptr;
    h_prov = nullptr;
    flags = 0;
    alg_id = crypt_released_alg_id;
    txt_hashes = nullptr;
    txt_length = 0;
    ctx_count = 0;
}
