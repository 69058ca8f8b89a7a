// The failures of rendering with a registry colour scheme, with their texts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "ql_raster/encode/encode_error.hpp"

namespace ql_raster::registry_lut {

struct RegistryError {
  enum class Kind { JsonSyntax, Config, GridLength, ColourCount, Encoding };
  Kind kind = Kind::Config;
  std::string text;              // the JSON reader's description (JsonSyntax), the message (Config)
  std::uint64_t a = 0, b = 0;    // values, then width × height (GridLength); colours (ColourCount)
  encode::EncodeError encode{};  // Encoding

  static RegistryError json_syntax(std::string description) { return {Kind::JsonSyntax, std::move(description)}; }
  // The unusable-entry variant from a fixed message.
  static RegistryError config(std::string message) { return {Kind::Config, std::move(message)}; }
  static RegistryError grid_length(std::uint64_t values, std::uint64_t cells) {
    return {Kind::GridLength, {}, values, cells};
  }
  static RegistryError colour_count(std::uint64_t colours) { return {Kind::ColourCount, {}, colours}; }
  static RegistryError encoding(encode::EncodeError e) { return {Kind::Encoding, {}, 0, 0, std::move(e)}; }

  std::string message() const {
    switch (kind) {
      case Kind::JsonSyntax: return "registry config is not valid JSON: " + text;
      case Kind::Config: return "registry config unusable: " + text;
      case Kind::GridLength:
        return "grid buffer length " + std::to_string(a) + " != width*height " + std::to_string(b);
      case Kind::ColourCount: return "colormap needs between 1 and 256 colors, got " + std::to_string(a);
      case Kind::Encoding: return encode.message();
    }
    return text;
  }
};

}  // namespace ql_raster::registry_lut
