/*
 * Computes the SHA-1 digest of a byte string through OpenSSL's EVP interface and spells it in
 * lower-case hexadecimal; a failure at any step raises RuntimeError.
 */
#include "common/hash.hpp"

#include <openssl/evp.h>

#include <memory>

#include "common/errors.hpp"

namespace common {

std::string sha1_hex(std::string_view data) {
    // The deleter frees the context on every exit, the throw included.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
        throw RuntimeError("SHA-1 digest failed");
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    // Each byte gives two digits, high nibble first: 0x3f gives "3f".
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

}  // namespace common
