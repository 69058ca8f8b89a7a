#include "ql_geo/tiling/site_assign/layers/slim/slim.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/parallel/parallel.hpp"

namespace ql_geo::tiling::site_assign::layers::slim {
namespace {

using arena::mesh_text::MeshText;
using ql_base::json::Value;

// Words a failed read from the whole document: not an object, or the reader's own text.
std::string word_failure(std::string_view document, std::string_view label, const ql_base::json::Error& first) {
  auto whole = ql_base::json::parse(document);
  if (whole && !whole->is_object()) return std::string(label) + " must be a JSON object";
  return std::string(label) + ": " + (whole ? first.message() : whole.error().message());
}

struct RawMember {
  std::string id;
  std::string_view raw;
};

bool blank(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The first byte at or after `i` that is one of `Marks`, or the text's size (or `i` when past
// it). Sixteen bytes are compared at a time where SSE2 is there, then eight: a byte equal to a
// mark is a zero byte of the word xor that mark, and the lowest flagged byte of the zero-byte
// test is always a true zero (its false flags sit above a true one), so the lowest flag over all
// marks is the first mark.
template <char... Marks>
std::size_t next_mark(std::string_view text, std::size_t i) noexcept {
  static_assert(std::endian::native == std::endian::little, "the first byte of a word is its lowest");
#if defined(__SSE2__)
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i hits = (_mm_cmpeq_epi8(w, _mm_set1_epi8(Marks)) | ...);
    if (const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(hits)))
      return i + static_cast<std::size_t>(__builtin_ctz(bits));
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  const auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const std::uint64_t flags = (zero_bytes(w ^ (kOnes * static_cast<unsigned char>(Marks))) | ...);
    if (flags) return i + static_cast<std::size_t>(__builtin_ctzll(flags)) / 8;
  }
  while (i < text.size() && ((text[i] != Marks) && ...)) ++i;
  return i;
}

// The position just past the closing quote of the string opening at `at`, or npos.
std::size_t string_end(std::string_view text, std::size_t at) noexcept {
  for (std::size_t i = next_mark<'"', '\\'>(text, at + 1); i < text.size(); i = next_mark<'"', '\\'>(text, i + 2)) {
    if (text[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// The members of a document that is one object, found by its quotes and brackets alone: the one
// serial pass, so it checks only the object's own punctuation and keys. The values are checked
// when each is read on the pool; a value nested deeper than the reader allows inside an object
// ends the split. None when the document does not have this shape: the caller then takes the
// fully checked path, which also words every failure.
std::optional<std::vector<RawMember>> split_members(std::string_view doc) {
  constexpr std::size_t npos = std::string_view::npos;
  constexpr int kMostInside = ql_base::json::kMaxDepth - 1;  // the document object is one level
  std::size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < doc.size() && blank(doc[i])) ++i;
  };
  skip_blanks();
  if (i >= doc.size() || doc[i] != '{') return std::nullopt;
  ++i;
  skip_blanks();
  std::vector<RawMember> out;
  if (i < doc.size() && doc[i] == '}') {
    ++i;
  } else {
    for (;;) {
      if (i >= doc.size() || doc[i] != '"') return std::nullopt;
      const std::size_t key_end = string_end(doc, i);
      if (key_end == npos) return std::nullopt;
      ql_base::json::PullReader key_reader(doc.substr(i, key_end - i));
      auto key = key_reader.read_string();
      if (!key) return std::nullopt;
      std::string id(*key);
      i = key_end;
      skip_blanks();
      if (i >= doc.size() || doc[i] != ':') return std::nullopt;
      ++i;
      skip_blanks();
      if (i >= doc.size()) return std::nullopt;
      const std::size_t start = i;
      if (doc[i] == '{' || doc[i] == '[') {
        int depth = 0;
        do {
          i = next_mark<'"', '[', ']', '{', '}'>(doc, i);
          if (i >= doc.size()) break;
          const char c = doc[i];
          if (c == '"') {
            i = string_end(doc, i);
            if (i == npos) return std::nullopt;
            continue;
          }
          if (c == '{' || c == '[') {
            if (++depth > kMostInside) return std::nullopt;
          } else if (c == '}' || c == ']') {
            --depth;
          }
          ++i;
        } while (depth > 0 && i < doc.size());
        if (depth > 0) return std::nullopt;
      } else if (doc[i] == '"') {
        i = string_end(doc, i);
        if (i == npos) return std::nullopt;
      } else {
        while (i < doc.size() && doc[i] != ',' && doc[i] != '}' && !blank(doc[i])) ++i;
      }
      out.push_back({std::move(id), doc.substr(start, i - start)});
      skip_blanks();
      if (i >= doc.size()) return std::nullopt;
      if (doc[i] == '}') {
        ++i;
        break;
      }
      if (doc[i] != ',') return std::nullopt;
      ++i;
      skip_blanks();
    }
  }
  skip_blanks();
  if (i != doc.size()) return std::nullopt;
  return out;
}

// The fully checked pass: the whole document with the full grammar, each member's bytes kept.
std::expected<std::vector<RawMember>, ql_base::json::Error> members_of(std::string_view document) {
  std::vector<RawMember> out;
  ql_base::json::PullReader r(document);
  if (auto e = r.begin_object(); !e) return std::unexpected(std::move(e.error()));
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::string id(**key);
    auto raw = r.raw_value();
    if (!raw) return std::unexpected(std::move(raw.error()));
    out.push_back({std::move(id), *raw});
  }
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return out;
}

// A member whose geometry the packed group carries, read as the reader would read it but
// without its "coordinates" (the mesh text leaves them out and the kept document drops them):
// they are most of a mesh's numbers. Repeated keys keep the first place and the last value, as
// the reader does; past a few members a hash index keeps that linear.
std::expected<Value, ql_base::json::Error> mesh_without_coordinates(std::string_view raw) {
  ql_base::json::PullReader r(raw);
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != ql_base::json::Next::Object) return ql_base::json::parse(raw);
  if (auto e = r.begin_object(); !e) return std::unexpected(std::move(e.error()));
  constexpr std::size_t kLinear = 16;
  ql_base::json::Object members;
  std::unordered_map<std::string, std::size_t> index;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (**key == "coordinates") {
      if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
      continue;
    }
    std::string name(**key);
    auto text = r.raw_value();
    if (!text) return std::unexpected(std::move(text.error()));
    auto value = ql_base::json::parse(*text);
    if (!value) return std::unexpected(std::move(value.error()));
    std::size_t at = members.size();
    if (members.size() <= kLinear) {
      for (std::size_t k = 0; k < members.size(); ++k)
        if (members[k].key == name) at = k;
    } else if (auto it = index.find(name); it != index.end()) {
      at = it->second;
    }
    if (at < members.size()) {
      members[at].value = std::move(*value);
      continue;
    }
    members.push_back({std::move(name), std::move(*value)});
    if (members.size() == kLinear + 1)
      for (std::size_t k = 0; k < members.size(); ++k) index.emplace(members[k].key, k);
    else if (members.size() > kLinear + 1)
      index.emplace(members.back().key, members.size() - 1);
  }
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return Value(std::move(members));
}

// What the parallel step makes of one member: its kept value and, for a packed id, its text.
struct ReadMember {
  std::optional<ql_base::json::Error> failure;
  Value value;
  std::optional<std::expected<MeshText, std::string>> text;
};

}  // namespace

std::expected<PreparedMeshGroup, std::string> read_mesh_group(const SiteAssignment& assignment, bool context,
                                                              std::string_view document, std::string_view label) {
  const PackedGroup& group = context ? assignment.context_geometry : assignment.buildings;
  const std::string_view group_key = context ? "context-geometry" : "geometries";

  // Packed positions per id (ids may repeat), as ranges of one sorted position list.
  std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> positions_of;
  std::vector<std::size_t> positions(group.size());
  {
    std::unordered_map<std::string_view, std::size_t> count;
    count.reserve(group.size());
    for (const std::string& id : group.ids) ++count[id];
    std::size_t at = 0;
    positions_of.reserve(count.size());
    for (const std::string& id : group.ids) {
      auto [it, fresh] = positions_of.try_emplace(id, at, at);
      if (fresh) at += count[id];
      positions[it->second.second++] = static_cast<std::size_t>(&id - group.ids.data());
    }
  }

  // Every member parsed and, when packed, made into its mesh text, independently on the pool; the
  // failure of the first failing member, if any.
  const auto read_all = [&](const std::vector<RawMember>& members)
      -> std::expected<std::vector<ReadMember>, ql_base::json::Error> {
    std::vector<ReadMember> read(members.size());
    ql_base::parallel::for_each_index(members.size(), [&](std::size_t i) {
      const RawMember& m = members[i];
      ReadMember& out = read[i];
      const auto it = positions_of.find(m.id);
      bool has_range = false;
      if (it != positions_of.end())
        for (std::size_t k = it->second.first; k < it->second.second && !has_range; ++k)
          has_range = group.offsets[positions[k]] != group.offsets[positions[k] + 1];
      auto value = has_range ? mesh_without_coordinates(m.raw) : ql_base::json::parse(m.raw);
      if (!value) {
        out.failure = std::move(value.error());
        return;
      }
      if (it != positions_of.end()) out.text = arena::mesh_text::mesh_text(*value);
      if (has_range && value->is_object())
        std::erase_if(value->as_object(), [](const ql_base::json::Member& e) { return e.key == "indices"; });
      out.value = std::move(*value);
    });
    for (ReadMember& r : read)
      if (r.failure) return std::unexpected(std::move(*r.failure));
    return read;
  };

  std::vector<RawMember> members;
  std::optional<std::vector<ReadMember>> read;
  if (auto split = split_members(document)) {
    members = std::move(*split);
    if (auto all = read_all(members)) read = std::move(*all);
  }
  if (!read) {
    // The checked path: the whole document with the full grammar first, so that a fault is
    // worded as the reader words it.
    auto checked = members_of(document);
    if (!checked) return std::unexpected(word_failure(document, label, checked.error()));
    members = std::move(*checked);
    auto all = read_all(members);
    if (!all) return std::unexpected(word_failure(document, label, all.error()));
    read = std::move(*all);
  }

  // Gathered in document order: a later member of the same id replaces the earlier one.
  std::vector<std::optional<std::expected<MeshText, std::string>>> slots(group.size());
  PreparedMeshGroup out;
  out.slim_document.reserve(read->size());
  for (std::size_t i = 0; i < read->size(); ++i) {
    ReadMember& r = (*read)[i];
    RawMember& m = members[i];
    if (r.text) {
      const auto [from, to] = positions_of.find(m.id)->second;
      for (std::size_t k = from; k < to; ++k) {
        if (k + 1 == to)
          slots[positions[k]] = std::move(*r.text);
        else
          slots[positions[k]] = *r.text;
      }
    }
    out.slim_document.insert_or_assign(std::move(m.id), std::move(r.value));
  }

  arena::mesh_text::MeshGroup texts;
  texts.meshes.reserve(group.size());
  for (std::size_t p = 0; p < group.size(); ++p) {
    if (!slots[p]) {
      out.meshes = std::unexpected(std::string(group_key) + ": the packed site names " +
                                   ql_base::debug_quote::quoted(group.ids[p]) + " but the group does not hold it");
      return out;
    }
    if (!*slots[p]) {
      out.meshes = std::unexpected(std::move(slots[p]->error()));
      return out;
    }
    texts.meshes.push_back(std::move(**slots[p]));
  }
  out.meshes = std::move(texts);
  return out;
}

}  // namespace ql_geo::tiling::site_assign::layers::slim
