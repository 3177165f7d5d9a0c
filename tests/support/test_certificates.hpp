/*
 * Generates keys and X.509 certificates on construction and leaves them as PEM files in a scratch
 * directory, with their paths in public strings. The constructor makes an authority before the
 * certificates it signs, because makeCertificate takes the issuer's name and key identifier from
 * the finished issuer certificate. Keys and certificates stay in memory only until the constructor
 * ends; from then on the files are what tests work with. A step that fails its check throws
 * std::runtime_error, and the scratch directory is removed on that path too.
 */
#pragma once

// Test support for TLS: a throw-away public key infrastructure made with the OpenSSL API in a
// temporary directory (removed again by the destructor): a trusted certificate authority, a server
// certificate for 127.0.0.1 and localhost and a client certificate, both signed by it, and a second,
// untrusted authority with a client certificate of its own. Every file is PEM; keys are P-256.

#include "temporary_directory.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace ek::test {

// Must outlive every use of the paths it hands out, since the files go when it is destroyed.
class TestCertificates {
public:
    // Trusted authority: signs the server's and the client's certificates.
    std::string caCertFile;
    // Holds the server's certificate alone; a peer that verifies it takes the authority from
    // caCertFile.
    std::string serverCertFile;
    std::string serverKeyFile;
    std::string clientCertFile;
    std::string clientKeyFile;
    // Another authority, trusted by nobody, and a client certificate it signed.
    std::string otherCaCertFile;
    std::string untrustedClientCertFile;
    // Belongs to untrustedClientCertFile, which carries the same client extensions as the trusted
    // one, so the issuer is what sets the two apart.
    std::string untrustedClientKeyFile;
    // Holds both authorities, for tests that trust a second one.
    std::string bothCasFile;

    TestCertificates() {
        const Key caKey = makeKey();
        const Cert caCert = makeCertificate(caKey.get(), "ek test CA", nullptr, caKey.get(), Role::AUTHORITY);
        const Key otherKey = makeKey();
        // A null issuer together with the certificate's own key makes it self-signed.
        const Cert otherCert = makeCertificate(otherKey.get(), "ek other CA", nullptr, otherKey.get(), Role::AUTHORITY);

        const Key serverKey = makeKey();
        const Cert serverCert = makeCertificate(serverKey.get(), "localhost", caCert.get(), caKey.get(), Role::SERVER);
        const Key clientKey = makeKey();
        const Cert clientCert = makeCertificate(clientKey.get(), "ek client", caCert.get(), caKey.get(), Role::CLIENT);
        const Key strangerKey = makeKey();
        const Cert strangerCert =
            makeCertificate(strangerKey.get(), "ek stranger", otherCert.get(), otherKey.get(), Role::CLIENT);

        caCertFile = writeCertificates("ca.pem", {caCert.get()});
        otherCaCertFile = writeCertificates("other-ca.pem", {otherCert.get()});
        // PEM blocks simply follow one another in a file, so two authorities make one bundle.
        bothCasFile = writeCertificates("both-cas.pem", {caCert.get(), otherCert.get()});
        serverCertFile = writeCertificates("server.pem", {serverCert.get()});
        serverKeyFile = writeKey("server-key.pem", serverKey.get());
        clientCertFile = writeCertificates("client.pem", {clientCert.get()});
        clientKeyFile = writeKey("client-key.pem", clientKey.get());
        untrustedClientCertFile = writeCertificates("stranger.pem", {strangerCert.get()});
        untrustedClientKeyFile = writeKey("stranger-key.pem", strangerKey.get());
    }

    TestCertificates(const TestCertificates &) = delete;
    TestCertificates &operator=(const TestCertificates &) = delete;

    const std::string &directory() const noexcept { return directory_; }

private:
    // Selects the extensions a certificate gets in makeCertificate.
    enum class Role { AUTHORITY, SERVER, CLIENT };

    struct KeyFree {
        void operator()(EVP_PKEY *key) const noexcept { EVP_PKEY_free(key); }
    };
    struct CertFree {
        void operator()(X509 *cert) const noexcept { X509_free(cert); }
    };
    // unique_ptr skips its deleter for null, so a failed fopen never reaches fclose.
    struct FileClose {
        void operator()(std::FILE *file) const noexcept { std::fclose(file); }
    };
    using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
    using Cert = std::unique_ptr<X509, CertFree>;
    using File = std::unique_ptr<std::FILE, FileClose>;

    static void check(bool ok, const char *what) {
        if (!ok) {
            throw std::runtime_error(std::string("certificate generation failed: ") + what);
        }
    }

    static Key makeKey() {
        Key key(EVP_EC_gen("P-256"));
        check(key != nullptr, "EVP_EC_gen");
        return key;
    }

    static void addExtension(X509 *cert, X509V3_CTX *context, int nid, const char *value) {
        // Parses the value from OpenSSL's configuration syntax; the context supplies the
        // certificates that "hash" and "keyid" refer to.
        X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
        check(extension != nullptr, "X509V3_EXT_conf_nid");
        const int added = X509_add_ext(cert, extension, -1);
        // X509_add_ext stores a copy, so this one is freed whether or not adding worked, and
        // before the check, which may throw.
        X509_EXTENSION_free(extension);
        check(added == 1, "X509_add_ext");
    }

    // A self-signed certificate when issuer is null.
    Cert makeCertificate(EVP_PKEY *key, const char *commonName, X509 *issuer, EVP_PKEY *issuerKey, Role role) {
        Cert cert(X509_new());
        check(cert != nullptr, "X509_new");
        // The field counts from zero: 2 means X.509 version 3, which extensions require.
        check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
        // Serial numbers run from 1 in order of creation, so no two certificates of one authority
        // share one: the server gets 3 and the client 4.
        check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), nextSerial_++) == 1, "serial");
        // Valid from an hour ago, so that a small clock difference does not make it "not yet
        // valid", until 30 days from now.
        check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
        check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) != nullptr, "notAfter");
        check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");

        // Points into the certificate, which keeps ownership; adding the entry changes the subject
        // in place.
        X509_NAME *name = X509_get_subject_name(cert.get());
        check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName),
                                         -1, -1, 0) == 1,
              "subject");
        // The subject must be complete by now, because a self-signed certificate copies it as its
        // issuer.
        check(X509_set_issuer_name(cert.get(), (issuer != nullptr) ? X509_get_subject_name(issuer) : name) == 1,
              "issuer");

        X509V3_CTX context;
        // The extension values are complete in themselves, so no configuration database is needed.
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, (issuer != nullptr) ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
        // The order matters for a self-signed certificate: the authority key identifier is looked
        // up in the issuer, which is then this same certificate, so its subject key identifier has
        // to be there first. The hash is taken over the public key set above.
        addExtension(cert.get(), &context, NID_subject_key_identifier, "hash");
        addExtension(cert.get(), &context, NID_authority_key_identifier, "keyid:always");
        switch (role) {
        case Role::AUTHORITY:
            addExtension(cert.get(), &context, NID_basic_constraints, "critical,CA:TRUE");
            addExtension(cert.get(), &context, NID_key_usage, "critical,keyCertSign,cRLSign");
            break;
        case Role::SERVER:
            addExtension(cert.get(), &context, NID_basic_constraints, "critical,CA:FALSE");
            addExtension(cert.get(), &context, NID_key_usage, "critical,digitalSignature");
            addExtension(cert.get(), &context, NID_ext_key_usage, "serverAuth");
            // Clients check the address or name they connected to against this list, so tests can
            // use either one.
            addExtension(cert.get(), &context, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
            break;
        case Role::CLIENT:
            addExtension(cert.get(), &context, NID_basic_constraints, "critical,CA:FALSE");
            addExtension(cert.get(), &context, NID_key_usage, "critical,digitalSignature");
            addExtension(cert.get(), &context, NID_ext_key_usage, "clientAuth");
            break;
        }

        // Comes last, as the signature covers everything set above. X509_sign returns the
        // signature's length, hence the test for more than 0 instead of for 1.
        check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "X509_sign");
        return cert;
    }

    File open(const std::string &path) const {
        File file(std::fopen(path.c_str(), "w"));
        check(file != nullptr, "fopen");
        return file;
    }

    std::string writeCertificates(const char *fileName, std::initializer_list<X509 *> certs) const {
        const std::string path = directory_ + "/" + fileName;
        // Closed, and thereby flushed, when the function returns, so the file can be read as soon
        // as the caller has the path.
        const File file = open(path);
        for (X509 *cert : certs) {
            check(PEM_write_X509(file.get(), cert) == 1, "PEM_write_X509");
        }
        return path;
    }

    std::string writeKey(const char *fileName, EVP_PKEY *key) const {
        const std::string path = directory_ + "/" + fileName;
        const File file = open(path);
        // No cipher and no passphrase: the key is written unencrypted and loads without a prompt.
        check(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
              "PEM_write_PrivateKey");
        return path;
    }

    // Declared before directory_, whose initialiser reads it; members are initialised in
    // declaration order.
    TemporaryDirectory scratch_{"ek-certs"};
    std::string directory_{scratch_.path().string()};
    long nextSerial_ = 1;
};

} // namespace ek::test
