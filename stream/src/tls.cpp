/*
 * Turns the configured certificate and key paths into a ready server-side TLS context, and builds
 * the reply for a client that sent plain HTTP instead. The checks run from cheap to specific: both
 * settings present, both files usable, then OpenSSL's own parsing of the certificate, the key and
 * their match. The first failure ends the work with a null context and a one-line reason. OpenSSL
 * keeps its errors in a per-thread queue, so the code empties that queue around its calls to keep
 * reasons from mixing.
 */
#include "tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tavrel::stream {

namespace asio = boost::asio;

namespace {

// The newest OpenSSL error as text, and the queue emptied.
std::string strOpenSslError(const char* pszFallback) {
    // ERR_get_error takes the earliest queued entry; the rest are dropped so they cannot turn up
    // in a later message.
    const unsigned long uErr = ERR_get_error();
    ERR_clear_error();
    if (uErr == 0) return pszFallback;
    // Some codes have no reason text, and then the fallback stands in.
    const char* psz = ERR_reason_error_string(uErr);
    return psz != nullptr ? psz : pszFallback;
}

// A regular file this process can open; else why not.
bool bUsableFile(const std::string& strPath, struct stat& st, std::string& strWhy) {
    // stat follows symbolic links, so a link to a regular file passes and st describes its target.
    if (::stat(strPath.c_str(), &st) != 0) {
        strWhy = errno == ENOENT ? "not found" : std::strerror(errno);
        return false;
    }
    // Must come before the fopen below, which would block on a FIFO that has no writer.
    if (!S_ISREG(st.st_mode)) {
        strWhy = "not a regular file";
        return false;
    }
    if (FILE* p = std::fopen(strPath.c_str(), "r")) {
        std::fclose(p);
        return true;
    }
    strWhy = std::strerror(errno);
    return false;
}

// Reports a passphrase of length 0. With a null callback OpenSSL would use its default one, which
// prompts on the terminal.
int nNoPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

std::unique_ptr<asio::ssl::context> pTlsContext(const Settings& settings, std::string& strWhy,
                                                std::string& strWarning) {
    strWhy.clear();
    strWarning.clear();
    const auto pNone = [&](const char* pszSetting, const std::string& strPath,
                           const std::string& strReason) {
        strWhy = std::string(pszSetting) + "=\"" + strPath + "\": " + strReason;
        return nullptr;
    };
    if (settings.strTlsCert.empty()) {
        return pNone(kTlsKeyVariable, settings.strTlsKey,
                     "set without " + std::string(kTlsCertVariable));
    }
    if (settings.strTlsKey.empty()) {
        return pNone(kTlsCertVariable, settings.strTlsCert,
                     "set without " + std::string(kTlsKeyVariable));
    }
    struct stat st {};
    std::string strReason;
    if (!bUsableFile(settings.strTlsCert, st, strReason)) {
        return pNone(kTlsCertVariable, settings.strTlsCert, strReason);
    }
    // Overwrites st, so the mode test below looks at the key; with the two checks swapped it would
    // judge the certificate.
    if (!bUsableFile(settings.strTlsKey, st, strReason)) {
        return pNone(kTlsKeyVariable, settings.strTlsKey, strReason);
    }
    // Mode 0640 has the group read bit and warns; 0600 has neither bit and stays quiet.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        strWarning = std::string(kTlsKeyVariable) + "=\"" + settings.strTlsKey +
                     "\" may be read by others than its owner (keep it mode 0600)";
    }
    auto p = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* pCtx = p->native_handle();
    ERR_clear_error();
    if (SSL_CTX_set_min_proto_version(pCtx, TLS1_2_VERSION) != 1) {
        strWhy = "TLS 1.2 is not available: " + strOpenSslError("unknown error");
        return nullptr;
    }
    // A client may not renegotiate: it buys nothing here and costs the server a handshake.
    SSL_CTX_set_options(
        pCtx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_use_certificate_chain_file(pCtx, settings.strTlsCert.c_str()) != 1) {
        return pNone(kTlsCertVariable, settings.strTlsCert,
                     "not a PEM certificate (" + strOpenSslError("unreadable") + ")");
    }
    // Read apart from the certificate, so that a key that is not one is told from a key of
    // another certificate; one with a passphrase is refused rather than asked for on a terminal.
    EVP_PKEY* pKey = nullptr;
    if (FILE* pFile = std::fopen(settings.strTlsKey.c_str(), "r")) {
        pKey = PEM_read_PrivateKey(pFile, nullptr, nNoPassphrase, nullptr);
        std::fclose(pFile);
    }
    // Also reached when fopen failed, as pKey is then still null.
    if (pKey == nullptr) {
        return pNone(
            kTlsKeyVariable, settings.strTlsKey,
            "not a PEM private key without a passphrase (" + strOpenSslError("unreadable") + ")");
    }
    // The context takes its own reference to the key, so ours is freed whether or not the call
    // succeeded.
    const bool bKeyUsed = SSL_CTX_use_PrivateKey(pCtx, pKey) == 1;
    EVP_PKEY_free(pKey);
    if (!bKeyUsed || SSL_CTX_check_private_key(pCtx) != 1) {
        ERR_clear_error();
        return pNone(kTlsKeyVariable, settings.strTlsKey,
                     "not the key of the certificate " + settings.strTlsCert);
    }
    return p;
}

Response responsePlainHttpOnTls() {
    Response res(http::status::bad_request, 11);
    res.set(http::field::content_type, "text/plain");
    res.set(http::field::cache_control, "no-store");
    res.body() = "this port speaks HTTPS: ask for https:// instead\n";
    // Sent as Connection: close. prepare_payload then derives Content-Length from the body, so it
    // has to follow the body's assignment.
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

}  // namespace tavrel::stream
