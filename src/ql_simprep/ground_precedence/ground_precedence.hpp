// The fixed precedence of ground materials: every layer name has a rank, and layers are stacked
// from the lowest rank (weakest, lowest) to the highest (strongest, on top).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ql_simprep::ground_precedence {

// "water" 0, "concrete" 2, "vegetation" 3, "soil" 4, "asphalt" 5, every other name 1. Names
// match byte for byte: no case folding, no trimming.
std::uint32_t material_rank(std::string_view name) noexcept;

// The order in which layers are processed: lower rank first; at equal rank (unlisted names)
// the byte strings decide, a prefix before its extensions. Use with a stable sort.
bool precedes(std::string_view a, std::string_view b) noexcept;

// Position i holds the material of rank i; rank 1 (every unlisted name) has none.
inline constexpr std::array<std::optional<std::string_view>, 6> kDefaultPrecedence = {
    std::string_view("water"), std::nullopt, std::string_view("concrete"), std::string_view("vegetation"),
    std::string_view("soil"), std::string_view("asphalt")};

}  // namespace ql_simprep::ground_precedence
