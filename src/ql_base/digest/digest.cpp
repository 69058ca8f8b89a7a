#include "ql_base/digest/digest.hpp"

#include <openssl/evp.h>

#include <new>

namespace ql_base::digest {
namespace {

// A digest over in-memory bytes cannot fail except for lack of memory; we treat every failure
// of the library as that.
template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, const void* data, std::size_t size) {
  // One context per thread, reset for every digest: identities are often a few hundred bytes,
  // where allocating and freeing a context costs as much as the hashing.
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context local;
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (!local.ctx || EVP_DigestInit_ex(local.ctx, md, nullptr) != 1 || EVP_DigestUpdate(local.ctx, data, size) != 1 ||
      EVP_DigestFinal_ex(local.ctx, out.data(), &len) != 1 || len != N)
    throw std::bad_alloc();
  return out;
}

// OpenSSL 3 looks an algorithm up by name on every init that is given EVP_sha256(); fetched once,
// a short digest (an identity of a few hundred bytes) no longer pays for the lookup each time.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  return one_shot<32>(sha256_md(), bytes.data(), bytes.size());
}
Sha256 sha256(std::string_view bytes) { return one_shot<32>(sha256_md(), bytes.data(), bytes.size()); }
Sha1 sha1(std::span<const std::uint8_t> bytes) { return one_shot<20>(EVP_sha1(), bytes.data(), bytes.size()); }
Sha1 sha1(std::string_view bytes) { return one_shot<20>(EVP_sha1(), bytes.data(), bytes.size()); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::bad_alloc();
  }
}

Sha256Stream::Sha256Stream(const Sha256Stream& other) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(ctx_), static_cast<const EVP_MD_CTX*>(other.ctx_)) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::bad_alloc();
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1)
    throw std::bad_alloc();
}

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Sha256 Sha256Stream::finish() {
  Sha256 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != 32)
    throw std::bad_alloc();
  return out;
}

Sha1Stream::Sha1Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha1(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::bad_alloc();
  }
}

Sha1Stream::Sha1Stream(const Sha1Stream& other) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(ctx_), static_cast<const EVP_MD_CTX*>(other.ctx_)) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::bad_alloc();
  }
}

Sha1Stream::~Sha1Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha1Stream::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

Sha1 Sha1Stream::finish() {
  Sha1 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != 20) throw std::bad_alloc();
  return out;
}

void push_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out[at++] = kHex[b >> 4];
    out[at++] = kHex[b & 15];
  }
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  push_hex(s, bytes);
  return s;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace ql_base::digest
