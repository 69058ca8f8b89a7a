/*
 * Exercises xml::parse on small literal documents. It covers navigation by root, first_child,
 * next_sibling, local_name, attribute and text, and a table of inputs that must be refused with a
 * given error prefix. It also covers the three Limits checks and a nesting 200000 elements deep.
 * Every parse outside the limits test uses kWide, so only the checks under test can refuse.
 */
#include "ql_base/xml/xml.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace xml = ql_base::xml;

// Each limit is 2^30. The limits test shows the order of the fields: document bytes, nesting
// depth, markup nodes.
constexpr xml::Limits kWide{1 << 30, 1 << 30, 1 << 30};

TEST(Xml, LocalNamesAttributesAndText) {
  auto doc = xml::parse(R"(<p:a xmlns:p="urn:x" p:k="1&amp;2" k="3"><!--c--><b>x&#x41;&#66;</b><c>1<![CDATA[<2>]]>3</c><d><!--c-->t</d></p:a>)",
                        kWide);
  ASSERT_TRUE(doc) << doc.error();
  const xml::Node root = doc->root();
  EXPECT_EQ(root.local_name(), "a");
  EXPECT_EQ(root.attribute("k"), "1&2");  // the first attribute of that local name
  // text() takes a caller-owned buffer; b's text "xAB" joins a literal x with two decoded
  // character references, so it is not a slice of the input.
  std::string scratch;
  // The root's first child is the comment <!--c-->, so b is its second child.
  xml::Node b = root.first_child().next_sibling();
  EXPECT_EQ(b.local_name(), "b");
  EXPECT_EQ(b.text(scratch), "xAB");
  xml::Node c = b.next_sibling();
  EXPECT_EQ(c.text(scratch), "1<2>3");
  xml::Node d = c.next_sibling();
  EXPECT_FALSE(d.text(scratch));  // a comment first: no text
  EXPECT_EQ(root.first_child().kind(), xml::Kind::Comment);
}

TEST(Xml, Refusals) {
  struct Case {
    const char* text;
    // A prefix of the expected error; an empty prefix accepts any error.
    const char* starts;
  };
  // Offsets are byte positions in the text: in "<a x='1<2'/>" the '<' is byte 7, and the duplicate
  // attribute is reported at byte 1, where the element name begins.
  const Case cases[] = {
      {"<!DOCTYPE a><a/>", "document type declarations are not allowed"},
      {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "document type declarations are not allowed"},
      {"<a>&e;</a>", "undeclared or malformed entity reference"},
      {"<a>&#xD800;</a>", "undeclared or malformed entity reference"},
      {"<a>&#1114112;</a>", "undeclared or malformed entity reference"},
      {"<a>&amp</a>", "undeclared or malformed entity reference"},
      {"<a x='&lt'/>", "undeclared or malformed entity reference"},
      {"<p:a/>", "unbound namespace prefix in \"p:a\""},
      {"<a><p:b xmlns:p='u'/><p:c/></a>", "unbound namespace prefix in \"p:c\""},
      {"<a q:x='1'/>", "unbound namespace prefix in \"q:x\""},
      {"<a:b:c xmlns:a='u'/>", "unbound namespace prefix"},
      {"<a></b>", ""},
      {"", ""},
      // What an XML 1.0 parser refuses and the DOM parser alone lets through.
      {"<a/><b/>", "a second root element at offset 4"},
      {"<a/>x", "character data outside the root element at offset 4"},
      {"x<a/>", "character data outside the root element at offset 0"},
      {"<a/><![CDATA[x]]>", "character data outside the root element at offset 4"},
      {"<a x='1' x='2'/>", "duplicate attribute \"x\" at offset 1"},
      {"<a>\x01</a>", "character U+0001 at offset 3"},
      {"<a x='\x1f'/>", "character U+001F at offset 6"},
      {"<a>\xEF\xBF\xBE</a>", "character U+FFFE at offset 3"},
      {"<a x='1<2'/>", "'<' in an attribute value at offset 7"},
  };
  for (const Case& c : cases) {
    auto doc = xml::parse(c.text, kWide);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_TRUE(doc.error().starts_with(c.starts)) << c.text << " -> " << doc.error();
  }
  // A prefix bound on an ancestor is accepted, and so is the xml prefix, which needs no
  // declaration.
  auto ok = xml::parse("<a xmlns:p='u'><p:b xml:lang='en' p:c='1'/></a>", kWide);
  EXPECT_TRUE(ok) << ok.error();
  // Around the root: white space, comments and processing instructions; inside values: '>' and
  // the other quote; attributes that only share a local name are two attributes.
  auto around = xml::parse("<?xml version='1.0'?>\n<!-- c --><a x='>\"' y=\"'\" p:x='1' xmlns:p='u'>"
                           "<b/><![CDATA[<c/>]]></a>\r\n\t<?pi x?><!-- d --> ", kWide);
  EXPECT_TRUE(around) << around.error();
}

TEST(Xml, LimitsAreCheckedBeforeBuilding) {
  std::string nested;
  // 100 opening and 100 closing tags make 3 × 100 + 4 × 100 = 700 bytes, the size in the last
  // message.
  for (int i = 0; i < 100; ++i) nested += "<e>";
  for (int i = 0; i < 100; ++i) nested += "</e>";
  // Depth 100 passes at a limit of 100, so the limit is inclusive; at 99 the same document is
  // refused.
  EXPECT_TRUE(xml::parse(nested, xml::Limits{1 << 20, 100, 1 << 20}));
  auto too_deep = xml::parse(nested, xml::Limits{1 << 20, 99, 1 << 20});
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error().starts_with("elements nested deeper than 99"));
  // With only 100 elements the count still exceeds 199, so this document counts more than one node
  // per element.
  auto too_many = xml::parse(nested, xml::Limits{1 << 20, 1000, 199});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "more than 199 markup nodes");
  auto too_big = xml::parse(nested, xml::Limits{10, 1000, 1000});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "document of 700 bytes is larger than the limit of 10");
}

TEST(Xml, VeryDeepDocumentsUseNoStack) {
  std::string nested;
  const int n = 200000;
  // Each level costs 7 bytes, "<e>" plus "</e>", with room left for "<x/>".
  nested.reserve(n * 7 + 16);
  for (int i = 0; i < n; ++i) nested += "<e>";
  nested += "<x/>";
  for (int i = 0; i < n; ++i) nested += "</e>";
  auto doc = xml::parse(std::move(nested), kWide);
  ASSERT_TRUE(doc) << doc.error();
  xml::Node n0 = doc->root();
  int depth = 0;
  while (n0.first_child()) n0 = n0.first_child(), ++depth;
  EXPECT_EQ(depth, n);
  EXPECT_EQ(n0.local_name(), "x");
}

}  // namespace
