/*
 * Ranks a material name and orders two names by rank, then by bytes. For example, "water" (0)
 * precedes "mud" (1), which precedes "sand" (1) on bytes.
 */
#include "ql_simprep/ground_precedence/ground_precedence.hpp"

namespace ql_simprep::ground_precedence {

std::uint32_t material_rank(std::string_view name) noexcept {
  if (name == "water") return 0;
  if (name == "concrete") return 2;
  if (name == "vegetation") return 3;
  if (name == "soil") return 4;
  if (name == "asphalt") return 5;
  return 1;
}

bool precedes(std::string_view a, std::string_view b) noexcept {
  const std::uint32_t ra = material_rank(a), rb = material_rank(b);
  if (ra != rb) return ra < rb;
  return a < b;  // char_traits<char>::compare orders bytes as unsigned
}

}  // namespace ql_simprep::ground_precedence
