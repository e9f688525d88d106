/*
 * Hashes a text with OpenSSL's one-shot SHA256 and has hex_lower spell out the 32 digest bytes.
 */
#include "db/credential_hash.hpp"
#include "lib/hex.hpp"

#include <openssl/sha.h>

namespace corvanta {

std::string credential_hash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return hex_lower(digest, sizeof digest);
}

}  // namespace corvanta
