// Node.js as an independent oracle: String(x) for the number text and the default Array sort
// for the key order. Skipped where node is not installed.
#include "ql_geo/json_js/json_js.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// `system` returns 0 only when the shell finds `node` on the PATH. Any other status, including a
// failed shell, counts as not installed, and both oracle tests then skip.
bool have_node() { return std::system("command -v node >/dev/null 2>&1") == 0; }

// Reads the whole file as raw bytes. A file that is missing or cannot be opened gives an empty
// string, so the caller's size check is what fails, not this function.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits on '\n' and drops the separators. A trailing newline adds no empty last element because
// the loop ends once `at` reaches the size, so "a\nb" and "a\nb\n" both give two lines. An empty
// line in the middle is kept as an empty string.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t nl = s.find('\n', at);
    if (nl == std::string::npos) nl = s.size();
    lines.emplace_back(s, at, nl - at);
    at = nl + 1;
  }
  return lines;
}

// The directory is named by process id, so test processes running at the same time do not collide.
// Each test creates it and removes it again at scope exit. The destructor passes an `error_code`
// so a failed removal cannot throw.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("json_js_oracle_" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Doubles from every region where the text changes shape or the digits are hard to get right.
std::vector<double> sample_doubles() {
  // A fixed seed makes the sample, and any failing bit pattern it produces, the same on every run.
  std::mt19937_64 rng(20240611);
  std::vector<double> xs;
  auto bits = [&](std::uint64_t b) { xs.push_back(std::bit_cast<double>(b)); };
  for (int i = 0; i < 40000; ++i) {  // every exponent, both signs
    std::uint64_t b = rng();
    // An all-ones exponent field means infinity or NaN, so those draws are skipped and every
    // random sample here is finite.
    if (((b >> 52) & 0x7FF) == 0x7FF) continue;
    bits(b);
  }
  // The mask keeps only the sign bit and the 52 mantissa bits and clears the exponent. The result
  // is a subnormal, or ±0 when the mantissa is zero.
  for (int i = 0; i < 15000; ++i) bits(rng() & 0x800FFFFFFFFFFFFFull);  // subnormals
  for (int i = 0; i < 15000; ++i) {  // integers around 2^53
    const double two53 = 9007199254740992.0;
    // `off` lies in [-10000, 10000]. Odd `i` steps by 1 and even `i` steps by 2, and bit 1 of `i`
    // picks the sign. For example, i = 1 with off = 3 asks for 2^53 + 3, which the addition rounds
    // to an even neighbour because only even integers are representable above 2^53.
    std::int64_t off = static_cast<std::int64_t>(rng() % 20001) - 10000;
    double x = two53 + static_cast<double>(off) * ((i & 1) ? 1.0 : 2.0);
    xs.push_back((i & 2) ? -x : x);
  }
  std::uniform_real_distribution<double> exp10(-9.0, 23.0);
  // The exponent is uniform in [-9, 23], so the values span 1e-9 to 1e23. That range crosses 1e-7
  // and 1e21, where the number text switches between plain and exponent form.
  for (int i = 0; i < 30000; ++i) {  // log-uniform across both switch points of the text
    double x = std::pow(10.0, exp10(rng));
    xs.push_back((i & 1) ? -x : x);
  }
  for (int i = 0; i < 20000; ++i) {  // short decimals: m / 10^e and m × 10^e
    // `m` is in [0, 99999] and `e` is in [0, 29]. Odd `i` divides and even `i` multiplies, so m =
    // 12345, e = 3 gives 12.345 on an odd step.
    double m = static_cast<double>(rng() % 100000);
    int e = static_cast<int>(rng() % 30);
    xs.push_back((i & 1) ? m / std::pow(10.0, e) : m * std::pow(10.0, e));
  }
  for (int e = -324; e <= 308; ++e) {  // powers of ten and their neighbours
    // `strtod` rounds the exact decimal power. The lowest exponents lie below half of the smallest
    // subnormal and give 0, so their two neighbours are 0 and `denorm_min`.
    double p = std::strtod(("1e" + std::to_string(e)).c_str(), nullptr);
    xs.push_back(p);
    xs.push_back(std::nextafter(p, 0.0));
    xs.push_back(std::nextafter(p, INFINITY));
  }
  for (std::uint64_t u = 1; u < 5000; ++u) xs.push_back(static_cast<double>(u));
  xs.push_back(0.0);
  xs.push_back(-0.0);
  xs.push_back(std::numeric_limits<double>::max());
  xs.push_back(std::numeric_limits<double>::denorm_min());
  xs.push_back(std::numeric_limits<double>::min());
  return xs;
}

TEST(JsonJsNodeOracle, NumberTextMatchesString) {
  // The doubles go to node as raw native bytes and come back as one `String(x)` line each, which
  // is compared with `push_js_number`. Both sides run on the same machine, so the byte order
  // agrees.
  if (!have_node()) GTEST_SKIP() << "node is not installed: ECMAScript oracle skipped";
  TempDir dir;
  const std::vector<double> xs = sample_doubles();
  // The sample groups above add up to well over this floor, which catches a generator that
  // silently shrinks.
  ASSERT_GE(xs.size(), 100000u);
  {
    // The inner scope closes the stream, so every byte is flushed before node reads the file.
    std::ofstream in(dir.path / "in.bin", std::ios::binary);
    in.write(reinterpret_cast<const char*>(xs.data()), static_cast<std::streamsize>(xs.size() * sizeof(double)));
  }
  // The script builds the `Float64Array` from the Buffer's `byteOffset` and length, because a Node
  // Buffer can be a view into a larger shared pool.
  const std::string script =
      "const fs=require('fs');const b=fs.readFileSync(process.argv[2]);"
      "const a=new Float64Array(b.buffer,b.byteOffset,b.length/8);const o=new Array(a.length);"
      "for(let i=0;i<a.length;i++)o[i]=String(a[i]);fs.writeFileSync(process.argv[3],o.join('\\n'));";
  std::ofstream(dir.path / "num.js") << script;
  const std::string cmd = "node " + (dir.path / "num.js").string() + " " + (dir.path / "in.bin").string() +
                          " " + (dir.path / "out.txt").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::vector<std::string> want = split_lines(read_file(dir.path / "out.txt"));
  // One line per value holds because `String` of a number is never empty and never contains a
  // newline.
  ASSERT_EQ(want.size(), xs.size());
  int mismatches = 0;
  std::string got;
  // The loop stops after ten mismatches to keep the log short. `got` is cleared on each pass
  // because `push_js_number` appends.
  for (std::size_t i = 0; i < xs.size() && mismatches < 10; ++i) {
    got.clear();
    ql_geo::json_js::push_js_number(got, xs[i]);
    if (got != want[i]) {
      ++mismatches;
      // The hex bit pattern lets a failing value be rebuilt exactly.
      ADD_FAILURE() << "bits " << std::hex << std::bit_cast<std::uint64_t>(xs[i]) << ": got " << got
                    << ", node " << want[i];
    }
  }
}

// Appends the UTF-8 form of a code point.
void put_utf8(std::string& s, char32_t c) {
  // The encoding takes 1 to 4 bytes chosen by range; for example, U+00E9 becomes 0xC3 0xA9.
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Node's default `sort` orders keys by UTF-16 code units, and `JsKeyLess` must give that same
// order for UTF-8 keys.
TEST(JsonJsNodeOracle, KeyOrderMatchesDefaultSort) {
  if (!have_node()) GTEST_SKIP() << "node is not installed: ECMAScript oracle skipped";
  TempDir dir;
  std::mt19937_64 rng(7);
  // Characters from the ranges whose UTF-16 and code point orders disagree, plus ASCII.
  const char32_t pool[] = {U'a', U'b', U'Z', U'\u00e9', U'\ud7ff', U'\ue000', U'\uffff', U'\U00010000',
                           U'\U0001F600', U'\U0010FFFF', U'\u0800', U'\u007f'};
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) {
    std::string k;
    // A length of 0 makes an empty key, written as an empty line. Node's `split` also yields one
    // trailing empty element after the final newline, which `k.pop()` removes.
    int len = static_cast<int>(rng() % 4);
    for (int j = 0; j < len; ++j) put_utf8(k, pool[rng() % std::size(pool)]);
    keys.push_back(k);
  }
  {
    std::ofstream in(dir.path / "keys.txt", std::ios::binary);
    for (const auto& k : keys) in << k << '\n';
  }
  const std::string script =
      "const fs=require('fs');const k=fs.readFileSync(process.argv[2],'utf8').split('\\n');k.pop();"
      "k.sort();fs.writeFileSync(process.argv[3],k.join('\\n')+'\\n');";
  std::ofstream(dir.path / "keys.js") << script;
  const std::string cmd = "node " + (dir.path / "keys.js").string() + " " + (dir.path / "keys.txt").string() +
                          " " + (dir.path / "sorted.txt").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string want = read_file(dir.path / "sorted.txt");
  // Equal keys have identical bytes, so the output does not depend on how ties are ordered.
  std::stable_sort(keys.begin(), keys.end(), ql_geo::json_js::JsKeyLess{});
  std::string got;
  for (const auto& k : keys) got += k + '\n';
  if (got != want) {
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    ADD_FAILURE() << "key order differs from node's default sort at byte " << at << " of " << want.size()
                  << " (ours " << got.size() << ")";
  }
}

}  // namespace
