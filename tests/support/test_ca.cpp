/*
 * Mints a self-signed P-256 certificate authority and issues leaf server certificates signed by
 * its key, handed out as PEM text or loaded into a TLS server context. Each certificate starts
 * from newCert, gets its extensions through addExtension with the CA certificate as issuer, and is
 * signed last, so the signature covers all of them. OpenSSL keys and certificates are held in
 * unique_ptrs whose deleters call OpenSSL's free functions.
 */
#include "support/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <stdexcept>

namespace murlow::testing {

namespace {

// Minting fails only on a broken OpenSSL installation: a bug of the test setup.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // Points data into the BIO's own buffer and returns its length; the string copies those bytes
  // before the caller's unique_ptr frees the BIO.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string certPem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  return bioText(bio.get());
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving both issuer and subject lets values such as "hash" and "keyid" be computed from the
  // right certificate's key.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, without extensions and not yet signed.
CertPtr newCert(EVP_PKEY* key, const std::string& common_name) {
  // One counter for every certificate minted in the process, so each gets the next serial: the CA
  // 1, the first leaf 2, and so on.
  static long serial = 1;
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate");
  // The value 2 means X.509 version 3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

}  // namespace

struct TestCa::Keys {
  KeyPtr key;
  CertPtr cert;
};

TestCa::TestCa(std::string common_name) : keys_(std::make_unique<Keys>()) {
  keys_->key = newKey();
  keys_->cert = newCert(keys_->key.get(), common_name);
  X509* cert = keys_->cert.get();
  // Issuer equals subject, and with the CA's own key as signer below this makes the certificate
  // self-signed.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0, "CA signature");
  cert_pem_ = certPem(cert);
}

TestCa::~TestCa() = default;

TestCa::Leaf TestCa::Issue(const std::vector<std::string>& names) const {
  check(!names.empty(), "a leaf needs a name");
  KeyPtr key = newKey();
  CertPtr cert = newCert(key.get(), names.front());
  // A leaf's issuer name has to match the CA's subject for clients to chain it to the CA as root.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));

  std::string alt;
  for (const auto& n : names) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(n, ec);
    // IP literals parse as addresses and everything else is taken as a DNS name: {"localhost",
    // "::1"} gives "DNS:localhost,IP:::1".
    alt += (alt.empty() ? "" : ",") + std::string(ec ? "DNS:" : "IP:") + n;
  }
  addExtension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), keys_->cert.get(), NID_subject_alt_name, alt);
  // Copies the CA's subject key identifier, which the CA constructor added with "hash".
  addExtension(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, not the leaf's own key.
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "leaf signature");
  return Leaf{certPem(cert.get()), keyPem(key.get())};
}

std::shared_ptr<asio::ssl::context> TestCa::ServerContext(
    const std::vector<std::string>& names) const {
  // Each call issues a fresh leaf with a new key, so two contexts for the same names present
  // different keys.
  const Leaf leaf = Issue(names);
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->use_certificate_chain(asio::buffer(leaf.cert_pem), ec);
  check(!ec, "server certificate");
  ctx->use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem, ec);
  check(!ec, "server key");
  return ctx;
}

const TestCa& SharedCa() {
  // Built on the first call; C++ initialises a function-local static once even under concurrent
  // first calls, and later calls get the same CA.
  static const TestCa ca;
  return ca;
}

}  // namespace murlow::testing
