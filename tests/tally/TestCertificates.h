/*
 * Builds a throwaway certificate authority and a server certificate signed by it, each on a fresh
 * P-256 key, and returns all three as PEM text. make() sets up the authority as self-issued and
 * self-signed with the CA flag and signing key usage. It then gives the server certificate the
 * authority's subject as issuer, an IP subject alternative name and the serverAuth usage, and
 * signs it with the authority's key. fill() sets the fields both certificates share, extend() adds
 * one configured extension, and toPem() writes through a memory BIO.
 */
#pragma once

// A certificate authority and a server certificate for 127.0.0.1, made with
// OpenSSL when a test starts, so no key or certificate lives in the tree.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace talvo::testing {

struct TestCertificates {
  std::string caPem;
  std::string serverCertPem;
  std::string serverKeyPem;

  // `serverIP` goes into the server certificate's subject alternative name.
  static TestCertificates make(const std::string& serverIP = "127.0.0.1") {
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
    // EVP_EC_gen makes a new key on the named curve and yields null when it cannot, which is why
    // both keys are checked before use.
    Key caKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Key serverKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!caKey || !serverKey) throw std::runtime_error("no test keys");

    Cert ca(X509_new(), X509_free);
    fill(ca.get(), "Talvo Test CA", 1);
    // Issuer name equals subject name, and signing with the authority's own key makes it a
    // self-signed root.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    X509_set_pubkey(ca.get(), caKey.get());
    extend(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    extend(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(ca.get(), caKey.get(), EVP_sha256());

    Cert server(X509_new(), X509_free);
    fill(server.get(), "switcher test", 2);
    // Taking the issuer name from the authority's subject lets a verifier link the server
    // certificate to that root.
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    X509_set_pubkey(server.get(), serverKey.get());
    extend(server.get(), ca.get(), NID_subject_alt_name, ("IP:" + serverIP).c_str());
    extend(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    X509_sign(server.get(), caKey.get(), EVP_sha256());

    return {pem(ca.get()), pem(server.get()), pem(serverKey.get())};
  }

 private:
  static void fill(X509* cert, const char* commonName, long serial) {
    // Version numbers are zero-based, so 2 means X.509 v3, the version that can carry extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Validity runs from one hour before now until 86400 seconds (24 hours) after now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  }
  static void extend(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // For the authority both issuer and subject are the authority itself; for the server the
    // authority is the issuer.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  template <class Write>
  static std::string toPem(Write&& write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    // The memory BIO's buffer is not NUL-terminated, so the string is built from the returned
    // length and copied before BIO_free releases it.
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
  }
  static std::string pem(X509* cert) {
    return toPem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
  }
  static std::string pem(EVP_PKEY* key) {
    // With no cipher and no password the private key is written unencrypted.
    return toPem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
  }
};

}  // namespace talvo::testing
