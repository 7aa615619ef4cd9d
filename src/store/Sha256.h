#pragma once
// A running SHA-256 digest: bytes go in as they pass, the 64 hexadecimal digits come out once.

#include "core/String.h"

#include <memory>

struct evp_md_ctx_st;

class Sha256 {
public:
    // Throws "cannot start SHA-256" when the digest cannot be set up.
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const char* data, long long length);
    // The digest of everything given, in lower-case hexadecimal; the object is spent afterwards.
    String hex();

    // The digest of one text, for tests and small files.
    static String of(std::string_view data);

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> m_context;
};
