// Keys and certificates made at run time, for tests that need a TLS server.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace support {

constexpr long hour = 3600;
constexpr long day = 24 * hour;

inline EVP_PKEY *new_key() { return EVP_EC_gen("P-256"); }
// A key of another type than new_key's, for certificate and key mismatches.
inline EVP_PKEY *new_rsa_key() { return EVP_RSA_gen(2048); }

// A certificate for `key` valid from now + not_before to now + not_after
// (seconds), signed by issuer_key (self-signed when issuer is null).
inline X509 *new_cert(EVP_PKEY *key, const char *cn, long not_before, long not_after, X509 *issuer = nullptr,
                      EVP_PKEY *issuer_key = nullptr) {
    static long serial = 1;
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), not_before);
    X509_gmtime_adj(X509_getm_notAfter(x), not_after);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(x, key);
    X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
    return x;
}

}  // namespace support
