// Certificates, keys, temporary files and captured console output for the
// transport tests; everything is made at run time.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "support/capture.h"
#include "support/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

namespace fixtures {

using support::day;
using support::hour;
using support::new_cert;
using support::new_key;

inline std::string utf8(const std::wstring &w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
    s.resize(static_cast<size_t>(n - 1));
    return s;
}

// A fresh directory under the temporary path; removed with its files by the destructor.
struct temp_dir {
    std::wstring path;
    std::vector<std::wstring> files;

    temp_dir() {
        wchar_t base[MAX_PATH], name[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        GetTempFileNameW(base, L"qvt", 0, name);
        DeleteFileW(name);
        CreateDirectoryW(name, nullptr);
        path = name;
    }
    ~temp_dir() {
        for (const auto &f : files) DeleteFileW(f.c_str());
        RemoveDirectoryW(path.c_str());
    }
    std::wstring file(const wchar_t *leaf) {
        files.push_back(path + L"\\" + leaf);
        return files.back();
    }
};

// One PEM file: the chain (server certificate first), then the key.
inline bool write_pem(const std::wstring &path, const std::vector<X509 *> &chain, EVP_PKEY *key) {
    BIO *b = BIO_new_file(utf8(path).c_str(), "wb");
    if (!b) return false;
    bool ok = true;
    for (X509 *x : chain) ok = ok && PEM_write_bio_X509(b, x) == 1;
    ok = ok && PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    BIO_free(b);
    return ok;
}

// A server certificate issued by a CA of its own, with both keys.
struct chain_t {
    EVP_PKEY *ca_key = new_key();
    X509 *ca = nullptr;
    EVP_PKEY *key = new_key();
    X509 *leaf = nullptr;

    explicit chain_t(long not_before = -hour, long not_after = day) {
        ca = new_cert(ca_key, "quorvex test CA", -day, 30 * day);
        leaf = new_cert(key, "localhost", not_before, not_after, ca, ca_key);
    }
    ~chain_t() {
        X509_free(leaf);
        EVP_PKEY_free(key);
        X509_free(ca);
        EVP_PKEY_free(ca_key);
    }
    chain_t(const chain_t &) = delete;
    chain_t &operator=(const chain_t &) = delete;
};

// What `print` wrote to `stream`, with line ends as "\n".
template <typename F>
std::string captured(FILE *stream, F print) {
    return support::without_cr(support::captured(stream, print));
}

}  // namespace fixtures
