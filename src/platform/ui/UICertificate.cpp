/*
 * Loads the UI host's key and self-signed certificate from a folder, or makes and stores new ones.
 * Ensure tries the two PEM files first and builds a new P-256 pair when either is missing or the
 * certificate does not parse. Both ways end with a parsed certificate, from which the fingerprint
 * is computed. A failure to store the files is only logged, and the new pair is still returned.
 */
#include "platform/ui/UICertificate.h"

#include <arpa/inet.h>
#include <random>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "platform/engine/Log.h"
#include "platform/store/Files.h"

namespace parlivo::platform::ui {
namespace {

bool IsIpAddress(const std::string& address) {
    unsigned char buffer[sizeof(struct in6_addr)];
    return ::inet_pton(AF_INET, address.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

std::string MemoryText(BIO* bio) {
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio, &mem);
    // Copied by length, as the BIO's data has no terminating zero, and before the caller frees the
    // BIO that owns it.
    return std::string(mem->data, mem->length);
}

} // namespace

Result<UICertificate> UICertificate::Ensure(const std::filesystem::path& dir, const std::string& address) {
    UICertificate result;
    auto certFile = dir / "ui-cert.pem";
    auto keyFile = dir / "ui-key.pem";
    X509* cert = nullptr;
    if (std::filesystem::exists(certFile) && std::filesystem::exists(keyFile)) {
        result.certPem = store::ReadFile(certFile).value_or("");
        result.keyPem = store::ReadFile(keyFile).value_or("");
        // The BIO reads certPem in place, so the string must stay unchanged until BIO_free.
        BIO* bio = BIO_new_mem_buf(result.certPem.data(), static_cast<int>(result.certPem.size()));
        cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!cert) {
            Log::Warning("UI certificate in the profile is unreadable; making a new one (old file kept as .bad)");
            std::error_code ec;
            std::filesystem::rename(certFile, certFile.string() + ".bad", ec);
        }
    }
    if (!cert) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        if (!key) {
            return Error{ErrorKind::Unavailable, "cannot generate a key for the UI certificate"};
        }
        cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() & 0x7fffffff));
        // Starting an hour in the past lets a device whose clock runs a little behind accept the
        // certificate.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 825);
        // The field counts from zero: 2 means X.509 v3, which extensions need.
        X509_set_version(cert, 2);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Parlivo"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        std::string san = "DNS:localhost";
        if (IsIpAddress(address)) san += ",IP:" + address;
        else if (!address.empty()) san += ",DNS:" + address;
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str())) {
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // Signing comes last because the signature covers all the fields and extensions set above.
        X509_sign(cert, key, EVP_sha256());
        BIO* cb = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(cb, cert);
        result.certPem = MemoryText(cb);
        BIO_free(cb);
        BIO* kb = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
        result.keyPem = MemoryText(kb);
        BIO_free(kb);
        EVP_PKEY_free(key);
        std::error_code fec;
        std::filesystem::create_directories(dir, fec);
        try {
            store::WriteFileAtomic(keyFile, result.keyPem);
            ::chmod(keyFile.c_str(), 0600);
            store::WriteFileAtomic(certFile, result.certPem);
        } catch (const std::exception& e) {
            Log::Warning(std::string("UI certificate not kept in the profile: ") + e.what());
        }
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    X509_free(cert);
    static const char* hex = "0123456789ABCDEF";
    // Two hex digits for each byte, high half first: bytes 0xAB 0x0C become "AB:0C".
    for (unsigned i = 0; i < len; ++i) {
        if (i) result.fingerprint.push_back(':');
        result.fingerprint.push_back(hex[md[i] >> 4]);
        result.fingerprint.push_back(hex[md[i] & 15]);
    }
    return result;
}

} // namespace parlivo::platform::ui
