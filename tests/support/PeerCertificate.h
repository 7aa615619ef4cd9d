#pragma once
// What the client end of a TLS connection sees of the server's certificate.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

// The common name of the peer's certificate, "" when it sent none.
inline std::string peerCommonName(const SSL* ssl)
{
    X509* certificate = SSL_get1_peer_certificate(ssl);
    if (!certificate)
        return "";
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
    X509_free(certificate);
    return name;
}
