#include "ql_base/xml/xml.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "ql_base/json/utf8.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_base::xml {

namespace {

pugi::xml_node wrap(pugi::xml_node_struct* p) noexcept { return pugi::xml_node(p); }

std::string_view after_prefix(std::string_view name) noexcept {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool xml_char(std::uint32_t c) noexcept {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Resolves the references of one NUL-terminated text in place. Every reference is at least as
// long as the UTF-8 it stands for, so the writer never passes the reader.
bool resolve_references(char* s) noexcept {
  char* w = s;
  const char* r = s;
  while (*r) {
    if (*r != '&') {
      *w++ = *r++;
      continue;
    }
    const char* name = r + 1;
    const char* semi = name;
    while (*semi && *semi != ';' && semi - name < 12) ++semi;
    if (*semi != ';') return false;
    const std::string_view ref(name, static_cast<std::size_t>(semi - name));
    if (ref == "lt") {
      *w++ = '<';
    } else if (ref == "gt") {
      *w++ = '>';
    } else if (ref == "amp") {
      *w++ = '&';
    } else if (ref == "apos") {
      *w++ = '\'';
    } else if (ref == "quot") {
      *w++ = '"';
    } else if (ref.size() >= 2 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      std::uint32_t cp = 0;
      for (char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (hex && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        cp = cp * (hex ? 16 : 10) + d;
        if (cp > 0x10FFFF) return false;
      }
      if (!xml_char(cp)) return false;
      std::string enc;
      enc.reserve(4);
      json::utf8::push(enc, cp);
      std::memcpy(w, enc.data(), enc.size());
      w += enc.size();
    } else {
      return false;
    }
    r = semi + 1;
  }
  *w = '\0';
  return true;
}

bool needs_resolving(const char* s) noexcept { return std::strchr(s, '&') != nullptr; }

std::string at_offset(std::string text, std::ptrdiff_t offset) {
  if (offset >= 0) {
    text += " at offset ";
    numtext::push_i64(text, offset);
  }
  return text;
}

// The first character that XML 1.0 does not allow in a document (controls other than tab, line
// feed and carriage return, U+FFFE and U+FFFF), as "character U+XXXX" with its offset. The text
// is valid UTF-8, so no surrogate can occur.
std::optional<std::string> forbidden_character(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    std::uint32_t cp;
    if (c < 0x20) {
      if (c == 0x9 || c == 0xA || c == 0xD) continue;
      cp = c;
    } else if (c == 0xEF && i + 2 < n && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF)) {
      cp = p[i + 2] == 0xBE ? 0xFFFE : 0xFFFF;
    } else {
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string m = "character U+";
    for (int shift = 12; shift >= 0; shift -= 4) m += kHex[(cp >> shift) & 0xF];
    return at_offset(std::move(m), static_cast<std::ptrdiff_t>(i));
  }
  return std::nullopt;
}

bool xml_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What the parser lets through in the markup around and inside tags: character data or a second
// element beside the root element, and a '<' inside an attribute value. One pass over the text
// before it is parsed in place; it follows only the markup (comments, processing instructions,
// character data sections, tags and their quoted values), and where the markup is not what it
// expects it stops and leaves the fault to the parser.
std::optional<std::string> misplaced_markup(std::string_view t) {
  constexpr auto npos = std::string_view::npos;
  std::size_t i = 0, depth = 0, roots = 0;
  const std::size_t n = t.size();
  while (i < n) {
    if (t[i] != '<') {
      const std::size_t lt = std::min(t.find('<', i), n);
      if (depth == 0)
        for (std::size_t k = i; k < lt; ++k)
          if (!xml_space(t[k])) return at_offset("character data outside the root element", static_cast<std::ptrdiff_t>(k));
      i = lt;
      continue;
    }
    const std::string_view at = t.substr(i);
    if (at.starts_with("<!--")) {
      const std::size_t end = t.find("-->", i + 4);
      if (end == npos) return std::nullopt;
      i = end + 3;
    } else if (at.starts_with("<![CDATA[")) {
      if (depth == 0) return at_offset("character data outside the root element", static_cast<std::ptrdiff_t>(i));
      const std::size_t end = t.find("]]>", i + 9);
      if (end == npos) return std::nullopt;
      i = end + 3;
    } else if (at.starts_with("<?")) {
      const std::size_t end = t.find("?>", i + 2);
      if (end == npos) return std::nullopt;
      i = end + 2;
    } else if (at.starts_with("<!")) {
      return std::nullopt;  // a document type declaration, refused once parsed
    } else if (at.starts_with("</")) {
      const std::size_t end = t.find('>', i + 2);
      if (end == npos || depth == 0) return std::nullopt;
      --depth;
      i = end + 1;
    } else {
      if (depth == 0 && ++roots == 2) return at_offset("a second root element", static_cast<std::ptrdiff_t>(i));
      std::size_t j = i + 1;
      for (; j < n && t[j] != '>'; ++j) {
        if (t[j] == '<') return std::nullopt;
        if (t[j] == '"' || t[j] == '\'') {
          const std::size_t close = t.find(t[j], j + 1);
          if (close == npos) return std::nullopt;
          if (const void* lt = std::memchr(t.data() + j + 1, '<', close - j - 1))
            return at_offset("'<' in an attribute value", static_cast<const char*>(lt) - t.data());
          j = close;
        }
      }
      if (j >= n) return std::nullopt;
      if (t[j - 1] != '/') ++depth;
      i = j + 1;
    }
  }
  return std::nullopt;
}

// One pass over the whole tree in document order, without recursion: refuses what the parser
// lets through and resolves references in place.
class Checker {
 public:
  explicit Checker(const Limits& limits) : limits_(limits) {}

  std::optional<std::string> run(pugi::xml_node document) {
    pugi::xml_node n = document.first_child();
    std::size_t depth = 0;
    while (n) {
      if (auto e = enter(n, depth)) return e;
      if (n.type() == pugi::node_element) {
        ++depth;
        if (pugi::xml_node c = n.first_child()) {
          n = c;
          continue;
        }
        leave();
        --depth;
      }
      while (n && !n.next_sibling()) {
        n = n.parent();
        if (!n || n.type() == pugi::node_document) return std::nullopt;
        leave();
        --depth;
      }
      if (n) n = n.next_sibling();
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> enter(pugi::xml_node n, std::size_t depth) {
    switch (n.type()) {
      case pugi::node_doctype:
        return at_offset("document type declarations are not allowed", n.offset_debug());
      case pugi::node_pcdata:
        if (needs_resolving(n.value()) && !resolve_references(const_cast<char*>(n.value())))
          return at_offset("undeclared or malformed entity reference", n.offset_debug());
        return std::nullopt;
      case pugi::node_element:
        break;
      default:
        return std::nullopt;
    }
    if (depth + 1 > limits_.max_depth) {
      std::string m = "elements nested deeper than ";
      numtext::push_u64(m, limits_.max_depth);
      return at_offset(std::move(m), n.offset_debug());
    }
    marks_.push_back(declared_.size());
    // Declarations first: an element may use a prefix it declares itself.
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
      const std::string_view name = a.name();
      if (name.starts_with("xmlns:")) {
        const std::string_view prefix = name.substr(6);
        declared_.push_back(prefix);
        ++bound_[prefix];
      }
    }
    if (auto twice = repeated_attribute(n)) {
      std::string m = "duplicate attribute \"";
      m += *twice;
      m += '"';
      return at_offset(std::move(m), n.offset_debug());
    }
    if (!bound(n.name())) return unbound(n.name(), n.offset_debug());
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
      const std::string_view name = a.name();
      if (name != "xmlns" && !name.starts_with("xmlns:") && !bound(name)) return unbound(name, n.offset_debug());
      if (needs_resolving(a.value()) && !resolve_references(const_cast<char*>(a.value())))
        return at_offset("undeclared or malformed entity reference", n.offset_debug());
    }
    return std::nullopt;
  }

  // A name given to two attributes of one start tag, if any.
  std::optional<std::string_view> repeated_attribute(pugi::xml_node n) {
    names_.clear();
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) names_.push_back(a.name());
    if (names_.size() < 2) return std::nullopt;
    std::sort(names_.begin(), names_.end());
    const auto twice = std::adjacent_find(names_.begin(), names_.end());
    if (twice == names_.end()) return std::nullopt;
    return *twice;
  }

  void leave() {
    const std::size_t mark = marks_.back();
    marks_.pop_back();
    while (declared_.size() > mark) {
      auto it = bound_.find(declared_.back());
      if (--it->second == 0) bound_.erase(it);
      declared_.pop_back();
    }
  }

  bool bound(std::string_view qname) const {
    const auto colon = qname.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view prefix = qname.substr(0, colon);
    if (prefix.empty() || colon + 1 >= qname.size() || qname.find(':', colon + 1) != std::string_view::npos)
      return false;
    return prefix == "xml" || bound_.contains(prefix);
  }

  static std::string unbound(std::string_view qname, std::ptrdiff_t offset) {
    std::string m = "unbound namespace prefix in \"";
    m += qname;
    m += '"';
    return at_offset(std::move(m), offset);
  }

  const Limits& limits_;
  std::vector<std::size_t> marks_;
  std::vector<std::string_view> declared_;
  std::unordered_map<std::string_view, std::size_t> bound_;
  std::vector<std::string_view> names_;
};

}  // namespace

struct Document::Impl {
  std::string buffer;  // the text the tree points into
  pugi::xml_document doc;
};

Document::Document(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {
  root_ = Node(impl_->doc.document_element().internal_object());
}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Kind Node::kind() const noexcept {
  switch (wrap(p_).type()) {
    case pugi::node_element:
      return Kind::Element;
    case pugi::node_pcdata:
    case pugi::node_cdata:
      return Kind::Text;
    case pugi::node_comment:
      return Kind::Comment;
    default:
      return Kind::Other;
  }
}

std::string_view Node::local_name() const noexcept { return after_prefix(wrap(p_).name()); }
std::string_view Node::value() const noexcept { return wrap(p_).value(); }
Node Node::first_child() const noexcept { return Node(wrap(p_).first_child().internal_object()); }
Node Node::next_sibling() const noexcept { return Node(wrap(p_).next_sibling().internal_object()); }
Node Node::parent() const noexcept { return Node(wrap(p_).parent().internal_object()); }

std::optional<std::string_view> Node::attribute(std::string_view name) const noexcept {
  for (pugi::xml_attribute a = wrap(p_).first_attribute(); a; a = a.next_attribute()) {
    const std::string_view qname = a.name();
    // Namespace declarations bind prefixes; they are not attributes of the element.
    if (qname == "xmlns" || qname.starts_with("xmlns:")) continue;
    if (after_prefix(qname) == name) return std::string_view(a.value());
  }
  return std::nullopt;
}

std::optional<std::string_view> Node::text(std::string& scratch) const {
  Node c = first_child();
  if (!c || c.kind() != Kind::Text) return std::nullopt;
  Node next = c.next_sibling();
  if (!next || next.kind() != Kind::Text) return c.value();
  scratch.assign(c.value());
  for (; next && next.kind() == Kind::Text; next = next.next_sibling()) scratch += next.value();
  return std::string_view(scratch);
}

std::expected<Document, std::string> parse(std::string utf8, const Limits& limits) {
  if (utf8.size() > limits.max_bytes) {
    std::string m = "document of ";
    numtext::push_u64(m, utf8.size());
    m += " bytes is larger than the limit of ";
    numtext::push_u64(m, limits.max_bytes);
    return std::unexpected(std::move(m));
  }
  if (auto bad = forbidden_character(utf8)) return std::unexpected(std::move(*bad));
  if (static_cast<std::size_t>(std::count(utf8.begin(), utf8.end(), '<')) > limits.max_nodes) {
    std::string m = "more than ";
    numtext::push_u64(m, limits.max_nodes);
    m += " markup nodes";
    return std::unexpected(std::move(m));
  }
  // Read before the parser writes into the text; reported only when the parser finds no fault of
  // its own first.
  std::optional<std::string> misplaced = misplaced_markup(utf8);
  auto impl = std::make_unique<Document::Impl>();
  impl->buffer = std::move(utf8);
  // No entity resolution by the parser (ours checks every reference), doctype nodes kept so
  // that they can be refused, comments and processing instructions kept because they end an
  // element's leading character data.
  constexpr unsigned kOptions = pugi::parse_cdata | pugi::parse_wconv_attribute | pugi::parse_eol |
                                pugi::parse_comments | pugi::parse_pi | pugi::parse_doctype;
  const pugi::xml_parse_result r =
      impl->doc.load_buffer_inplace(impl->buffer.data(), impl->buffer.size(), kOptions, pugi::encoding_utf8);
  if (!r) return std::unexpected(at_offset(r.description(), r.offset));
  if (misplaced) return std::unexpected(std::move(*misplaced));
  if (auto e = Checker(limits).run(impl->doc)) return std::unexpected(std::move(*e));
  if (!impl->doc.document_element()) return std::unexpected(std::string("no root element"));
  return Document(std::move(impl));
}

}  // namespace ql_base::xml
