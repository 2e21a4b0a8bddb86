/*
 * Creates a self-signed certificate for localhost with OpenSSL and hands it out as PEM text for a
 * server context and as a file for clients to trust. The scoped classes change environment
 * variables for their lifetime and put the earlier state back, so nested ones on the same variable
 * must end in reverse order.
 */
#include "fakes/tls.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <boost/asio/ssl/context.hpp>
#include <random>
#include <stdexcept>

namespace vantorel::test {

namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied out before the caller frees
  // it.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject because it signs itself. The key identifier "hash"
  // is computed from its public key, which must therefore be set before.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("test certificate: extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCertificate make_test_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("test certificate: key");
  X509* cert = X509_new();
  // The version counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  std::random_device rd;
  // The mask keeps 31 bits, so the serial number is never negative.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(rd() & 0x7fffffff));
  // Valid from an hour ago until a day from now, in seconds, so a slightly slow clock still
  // accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  add_ext(cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_ext(cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  add_ext(cert, NID_subject_key_identifier, "hash");
  // The signature covers everything set above, so no field may change after it.
  if (!X509_sign(cert, key, EVP_sha256())) throw std::runtime_error("test certificate: sign");

  TestCertificate out;
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  out.cert_pem = bio_text(cb);
  BIO_free(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(kb);
  BIO_free(kb);
  X509_free(cert);
  EVP_PKEY_free(key);

  // Copies of the certificate share this directory, which holds the file they name.
  out.dir = std::make_shared<const test_files::TempDir>();
  out.cert_file = (*out.dir / "cert.pem").string();
  test_files::write_file(out.cert_file, out.cert_pem);
  return out;
}

const TestCertificate& shared_test_certificate() {
  // Made on the first call and then shared by the whole process; the language makes this
  // initialisation thread-safe.
  static const TestCertificate cert = make_test_certificate();
  return cert;
}

std::shared_ptr<boost::asio::ssl::context> make_server_context(const TestCertificate& cert) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain(boost::asio::buffer(cert.cert_pem));
  ctx->use_private_key(boost::asio::buffer(cert.key_pem), ssl::context::pem);
  return ctx;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // Copied before setenv, which may invalidate the pointer. An unset variable leaves previous_
  // empty, so the destructor removes it again instead of setting it to an empty text.
  if (const char* v = std::getenv(name_.c_str())) previous_ = v;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (previous_)
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedCertFile::ScopedCertFile(const TestCertificate& cert) {
  // OpenSSL consults this variable when a context loads its default trust paths, so this object
  // has to exist before the client does that.
  if (const char* v = std::getenv("SSL_CERT_FILE")) previous_ = v;
  ::setenv("SSL_CERT_FILE", cert.cert_file.c_str(), 1);
}

ScopedCertFile::~ScopedCertFile() {
  if (previous_)
    ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace vantorel::test
