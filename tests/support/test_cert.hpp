// Certificates for the tests: a fixed self-signed one for 127.0.0.1 (valid
// until 2126, for programs that read files), and a small PKI made at run
// time: a CA, a server certificate for localhost and 127.0.0.1 and a client
// certificate issued by it, and an unrelated CA with a server certificate
// of its own.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace ostrel::testing {

inline const char* const kCertPEM = R"(-----BEGIN CERTIFICATE-----
MIIBkDCCATagAwIBAgIUFgC93U4sytVMzavfTyEU/vvXLPAwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxNTA0MDM0M1oYDzIxMjYxMTIx
MDQwMzQzWjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAARW716XF1jjGrsOWWexrRShwgBWpjuGFrE81flGHrCacnPl8d5kjfDa
G6l3ftmfCYAXrjwqaDI83QcnDFTl2+kdo2QwYjAdBgNVHQ4EFgQU0WXbixlb28lq
NCuu8LiSWI2XQZUwHwYDVR0jBBgwFoAU0WXbixlb28lqNCuu8LiSWI2XQZUwDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0gAMEUC
IQDh5tcP7BgXfJ4i4UG9Z/gbXsgPd3c2nfT9DhNaD+UL+QIgaGgoCAEw5bb68Gz6
azU387D2FHTSA0xmG6V7zaKkMDI=
-----END CERTIFICATE-----
)";
inline const char* const kKeyPEM = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgeMbI/h0FWiOcS5ZJ
Rryu9SuXwtHCZ2CUWgsAx93lXXyhRANCAARW716XF1jjGrsOWWexrRShwgBWpjuG
FrE81flGHrCacnPl8d5kjfDaG6l3ftmfCYAXrjwqaDI83QcnDFTl2+kd
-----END PRIVATE KEY-----
)";

// A certificate and its key, as PEM and as the OpenSSL objects (owned by
// the PKI that made them).
struct KeyPair {
  std::string certPEM;
  std::string keyPEM;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

namespace detail {

template <class W>
std::string toPEM(W write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) return;  // the handshakes of the tests then fail
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A P-256 certificate for cn, valid from an hour ago for a day: a CA
// certificate when issuer is null (self-signed), else an end-entity one
// for server and client use with the subject alternative names san.
inline KeyPair issue(const char* cn, const KeyPair* issuer, const char* san) {
  static long serial = 1;
  KeyPair kp;
  kp.key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, kp.key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* issuerCert = issuer ? issuer->cert : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  if (issuer == nullptr) {
    addExt(x, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(x, issuerCert, NID_subject_key_identifier, "hash");
  } else {
    addExt(x, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, issuerCert, NID_ext_key_usage, "serverAuth,clientAuth");
    if (san != nullptr) addExt(x, issuerCert, NID_subject_alt_name, san);
  }
  addExt(x, issuerCert, NID_authority_key_identifier, "keyid:always");
  X509_sign(x, issuer ? issuer->key : kp.key, EVP_sha256());
  kp.cert = x;
  kp.certPEM = toPEM([x](BIO* b) { PEM_write_bio_X509(b, x); });
  kp.keyPEM = toPEM([&kp](BIO* b) { PEM_write_bio_PrivateKey(b, kp.key, nullptr, nullptr, 0, nullptr, nullptr); });
  return kp;
}

}  // namespace detail

struct TestPKI {
  KeyPair ca;           // "ostrel test CA"
  KeyPair server;       // localhost and 127.0.0.1, issued by ca
  KeyPair client;       // "ostrel test client", issued by ca
  KeyPair otherCA;      // an unrelated CA
  KeyPair otherServer;  // localhost and 127.0.0.1, issued by otherCA
};

// The PKI of this test process, made on first use and kept to the end.
inline const TestPKI& PKI() {
  static const TestPKI* pki = [] {
    auto* p = new TestPKI();
    p->ca = detail::issue("ostrel test CA", nullptr, nullptr);
    p->server = detail::issue("localhost", &p->ca, "DNS:localhost,IP:127.0.0.1");
    p->client = detail::issue("ostrel test client", &p->ca, nullptr);
    p->otherCA = detail::issue("some other CA", nullptr, nullptr);
    p->otherServer = detail::issue("localhost", &p->otherCA, "DNS:localhost,IP:127.0.0.1");
    return p;
  }();
  return *pki;
}

}  // namespace ostrel::testing
