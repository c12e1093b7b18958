// Run-time certificates of the local speech service: a throwaway CA, leaves
// issued by it, and a second CA that nobody trusts.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tests/speech/speech_server.h"

namespace speechtest {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Throws instead of returning a status, so callers need no error paths; the unique_ptr handles
// made so far are released as the exception unwinds.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EC key generation");
  return k;
}

// Builds an extension from its text form. The context names both issuer and subject because some
// values are computed: "hash" digests the subject's public key, and "keyid:always" copies the
// issuer's subject key identifier.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext still belongs to this function and is freed below; -1
  // appends it after the extensions already there.
  check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

// Validity of a certificate, in seconds from now.
struct Validity {
  // Starting an hour back keeps a new certificate acceptable to a clock that runs up to an hour
  // behind this one.
  long notBefore = -3600;
  long notAfter = 7L * 24 * 3600;
};

// A certificate for `cn` with public key `key`, signed by issuerKey; a
// self-signed CA when issuer is null and `san` is null, a self-signed leaf
// when issuer is null and `san` is given.
Cert makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const char* san,
              Validity valid = {}) {
  Cert c(X509_new());
  check(c != nullptr, "X509_new");
  // X.509 stores the version less one, so 2 means v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit (0xFF becomes 0x7F), so the serial fits 16 bytes as a positive DER integer;
  // with the bit set, the encoding would need a leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), valid.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), valid.notAfter);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("speech test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate is its own signer. Its subject name must be complete by now, because
  // the next call copies it as the issuer name.
  X509* signer = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  // Needs the public key set above. On a CA this identifier is also what its leaves copy into
  // their authority key identifier, so a CA without it could not issue them here.
  addExt(c.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr && san == nullptr) {
    addExt(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    if (issuer != nullptr) addExt(c.get(), signer, NID_authority_key_identifier, "keyid:always");
    addExt(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(c.get(), signer, NID_ext_key_usage, "serverAuth");
    addExt(c.get(), signer, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's length, hence the test for a positive value.
  check(X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return c;
}

void writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open certificate file");
  PEM_write_X509(f, cert);
  std::fclose(f);
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open key file");
  // With no cipher and no passphrase the key is written as plain PEM, so loading it needs no
  // prompt.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// Owns the certificate directory: destroying the object deletes it with its contents. The path is
// empty until mkdtemp has succeeded, so an unfinished object removes nothing, and the error_code
// overload ignores a failed removal instead of throwing from a destructor.
struct Made {
  TestCerts certs;
  ~Made() {
    std::error_code ec;
    if (!certs.dir.empty()) std::filesystem::remove_all(certs.dir, ec);
  }
};

// The CAs come before the leaves because their keys sign them. Those keys exist only in memory
// during this call, so no further leaf can be issued once it returns.
Made* make() {
  auto* m = new Made;
  std::string tmpl = (std::filesystem::temp_directory_path() / "speechcerts-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl names the real directory only after this call.
  check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  TestCerts& t = m->certs;
  t.dir = tmpl;
  t.otherHostName = "speech.other-host.test";

  Key caKey = newKey();
  Cert ca = makeCert("speech test CA", caKey.get(), nullptr, nullptr, nullptr);
  Key strangerKey = newKey();
  Cert stranger = makeCert("speech untrusted CA", strangerKey.get(), nullptr, nullptr, nullptr);

  auto leaf = [&](const std::string& stem, const std::string& cn, const char* san, X509* issuer, EVP_PKEY* issuerKey,
                  TestCerts::Pair& out, Validity valid = {}) {
    Key k = newKey();
    Cert c = makeCert(cn, k.get(), issuer, issuerKey, san, valid);
    out.certFile = t.dir + "/" + stem + ".crt";
    out.keyFile = t.dir + "/" + stem + ".key";
    writeCert(out.certFile, c.get());
    writeKey(out.keyFile, k.get());
  };
  leaf("localhost", "localhost", "DNS:localhost,IP:127.0.0.1", ca.get(), caKey.get(), t.localhost);
  leaf("other", t.otherHostName, "DNS:speech.other-host.test", ca.get(), caKey.get(), t.otherHost);
  // Names and validity match the localhost leaf, so the issuer, which is not in caFile, is the one
  // thing left to reject.
  leaf("untrusted", "localhost", "DNS:localhost,IP:127.0.0.1", stranger.get(), strangerKey.get(), t.untrusted);
  constexpr long kDay = 24L * 3600;
  // The window runs from 48 to 24 hours ago, a full day clear of the present, so small clock
  // differences cannot make it valid.
  leaf("expired", "localhost", "DNS:localhost,IP:127.0.0.1", ca.get(), caKey.get(), t.expired, {-2 * kDay, -kDay});
  leaf("not-yet-valid", "localhost", "DNS:localhost,IP:127.0.0.1", ca.get(), caKey.get(), t.notYetValid,
       {kDay, 2 * kDay});
  // A null issuer with a SAN takes the leaf branch of makeCert(): CA:FALSE, signed with its own
  // key.
  leaf("self-signed", "localhost", "DNS:localhost,IP:127.0.0.1", nullptr, nullptr, t.selfSigned);
  t.caFile = t.dir + "/ca.crt";
  writeCert(t.caFile, ca.get());
  return m;
}

}  // namespace

const TestCerts::Pair& TestCerts::pair(CertKind kind) const {
  switch (kind) {
    case CertKind::OtherHost: return otherHost;
    case CertKind::Untrusted: return untrusted;
    case CertKind::Expired: return expired;
    case CertKind::NotYetValid: return notYetValid;
    case CertKind::SelfSigned: return selfSigned;
    case CertKind::Localhost: break;
  }
  return localhost;
}

// The first call creates the files and later calls share them; initialisation of the static runs
// once even when threads race for it. The reference holds until the static is destroyed at exit.
const TestCerts& testCerts() {
  // Removed at exit by the static's destructor.
  static const std::unique_ptr<Made> made(make());
  return made->certs;
}

// OpenSSL reads this variable when a context loads its default verify paths, so the call has to
// come before that.
void trustTestCA() { setEnv("SSL_CERT_FILE", testCerts().caFile); }

void setEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

}  // namespace speechtest
