/*
 * Decodes PEM text into DER blocks and parses those into certificates and keys that own their
 * OpenSSL objects. Both typed readers go through pem_blocks, so they see only the blocks ahead of
 * the first one that fails to parse.
 */
#include "acme/pem.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace corvanta::acme {

std::vector<PemBlock> pem_blocks(std::string_view text, std::size_t at_most) {
  std::vector<PemBlock> out;
  if (text.empty()) return out;
  // The BIO reads `text` in place without a copy, so the view must stay valid for the whole loop.
  Owned<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return out;
  while (out.size() < at_most) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

Owned<X509> first_certificate(std::string_view pem) {
  auto blocks = pem_blocks(pem, 1);
  // Only the first block counts: a key placed ahead of the certificate gives null.
  if (blocks.empty() || blocks[0].name != PEM_STRING_X509) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(blocks[0].der.data());
  Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(blocks[0].der.size())));
  return cert;
}

Owned<EVP_PKEY> pkcs8_private_key(std::string_view pem) {
  for (const auto& block : pem_blocks(pem, 16)) {
    // Other labels, such as "RSA PRIVATE KEY", are passed over.
    if (block.name != PEM_STRING_PKCS8INF) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    Owned<PKCS8_PRIV_KEY_INFO> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block.der.size())));
    if (!info) return nullptr;
    return Owned<EVP_PKEY>(EVP_PKCS82PKEY(info.get()));
  }
  return nullptr;
}

std::string openssl_error(std::string_view fallback) {
  unsigned long code = 0;
  // The queue yields its oldest entry first, so the last non-zero code is the newest.
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return std::string(fallback);
  char buf[256] = {};
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

}  // namespace corvanta::acme
