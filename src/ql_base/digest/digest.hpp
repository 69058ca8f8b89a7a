// SHA-256 and SHA-1 of byte strings, through OpenSSL's libcrypto (hardware SHA where the CPU
// has it). The only place in the system that includes OpenSSL headers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ql_base::digest {

using Sha256 = std::array<std::uint8_t, 32>;
using Sha1 = std::array<std::uint8_t, 20>;

Sha256 sha256(std::span<const std::uint8_t> bytes);
Sha256 sha256(std::string_view bytes);
Sha1 sha1(std::span<const std::uint8_t> bytes);
Sha1 sha1(std::string_view bytes);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  // A copy carries the state reached so far, so a common prefix is hashed once.
  Sha256Stream(const Sha256Stream& other);
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes);
  // Ends the stream; the object must not be updated afterwards.
  Sha256 finish();

 private:
  void* ctx_;
};

// Incremental SHA-1. A copy carries the state reached so far, so a common prefix is hashed once
// and each copy finishes with its own suffix.
class Sha1Stream {
 public:
  Sha1Stream();
  Sha1Stream(const Sha1Stream& other);
  Sha1Stream& operator=(const Sha1Stream&) = delete;
  ~Sha1Stream();

  void update(std::string_view bytes);
  // Ends the stream; the object must not be updated afterwards.
  Sha1 finish();

 private:
  void* ctx_;
};

// Lowercase hexadecimal, most significant nibble of each byte first.
std::string to_hex(std::span<const std::uint8_t> bytes);
void push_hex(std::string& out, std::span<const std::uint8_t> bytes);

// to_hex(sha256(bytes)).
std::string sha256_hex(std::string_view bytes);

}  // namespace ql_base::digest
