// Random valid documents read three ways must agree on structure and numbers (floats to the
// bit): the value tree, the pull reader, and Python's json module as an independent oracle.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"

namespace json = ql_base::json;

namespace {

// The common dump: n, t, f, u<dec>, i<dec>, d<16 hex digits of the bits>, s<hex of UTF-8>,
// [a,b], {k:v,...} with keys as s<hex>.
void hex_of(std::string& out, std::string_view bytes) {
  // Each byte becomes two lowercase hex digits, high nibble first, so 'A' (0x41) appends "41" and
  // an empty string appends nothing.
  static const char* digits = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
}

void dump_double(std::string& out, double d) {
  char buf[24];
  // The buffer holds 'd', sixteen hex digits and the terminator; printing the raw bits makes -0.0
  // and 0.0 differ, and any rounding difference shows in the last digits.
  std::snprintf(buf, sizeof buf, "d%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
  out += buf;
}

// Members are dumped in the order the object yields them, so this string matches Python's only if
// the tree keeps the same member order and the same choice among repeated keys.
void dump_tree(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: out += "n"; break;
    case json::Kind::Bool: out += v.as_bool() ? "t" : "f"; break;
    case json::Kind::U64:
      out += "u";
      out += std::to_string(v.as_u64());
      break;
    case json::Kind::I64:
      out += "i";
      out += std::to_string(v.as_i64());
      break;
    case json::Kind::F64: dump_double(out, v.as_f64()); break;
    case json::Kind::String:
      out += "s";
      hex_of(out, v.as_string());
      break;
    case json::Kind::Array: {
      out += "[";
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ",";
        first = false;
        dump_tree(out, e);
      }
      out += "]";
      break;
    }
    case json::Kind::Object: {
      out += "{";
      bool first = true;
      for (const auto& m : v.as_object()) {
        if (!first) out += ",";
        first = false;
        out += "s";
        hex_of(out, m.key);
        out += ":";
        dump_tree(out, m.value);
      }
      out += "}";
      break;
    }
  }
}

// The pull reader's dump. Objects here never repeat a key (the generator avoids it for this
// comparison; repeated keys are compared between the tree and Python only).
bool dump_pull(std::string& out, json::PullReader& r) {
  // A failed peek ends the whole dump with false, as does every failed read below.
  auto k = r.peek();
  if (!k) return false;
  switch (*k) {
    case json::Next::Null: out += "n"; return r.read_null().has_value();
    case json::Next::Bool: {
      auto b = r.read_bool();
      if (!b) return false;
      out += *b ? "t" : "f";
      return true;
    }
    case json::Next::Number: {
      auto n = r.read_number();
      if (!n) return false;
      if (n->kind == json::NumberKind::U64) {
        out += "u";
        out += std::to_string(n->u);
      } else if (n->kind == json::NumberKind::I64) {
        out += "i";
        out += std::to_string(n->i);
      } else {
        dump_double(out, n->f);
      }
      return true;
    }
    case json::Next::String: {
      auto s = r.read_string();
      if (!s) return false;
      out += "s";
      hex_of(out, *s);
      return true;
    }
    case json::Next::Array: {
      if (!r.begin_array()) return false;
      out += "[";
      bool first = true;
      for (;;) {
        // next_element yields an error, false at the closing bracket, or true when another element
        // follows.
        auto more = r.next_element();
        if (!more) return false;
        if (!*more) break;
        if (!first) out += ",";
        first = false;
        if (!dump_pull(out, r)) return false;
      }
      out += "]";
      return true;
    }
    case json::Next::Object: {
      if (!r.begin_object()) return false;
      out += "{";
      bool first = true;
      for (;;) {
        // next_key yields an error, an empty optional at the closing brace, or the decoded key.
        auto key = r.next_key();
        if (!key) return false;
        if (!*key) break;
        if (!first) out += ",";
        first = false;
        out += "s";
        hex_of(out, **key);
        out += ":";
        if (!dump_pull(out, r)) return false;
      }
      out += "}";
      return true;
    }
  }
  // Reached only if peek returns a kind outside the cases above.
  return false;
}

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::string document(bool allow_repeats) {
    repeats_ = allow_repeats;
    std::string out;
    ws(out);
    value(out, 0);
    ws(out);
    return out;
  }

 private:
  // Uniform over 0 to n-1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void ws(std::string& out) {
    static const char kWs[] = {' ', '\t', '\n', '\r'};
    // Three times in four no whitespace is written; otherwise zero to two characters are drawn
    // from the four JSON whitespace bytes.
    int n = pick(4) == 0 ? pick(3) : 0;
    for (int k = 0; k < n; ++k) out.push_back(kWs[pick(4)]);
  }

  void digits(std::string& out, int n, bool leading_nonzero) {
    // With leading_nonzero the first digit is 1 to 9, since JSON forbids a leading zero in a
    // multi-digit integer part.
    for (int k = 0; k < n; ++k) out.push_back(static_cast<char>('0' + (k == 0 && leading_nonzero ? 1 + pick(9) : pick(10))));
  }

  void number(std::string& out) {
    switch (pick(6)) {
      // Covers the whole unsigned range; the next case covers every negative signed value down to
      // INT64_MIN.
      case 0: out += std::to_string(std::uniform_int_distribution<std::uint64_t>()(rng_)); break;
      case 1: out += std::to_string(std::uniform_int_distribution<std::int64_t>(INT64_MIN, -1)(rng_)); break;
      case 2: out += std::to_string(pick(1000)); break;
      case 3:  // integers beyond 64 bits
        if (pick(2)) out += "-";
        // The integer has 20 to 49 digits with a nonzero first digit.
        digits(out, 20 + pick(30), true);
        break;
      default: {  // fractions and exponents, finite by construction
        if (pick(2)) out += "-";
        int int_digits = 1 + pick(20);
        bool zero = pick(3) == 0;
        if (zero) out += "0";
        else digits(out, int_digits, true);
        // A bare "-0" is an integer to Python but -0.0 here; it has its own table case.
        if (zero || pick(3)) {
          out += ".";
          digits(out, 1 + pick(25), false);
        }
        if (pick(2)) {
          out += pick(2) ? "e" : "E";
          // Exponents run from -340 to 279, and the integer part has at most 20 digits, so every
          // value stays below 1e300; very negative exponents reach subnormals or zero.
          int e = -340 + pick(620);
          if (e + int_digits > 300) e = 300 - int_digits;
          // A '+' only goes on a nonnegative exponent, because "e+-5" is not valid.
          if (e >= 0 && pick(2)) out += "+";
          out += std::to_string(e);
        }
        break;
      }
    }
  }

  void string(std::string& out) {
    out += "\"";
    // Zero to eleven pieces, so empty strings occur.
    int n = pick(12);
    for (int k = 0; k < n; ++k) {
      switch (pick(9)) {
        case 0: out += "\\n"; break;
        case 1: {
          static const char* kEsc[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\r", "\\t"};
          out += kEsc[pick(7)];
          break;
        }
        case 2: {  // \u escape of a BMP character outside the surrogates
          unsigned cp;
          do cp = static_cast<unsigned>(pick(0x10000));
          while (cp >= 0xD800 && cp <= 0xDFFF);
          char buf[8];
          std::snprintf(buf, sizeof buf, pick(2) ? "\\u%04x" : "\\u%04X", cp);
          out += buf;
          break;
        }
        case 3: {  // surrogate pair
          unsigned cp = 0x10000 + static_cast<unsigned>(pick(0x100000));
          char buf[16];
          // For example, cp 0x1F600 gives offset 0xF600, whose top ten bits 0x3D make 0xD83D and
          // low ten bits 0x200 make 0xDE00.
          std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + ((cp - 0x10000) >> 10), 0xDC00 + ((cp - 0x10000) & 0x3FF));
          out += buf;
          break;
        }
        case 4: {  // raw UTF-8 of any scalar value
          unsigned cp;
          // Starting at 0x80 means every raw character is multi-byte; the draw reaches 0x10FFFF
          // and rejects surrogates.
          do cp = 0x80 + static_cast<unsigned>(pick(0x110000 - 0x80));
          while (cp >= 0xD800 && cp <= 0xDFFF);
          if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
          } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          }
          // The last continuation byte is shared by all three lengths: 0xE9 gives 0xC3 then 0xA9.
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          break;
        }
        default: {
          int len = 1 + pick(12);
          // The 18 characters include quotes-free structural bytes such as brackets, braces,
          // commas and colons, which must stay inert inside a string.
          for (int c = 0; c < len; ++c) out.push_back("abcXYZ 019_-:,[]{}"[pick(18)]);
          break;
        }
      }
    }
    out += "\"";
  }

  void value(std::string& out, int depth) {
    // From depth six on only scalars are chosen, so documents nest at most six containers deep.
    int kinds = depth >= 6 ? 4 : 6;
    switch (pick(kinds)) {
      case 0: out += pick(3) == 0 ? "null" : (pick(2) ? "true" : "false"); break;
      // Two of the six kinds lead here, so numbers come up twice as often as strings.
      case 1:
      case 2: number(out); break;
      case 3: string(out); break;
      case 4: {
        out += "[";
        int n = pick(6);
        for (int k = 0; k < n; ++k) {
          if (k) out += ",";
          ws(out);
          value(out, depth + 1);
          ws(out);
        }
        // An empty container may still hold whitespace between its brackets.
        if (n == 0) ws(out);
        out += "]";
        break;
      }
      default: {
        out += "{";
        int n = pick(6);
        std::vector<std::string> keys;
        for (int k = 0; k < n; ++k) {
          if (k) out += ",";
          ws(out);
          // Only with repeats allowed, one key in four reuses the exact text of an earlier key in
          // the same object.
          if (repeats_ && !keys.empty() && pick(4) == 0) {
            out += keys[static_cast<std::size_t>(pick(static_cast<int>(keys.size())))];
          } else {
            // Fresh keys start with "k" and their index, so they differ even when the random tails
            // match; the tail drops its opening quote and keeps its closing one, as in "k2_ab".
            std::string key = "\"k" + std::to_string(keys.size()) + "_";
            std::string tail;
            string(tail);
            key += tail.substr(1);
            keys.push_back(key);
            out += key;
          }
          ws(out);
          out += ":";
          ws(out);
          value(out, depth + 1);
          ws(out);
        }
        if (n == 0) ws(out);
        out += "}";
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  bool repeats_ = false;
};

// Documents arrive separated by NUL bytes, and the generator never writes a raw NUL. data[:-1]
// drops the empty piece after the final NUL. Integers outside both 64-bit ranges are dumped as the
// double float() gives them. A Python dict keeps a repeated key at its first position with its
// last value.
const char* kPythonDump = R"PY(
import json, struct, sys
def dump(v):
    if v is None: return "n"
    if v is True: return "t"
    if v is False: return "f"
    if isinstance(v, int):
        if 0 <= v < 2**64: return "u%d" % v
        if -2**63 <= v < 0: return "i%d" % v
        return "d%016x" % struct.unpack("<Q", struct.pack("<d", float(v)))[0]
    if isinstance(v, float): return "d%016x" % struct.unpack("<Q", struct.pack("<d", v))[0]
    if isinstance(v, str): return "s" + v.encode("utf-8").hex()
    if isinstance(v, list): return "[" + ",".join(dump(e) for e in v) + "]"
    return "{" + ",".join("s" + k.encode("utf-8").hex() + ":" + dump(x) for k, x in v.items()) + "}"
data = open(sys.argv[1], "rb").read().split(b"\0")
with open(sys.argv[2], "w") as out:
    for doc in data[:-1]:
        out.write(dump(json.loads(doc.decode("utf-8"))) + "\n")
)PY";

TEST(JsonProperty, TreePullAndPythonAgree) {
  constexpr int kDocs = 3000;
  // A fixed seed makes every run generate the same documents, so a failing document can be
  // reproduced.
  Generator gen(20261216);
  std::vector<std::string> docs, tree_dumps;
  for (int k = 0; k < kDocs; ++k) {
    // Every third document may repeat keys and is compared only against Python, never through the
    // pull reader.
    bool repeats = k % 3 == 0;
    docs.push_back(gen.document(repeats));
    const std::string& doc = docs.back();
    SCOPED_TRACE(doc);
    auto v = json::parse(doc);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    std::string t;
    dump_tree(t, *v);
    tree_dumps.push_back(t);
    // Both checking passes must accept every document the tree accepted.
    ASSERT_TRUE(json::validate(doc).has_value());
    ASSERT_TRUE(json::scan(doc).has_value());
    if (!repeats) {
      json::PullReader r(doc);
      std::string p;
      ASSERT_TRUE(dump_pull(p, r));
      // After the single top-level value, finish must succeed on the trailing whitespace.
      ASSERT_TRUE(r.finish().has_value());
      EXPECT_EQ(p, t);
    }
  }

  // Everything above has already run, so a missing interpreter only skips the Python comparison.
  if (std::system("/usr/bin/python3 -c pass > /dev/null 2>&1") != 0) GTEST_SKIP() << "no python3 oracle";
  std::string dir = ::testing::TempDir();
  std::string docs_path = dir + "/json_property_docs.bin", script_path = dir + "/json_property_dump.py",
              out_path = dir + "/json_property_out.txt";
  {
    // The enclosing braces destroy both streams, flushing them to disk before the script is run.
    std::ofstream f(docs_path, std::ios::binary);
    for (const auto& d : docs) f << d << '\0';
    std::ofstream s(script_path);
    s << kPythonDump;
  }
  std::string cmd = "/usr/bin/python3 " + script_path + " " + docs_path + " " + out_path;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out_path);
  std::string line;
  for (int k = 0; k < kDocs; ++k) {
    // The script writes one line per document in order, so line k belongs to document k.
    ASSERT_TRUE(std::getline(in, line));
    SCOPED_TRACE(docs[static_cast<std::size_t>(k)]);
    EXPECT_EQ(tree_dumps[static_cast<std::size_t>(k)], line);
  }
}

TEST(JsonProperty, NumbersMatchCorrectlyRoundedStrtod) {
  // glibc's strtod rounds correctly: every literal must give the same bits through the reader.
  std::mt19937_64 rng(99);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int k = 0; k < 200000; ++k) {
    std::string lit;
    if (pick(2)) lit += "-";
    // Odd iterations allow up to 22 integer digits, beyond what a double holds exactly; even ones
    // allow up to 8.
    int int_digits = 1 + pick(k % 2 ? 22 : 8);
    bool zero = pick(4) == 0;
    if (zero) lit += "0";
    // The !zero test skips the loop, so a zero integer part is the single "0" and always gets a
    // fraction.
    for (int d = 0; !zero && d < int_digits; ++d) lit.push_back(static_cast<char>('0' + (d == 0 ? 1 + pick(9) : pick(10))));
    if (zero || pick(2)) {
      lit += ".";
      int frac = 1 + pick(k % 3 ? 8 : 30);
      for (int d = 0; d < frac; ++d) lit.push_back(static_cast<char>('0' + pick(10)));
    }
    if (pick(2)) {
      lit += "e";
      // The exponent lies between -330 and 289 minus the digit count, so no literal reaches 1e290,
      // while small ones go below the subnormal range.
      lit += std::to_string(-330 + pick(620 - int_digits));
    }
    auto v = json::parse(lit);
    ASSERT_TRUE(v.has_value()) << lit;
    double want = std::strtod(lit.c_str(), nullptr);
    // to_double is used because a literal without fraction or exponent may come back as an integer
    // kind.
    double got = v->to_double();
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << lit;
  }
}

}  // namespace
