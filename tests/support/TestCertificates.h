/*
 * Generates a fresh P-256 certificate authority that signs itself, then a P-256 server certificate
 * it signs for one IP address, and returns all three as PEM text. The helpers build a certificate
 * shell, add extensions relative to an issuer and turn OpenSSL objects into PEM. Every OpenSSL
 * object is freed once its PEM text has been copied out.
 */
#pragma once

// A certificate authority and a server certificate for 127.0.0.1, made with
// OpenSSL when a test starts, so that clients of HTTPS, TLS and WebSocket
// peers verify a test peer like a real one and no key lives in the tree.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace talvo::test {

struct TestCertificates {
  std::string caPem;          // trust this
  std::string serverCertPem;  // for the server address
  std::string serverKeyPem;
};

namespace tls_detail {

// BIO_get_mem_data points into the BIO's own buffer, so the text is copied into a string before
// the BIO is freed.
inline std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

inline std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

// With no configuration database, values such as "hash" and "keyid" are worked out from the issuer
// and subject certificates given to the context; X509_add_ext adds a copy, so the local one is
// freed.
inline void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

inline X509* newCertificate(EVP_PKEY* key, const char* commonName, long serial) {
  X509* cert = X509_new();
  // Version numbers start at zero, so 2 makes an X.509 v3 certificate, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago to a day ahead, so small clock differences between peers do not reject
  // it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  return cert;
}

}  // namespace tls_detail

// A fresh authority and a server certificate it signed for `serverIP`.
inline TestCertificates makeTestCertificates(const char* caName = "Talvo Test CA",
                                             const std::string& serverIP = "127.0.0.1") {
  using namespace tls_detail;
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* serverKey = EVP_EC_gen("P-256");
  if (!caKey || !serverKey) throw std::runtime_error("key generation");

  X509* ca = newCertificate(caKey, caName, 1);
  // Issuer equal to its own subject makes the authority self-signed.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, caKey, EVP_sha256());

  X509* server = newCertificate(serverKey, serverIP.c_str(), 2);
  X509_set_issuer_name(server, X509_get_subject_name(ca));
  addExtension(server, ca, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server, ca, NID_subject_alt_name, ("IP:" + serverIP).c_str());
  addExtension(server, ca, NID_ext_key_usage, "serverAuth");
  // "keyid" reads the authority's subject key identifier, so it depends on the CA extension added
  // earlier.
  addExtension(server, ca, NID_authority_key_identifier, "keyid");
  X509_sign(server, caKey, EVP_sha256());

  TestCertificates out{pemOf(ca), pemOf(server), pemOf(serverKey)};
  X509_free(ca);
  X509_free(server);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(serverKey);
  return out;
}

}  // namespace talvo::test
