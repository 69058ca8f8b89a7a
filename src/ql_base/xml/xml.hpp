// Our XML document model over the platform's DOM parser: elements with local names, attributes,
// character data and the other node kinds, read from UTF-8 text in one pass.
//
// The parser is hostile-input safe by construction: it refuses any document type declaration
// (so no entity is ever declared, expanded or fetched), refuses entity references other than
// the five predefined ones and character references, refuses namespace prefixes that no
// enclosing element binds, and checks the caller's size and node limits before it builds the
// tree. Nothing here recurses: very deep documents cost no stack.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pugi {
struct xml_node_struct;
struct xml_attribute_struct;
}  // namespace pugi

namespace ql_base::xml {

struct Limits {
  std::size_t max_bytes;  // the text's length in bytes
  std::size_t max_depth;  // element nesting, the root element being depth 1
  std::size_t max_nodes;  // markup constructs ('<' characters), counted before anything is built
};

enum class Kind { Element, Text, Comment, Other };

class Node {
 public:
  Node() noexcept = default;
  explicit Node(pugi::xml_node_struct* p) noexcept : p_(p) {}
  explicit operator bool() const noexcept { return p_ != nullptr; }
  Kind kind() const noexcept;
  bool is_element() const noexcept { return p_ && kind() == Kind::Element; }
  // The element's name after its namespace prefix, if any ("gb:Space" gives "Space").
  std::string_view local_name() const noexcept;
  // A text or CDATA node's characters, entity references already resolved.
  std::string_view value() const noexcept;
  Node first_child() const noexcept;
  Node next_sibling() const noexcept;
  Node parent() const noexcept;
  // The value of the first attribute whose local name is `name`.
  std::optional<std::string_view> attribute(std::string_view name) const noexcept;
  // The element's character data: its first child when that is text, together with the text
  // and CDATA nodes that directly follow it (one run of character data); none otherwise. The
  // result views the document, or `scratch` when the run has more than one node.
  std::optional<std::string_view> text(std::string& scratch) const;
  bool operator==(const Node& o) const noexcept { return p_ == o.p_; }

 private:
  pugi::xml_node_struct* p_ = nullptr;
};

class Document {
 public:
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();
  Node root() const noexcept { return root_; }

 private:
  struct Impl;
  friend std::expected<Document, std::string> parse(std::string, const Limits&);
  explicit Document(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
  Node root_;
};

// Parses UTF-8 text (no byte-order mark; it has been decoded already), which the document keeps:
// the tree is built in place over it. The error is the description of the first fault met, with
// its byte offset where one is known.
std::expected<Document, std::string> parse(std::string utf8, const Limits& limits);

}  // namespace ql_base::xml
