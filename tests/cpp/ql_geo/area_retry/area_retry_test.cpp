// Idempotency keys, send classification, resend delays and the retry plan of an area run.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "ql_geo/area_retry/area_retry.hpp"

namespace ar = ql_geo::area_retry;

namespace {

// Returns the plan JSON, or "ERROR " followed by the error, so each case compares one string.
std::string plan(std::string_view input) {
  auto out = ar::plan_retry_json(input);
  return out ? *out : "ERROR " + out.error();
}

TEST(AreaRetryKey, DigestOfTheUnframedPreimage) {
  // Against hashlib.sha256 of the preimage texts.
  EXPECT_EQ(ar::idempotency_key("run-7", "t-3-4", 2), "637154bd179cca8c5e6405fc4f9493fe82ecbb8a7cd2d35749c97a4924a77685");
  // Empty run and job ids with attempt 0 still give a key.
  EXPECT_EQ(ar::idempotency_key("", "", 0), "f28ce3295f51ff583c09fd14f1d1391865ef86ce2717705c7cb43135939845bc");
  // The largest u32 attempt.
  EXPECT_EQ(ar::idempotency_key("R", "k1", 4294967295u),
            "dc64d984cb064fb24490dcd7b6fb7c14a27da76c6141ec4ccc5af94cb41acd46");
  // Where the "|" stands does not matter: the parts are not framed.
  EXPECT_EQ(ar::idempotency_key("a|b", "c", 1), ar::idempotency_key("a", "b|c", 1));
  // Attempts 1 and 10 give different keys even though the digits of one begin the other.
  EXPECT_NE(ar::idempotency_key("a", "b", 1), ar::idempotency_key("a", "b", 10));
  // The keys of one run continue one hashed prefix; each copy leaves it as it was.
  const std::string run(600000, 'r');
  // A run id of 600 000 bytes, so the shared prefix spans many SHA-256 blocks.
  const ar::RunKeys keys(run);
  // Each pairing of job and attempt is asked of one RunKeys in turn and must match the one-shot
  // digest, so earlier key calls leave no trace on later ones.
  for (const std::string_view job : {"", "k", "t-3-4", "a|b"})
    for (const std::uint32_t attempt : {0u, 1u, 4294967295u}) EXPECT_EQ(keys.key(job, attempt), ar::idempotency_key(run, job, attempt));
  // A temporary RunKeys gives the same digest as the first one-shot case.
  EXPECT_EQ(ar::RunKeys("run-7").key("t-3-4", 2), "637154bd179cca8c5e6405fc4f9493fe82ecbb8a7cd2d35749c97a4924a77685");
}

// One call to classify_submit_send: the answer text, the send count and the HTTP status, if any.
struct SendCase {
  std::string_view answer;
  std::uint32_t sends;
  std::optional<std::uint16_t> status;
  std::string_view expected;  // a step tag, or the error text
};

TEST(AreaRetryClassify, Table) {
  const SendCase cases[] = {
      {"status", 1, 429, "resend"},
      {"status", 1000, 429, "resend"},
      {"status", 5, 503, "resend"},
      {"status", 6, 503, "uncertain"},
      {"status", 1, 500, "resend"},
      {"status", 7, 599, "uncertain"},
      {"status", 1, 600, "definite_fail"},
      {"status", 1, 299, "accepted"},
      {"status", 9, 200, "accepted"},
      {"status", 1, 300, "definite_fail"},
      {"status", 1, 199, "definite_fail"},
      {"status", 1, 0, "definite_fail"},
      {"status", 1, 428, "definite_fail"},
      {"status", 1, 430, "definite_fail"},
      {"status", 1, 499, "definite_fail"},
      {"status", 1, 65535, "definite_fail"},
      {"before_send", 0, std::nullopt, "resend"},
      {"before_send", 5, std::nullopt, "resend"},
      {"after_send", 6, std::nullopt, "uncertain"},
      {"after_send", 6, 200, "uncertain"},
      {"unreadable_2xx", 1, std::nullopt, "resend"},
      {"unreadable_2xx", 4294967295u, std::nullopt, "uncertain"},
      {"status", 1, std::nullopt, "send answer `status` needs an HTTP status"},
      {"Status", 1, 200, "unknown send answer \"Status\""},
      {"sent", 1, std::nullopt, "unknown send answer \"sent\""},
      {"", 1, std::nullopt, "unknown send answer \"\""},
      {"a\"b\\c\t\n\r", 1, std::nullopt, "unknown send answer \"a\\\"b\\\\c\\t\\n\\r\""},
      {std::string_view("x\0y", 3), 1, std::nullopt, "unknown send answer \"x\\0y\""},
      {"\x01\x7f", 1, std::nullopt, "unknown send answer \"\\u{1}\\u{7f}\""},
  };
  for (const auto& c : cases) {
    auto step = ar::classify_submit_send(c.answer, c.sends, c.status);
    // A step prints as its tag, an error as its text.
    const std::string got = step ? std::string(ar::tag(*step)) : step.error();
    EXPECT_EQ(got, c.expected) << c.answer << " " << c.sends;
  }
}

TEST(AreaRetryDelay, DoublingBaseJitterAndRetryAfter) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::uint32_t sends;
    double jitter;
    std::optional<double> retry_after;
    double expected;
  };
  // The base is 0.2 s, the same for sends 0 and 1, doubled for each send after that and capped at
  // 30 s: sends 9 would give 0.2 * 2^8 = 51.2, so it gives 30. Half of the base is fixed and half
  // scales with the jitter draw, so sends 2 at jitter 0.5 gives 0.3 up to rounding. A Retry-After
  // of 120 or 1e9 wins, with no cap; zero, negative, infinite and NaN values are ignored.
  const Case cases[] = {
      {0, 1.0, std::nullopt, 0.2},  {1, 1.0, std::nullopt, 0.2},   {2, 1.0, std::nullopt, 0.4},
      {3, 1.0, std::nullopt, 0.8},  {4, 1.0, std::nullopt, 1.6},   {5, 1.0, std::nullopt, 3.2},
      {6, 1.0, std::nullopt, 6.4},  {7, 1.0, std::nullopt, 12.8},  {8, 1.0, std::nullopt, 25.6},
      {9, 1.0, std::nullopt, 30.0}, {1000, 1.0, std::nullopt, 30.0}, {4294967295u, 1.0, std::nullopt, 30.0},
      {3, 0.0, std::nullopt, 0.4},  {2, 0.5, 120.0, 120.0},        {2, 0.5, 0.0, 0.30000000000000004},
      {2, 0.5, -5.0, 0.30000000000000004}, {2, 0.5, inf, 0.30000000000000004},
      {2, 0.5, nan, 0.30000000000000004},  {9, 1.0, 1e9, 1e9},
      // The draw is used without a range check.
      {1, 3.0, std::nullopt, 0.2 * 2.0}, {1, -1.0, std::nullopt, 0.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ar::submit_resend_delay_seconds(c.sends, c.jitter, c.retry_after), c.expected) << c.sends;
  // The base is the double nearest 0.2 scaled exactly.
  EXPECT_EQ(ar::submit_resend_delay_seconds(8, 1.0, std::nullopt), std::ldexp(0.2, 7));
}

// Five entries for four keys: k1 appears twice and is merged, failed at attempt 1 with accepted at
// attempt 2.
constexpr std::string_view kWorkedKeys =
    R"([{"key":"k1","submit":"failed","attempt":1},)"
    R"({"key":"k2","submit":"accepted","jobStatus":"failed","attempt":3},)"
    R"({"key":"k3","submit":"uncertain","attempt":2},)"
    R"({"key":"k4","submit":"accepted","jobStatus":"completed","attempt":2},)"
    R"({"key":"k1","submit":"accepted","attempt":2}])";

// Under its own run, k1 takes the larger attempt 2 and resubmits as 3, and k2, whose job failed at
// attempt 3, is exhausted. k3 is uncertain, so it is resent under the same attempt 2. k4 completed
// and needs nothing.
TEST(AreaRetryPlan, WorkedExampleUnderOwnRun) {
  const std::string input = std::string(R"({"runId":"R","keys":)") + std::string(kWorkedKeys) + "}";
  EXPECT_EQ(plan(input),
            R"({"runId":"R","resubmit":[)"
            R"({"key":"k1","attempt":3,"idempotencyKey":"51f30c9b19593e3ea33cedc769f33f236f38aeb11115cc250bab55e3da53c844","reason":"failedSubmit"},)"
            R"({"key":"k3","attempt":2,"idempotencyKey":"1980292594e1563d950d4b296383393647428022692fbbbf68a0267de6300742","reason":"uncertain"}],)"
            R"("exhausted":["k2"],"heldUncertain":[],"attempts":{"k1":3,"k2":3,"k3":2,"k4":2}})");
}

// Under the fresh run F, k1's idempotency key changes with the run id, and the uncertain k3 is
// held back instead of resent.
TEST(AreaRetryPlan, WorkedExampleUnderFreshRun) {
  const std::string input = std::string(R"({"runId":null,"freshRunId":"F","keys":)") + std::string(kWorkedKeys) + "}";
  EXPECT_EQ(plan(input),
            R"({"runId":"F","resubmit":[)"
            R"({"key":"k1","attempt":3,"idempotencyKey":"a5f6c6ceb51f684eaf4b53c4da3967d270e82e39a56d60fbe9ae70f33267510b","reason":"failedSubmit"}],)"
            R"("exhausted":["k2"],"heldUncertain":["k3"],"attempts":{"k1":3,"k2":3,"k3":2,"k4":2}})");
}

// The decisions, written without idempotency keys: "key@attempt:reason" per resubmit entry.
std::string decisions(std::string_view keys, std::string_view run = R"("runId":"R")") {
  const std::string out = plan("{" + std::string(run) + R"(,"keys":)" + std::string(keys) + "}");
  if (out.starts_with("ERROR")) return out;
  std::string summary;
  std::size_t at = 0;
  // Cuts each resubmit object down to key@attempt:reason; 7, 11 and 10 are the lengths of {"key":,
  // ,"attempt": and "reason":", and the key keeps its quotes.
  while ((at = out.find("{\"key\":", at)) != std::string::npos) {
    const std::size_t key_end = out.find(",\"attempt\":", at);
    const std::size_t attempt_end = out.find(",\"idempotencyKey\":", key_end);
    const std::size_t reason = out.find("\"reason\":\"", attempt_end) + 10;
    summary += out.substr(at + 7, key_end - at - 7) + "@" + out.substr(key_end + 11, attempt_end - key_end - 11) +
               ":" + out.substr(reason, out.find('"', reason) - reason) + " ";
    at = reason;
  }
  // The exhausted, heldUncertain and attempts parts are kept as printed.
  return summary + out.substr(out.find("\"exhausted\""));
}

// A failed submit resends as attempt + 1, a missing attempt counts as 1, and a failure at attempt
// 3 is exhausted instead. A key whose attempt is 1 is left out of attempts, as the attempt-0 and
// uncertain rows show.
TEST(AreaRetryPlan, DecisionTable) {
  struct Case {
    std::string_view keys;
    std::string_view expected;
  };
  // An uncertain submit resends at the same attempt however large, unless a job state is known:
  // completed ends it and failed resends as computeFailed. When entries of one key merge,
  // uncertain beats failed, the first job state given stands and the largest attempt is kept.
  // Resubmits follow input order while attempts are sorted by bytes, so "B" precedes "a". An array
  // entry reads as key, submit, job state, attempt; {"failed":null} is the tag form of "failed".
  const Case cases[] = {
      // failed submit at attempts 0, 2 and 3
      {R"([{"key":"a","submit":"failed","attempt":0}])",
       R"("a"@1:failedSubmit "exhausted":[],"heldUncertain":[],"attempts":{}})"},
      {R"([{"key":"a","submit":"failed","attempt":2}])",
       R"("a"@3:failedSubmit "exhausted":[],"heldUncertain":[],"attempts":{"a":3}})"},
      {R"([{"key":"a","submit":"failed","attempt":3}])", R"("exhausted":["a"],"heldUncertain":[],"attempts":{"a":3}})"},
      {R"([{"key":"a","submit":"failed"}])",
       R"("a"@2:failedSubmit "exhausted":[],"heldUncertain":[],"attempts":{"a":2}})"},
      // a failed submit ignores the job state
      {R"([{"key":"a","submit":"failed","jobStatus":"completed","attempt":1}])",
       R"("a"@2:failedSubmit "exhausted":[],"heldUncertain":[],"attempts":{"a":2}})"},
      // uncertain: resent under the same attempt without a cap
      {R"([{"key":"a","submit":"uncertain","attempt":7}])",
       R"("a"@7:uncertain "exhausted":[],"heldUncertain":[],"attempts":{"a":7}})"},
      {R"([{"key":"a","submit":"uncertain"}])", R"("a"@1:uncertain "exhausted":[],"heldUncertain":[],"attempts":{}})"},
      {R"([{"key":"a","submit":"uncertain","jobStatus":"completed"}])",
       R"("exhausted":[],"heldUncertain":[],"attempts":{}})"},
      {R"([{"key":"a","submit":"uncertain","jobStatus":"failed"}])",
       R"("a"@2:computeFailed "exhausted":[],"heldUncertain":[],"attempts":{"a":2}})"},
      // accepted without a job state: nothing to do
      {R"([{"key":"a","submit":"accepted","attempt":4}])", R"("exhausted":[],"heldUncertain":[],"attempts":{"a":4}})"},
      // merging: uncertain wins over failed; the first job state stands; the larger attempt
      {R"([{"key":"a","submit":"failed"},{"key":"a","submit":"uncertain"}])",
       R"("a"@1:uncertain "exhausted":[],"heldUncertain":[],"attempts":{}})"},
      {R"([{"key":"a","submit":"accepted","jobStatus":"completed"},{"key":"a","submit":"accepted","jobStatus":"failed"}])",
       R"("exhausted":[],"heldUncertain":[],"attempts":{}})"},
      {R"([{"key":"a","submit":"accepted"},{"key":"a","submit":"accepted","jobStatus":"failed"},{"key":"a","submit":"accepted","jobStatus":"completed"}])",
       R"("a"@2:computeFailed "exhausted":[],"heldUncertain":[],"attempts":{"a":2}})"},
      {R"([{"key":"a","submit":"failed","attempt":2},{"key":"a","submit":"failed","attempt":null},{"key":"a","submit":"failed","attempt":1}])",
       R"("a"@3:failedSubmit "exhausted":[],"heldUncertain":[],"attempts":{"a":3}})"},
      // completed before failed
      {R"([{"key":"a","submit":"accepted","jobStatus":"completed","attempt":2},{"key":"a","submit":"accepted","jobStatus":"failed","attempt":1}])",
       R"("exhausted":[],"heldUncertain":[],"attempts":{"a":2}})"},
      // attempts in byte order, lists in input order
      {R"([{"key":"ab","submit":"failed"},{"key":"a","submit":"failed"},{"key":"B","submit":"failed"},{"key":"\u00e9","submit":"failed"}])",
       R"("ab"@2:failedSubmit "a"@2:failedSubmit "B"@2:failedSubmit "é"@2:failedSubmit "exhausted":[],"heldUncertain":[],"attempts":{"B":2,"a":2,"ab":2,"é":2}})"},
      // the array and tag forms
      {R"([["a","failed"],["b",{"failed":null},null,2],["c",{"accepted":null},{"failed":null}]])",
       R"("a"@2:failedSubmit "b"@3:failedSubmit "c"@2:computeFailed "exhausted":[],"heldUncertain":[],"attempts":{"a":2,"b":3,"c":2}})"},
      // strings escaped on output
      {R"([{"key":"q\"\\\n\u0001","submit":"failed"}])",
       R"("q\"\\\n\u0001"@2:failedSubmit "exhausted":[],"heldUncertain":[],"attempts":{"q\"\\\n\u0001":2}})"},
  };
  // Each row goes through decisions under run id R.
  for (const auto& c : cases) EXPECT_EQ(decisions(c.keys), c.expected) << c.keys;
  // Under a fresh run an uncertain key is held back, not counted.
  EXPECT_EQ(decisions(R"([{"key":"a","submit":"uncertain","attempt":2},{"key":"b","submit":"uncertain"}])",
                      R"("freshRunId":"F")"),
            R"("exhausted":[],"heldUncertain":["a","b"],"attempts":{"a":2}})");
}

// The input is an object or an array [runId, freshRunId, keys], and whitespace around it is
// allowed. A null or absent runId falls back to freshRunId, a present runId wins over it, and an
// empty id from either one is an error rather than a fallback.
TEST(AreaRetryPlan, RunIdChoice) {
  EXPECT_EQ(plan(R"({"runId":"R"})"), R"({"runId":"R","resubmit":[],"exhausted":[],"heldUncertain":[],"attempts":{}})");
  EXPECT_EQ(plan(" [\"R\"] \n\t\r"), R"({"runId":"R","resubmit":[],"exhausted":[],"heldUncertain":[],"attempts":{}})");
  EXPECT_EQ(plan(R"([null,"F",[]])"), R"({"runId":"F","resubmit":[],"exhausted":[],"heldUncertain":[],"attempts":{}})");
  EXPECT_EQ(plan(R"({"runId":null,"freshRunId":"F"})"),
            R"({"runId":"F","resubmit":[],"exhausted":[],"heldUncertain":[],"attempts":{}})");
  EXPECT_EQ(plan(R"({"runId":"R","freshRunId":"F"})"),
            R"({"runId":"R","resubmit":[],"exhausted":[],"heldUncertain":[],"attempts":{}})");
  // Errors in the plan carry the prefix "retry plan: ", while reader errors carry "retry plan
  // input: ".
  const std::string no_run = "ERROR retry plan: the schedule has no run id and no fresh run id was given";
  const std::string empty = "ERROR retry plan: the run id is empty";
  EXPECT_EQ(plan("{}"), no_run);
  EXPECT_EQ(plan("[]"), no_run);
  EXPECT_EQ(plan(R"({"runId":null,"freshRunId":null,"keys":[]})"), no_run);
  EXPECT_EQ(plan(R"({"runId":"","freshRunId":"F"})"), empty);
  EXPECT_EQ(plan(R"({"freshRunId":""})"), empty);
}

TEST(AreaRetryPlan, ReaderMessagesWithPositions) {
  // Positions: just after a scalar or a key; an array or object found where another kind belongs
  // at its opening bracket; a syntax fault just after the offending byte.
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  // Fields are checked for presence, duplicates and unknown names, and variants, array lengths and
  // u32 bounds are checked as well. 1.5, 2e0 and "2" are all refused as attempts, with 2e0 echoed
  // as 2.0.
  const Case cases[] = {
      {R"({"keys":[{"submit":"failed"}]})", "missing field `key` at line 1 column 28"},
      {R"({"keys":[{"key":"a"}]})", "missing field `submit` at line 1 column 20"},
      {R"({"runId":"R","runId":"S"})", "duplicate field `runId` at line 1 column 20"},
      {R"({"keys":[{"key":"a","key":"b"}]})", "duplicate field `key` at line 1 column 25"},
      {"{\"runId\":\"R\",\n  \"note\":1}", "unknown field `note`, expected one of `runId`, `freshRunId`, `keys` at line 2 column 8"},
      {"{\"keys\":[\n{\"key\":\"a\",\"submit\":\"failed\",\"note\":1}]}",
       "unknown field `note`, expected one of `key`, `submit`, `jobStatus`, `attempt` at line 2 column 35"},
      {R"({"keys":[{"key":"a","submit":"done"}]})",
       "unknown variant `done`, expected one of `accepted`, `failed`, `uncertain` at line 1 column 35"},
      {R"({"keys":[{"key":"a","submit":{"done":null}}]})",
       "unknown variant `done`, expected one of `accepted`, `failed`, `uncertain` at line 1 column 36"},
      {R"({"keys":[{"key":"a","submit":"failed","jobStatus":"running"}]})",
       "unknown variant `running`, expected `completed` or `failed` at line 1 column 59"},
      {R"({"keys":[["a"]]})", "invalid length 1, expected struct KeyState with 4 elements at line 1 column 14"},
      {R"({"keys":[[]]})", "invalid length 0, expected struct KeyState with 4 elements at line 1 column 11"},
      {"5", "invalid type: integer `5`, expected struct RetryPlanInput at line 1 column 1"},
      {"\"R\"", "invalid type: string \"R\", expected struct RetryPlanInput at line 1 column 3"},
      {R"({"keys":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"keys":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
      {R"({"keys":[true]})", "invalid type: boolean `true`, expected struct KeyState at line 1 column 13"},
      {R"({"keys":[{"key":"a","submit":null}]})", "invalid type: null, expected variant identifier at line 1 column 33"},
      {R"({"keys":[{"key":"a","submit":1}]})", "invalid type: integer `1`, expected variant identifier at line 1 column 30"},
      {R"({"keys":[{"key":"a","submit":"failed","jobStatus":[]}]})",
       "invalid type: sequence, expected variant identifier at line 1 column 50"},
      {R"({"keys":[{"key":"a","submit":"failed","attempt":1.5}]})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 51"},
      {R"({"keys":[{"key":"a","submit":"failed","attempt":2e0}]})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 51"},
      {R"({"keys":[{"key":"a","submit":"failed","attempt":"2"}]})",
       "invalid type: string \"2\", expected u32 at line 1 column 51"},
      {R"({"keys":[{"key":"a","submit":"failed","attempt":-1}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 50"},
      {R"({"keys":[{"key":"a","submit":"failed","attempt":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 58"},
      {R"({"runId":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"keys":[{"key":7,"submit":"failed"}]})", "invalid type: integer `7`, expected a string at line 1 column 17"},
      {R"({"keys":[{"key":"a","submit":{"failed":1}}]})", "invalid type: integer `1`, expected unit at line 1 column 40"},
      {R"({"keys":[{"key":"a","submit":{}}]})", "expected value at line 1 column 31"},
      {R"({"keys":[{"key":"a","submit":{"failed":null,"x":null}}]})", "expected value at line 1 column 44"},
      {R"({"runId":"R"} x)", "trailing characters at line 1 column 15"},
      {R"({"runId":"R"}{})", "trailing characters at line 1 column 14"},
      {R"(["R",null,[],1])", "trailing characters at line 1 column 14"},
      {R"({"keys":[["a","failed",null,1,2]]})", "trailing characters at line 1 column 31"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"runId":"R",})", "trailing comma at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan(c.input), "ERROR retry plan input: " + std::string(c.message)) << c.input;
}

TEST(AreaRetryPlan, RepeatedKeysStayLinear) {
  // 100 000 entries of one key and a 100 000-member key list: one merged entry, one decision.
  std::string one = "[";
  // 100 000 accepted entries of one key at attempt 1, then a failed one at attempt 2.
  for (int k = 0; k < 100000; ++k) one += R"({"key":"same","submit":"accepted","attempt":1},)";
  one += R"({"key":"same","submit":"failed","attempt":2}])";
  // All of them merge into one entry, failed with largest attempt 2, so there is one resubmit at
  // 3.
  EXPECT_EQ(decisions(one), R"("same"@3:failedSubmit "exhausted":[],"heldUncertain":[],"attempts":{"same":3}})");
  std::string many = R"({"runId":"R","keys":[)";
  // 100 000 distinct keys, all accepted with no job state and the default attempt, so none of them
  // makes a decision or shows in attempts.
  for (int k = 0; k < 100000; ++k) many += R"({"key":"k)" + std::to_string(k) + R"(","submit":"accepted"},)";
  // k0 again: this failed job at attempt 3 merges with k0's first entry, and the key is exhausted.
  many += R"({"key":"k0","submit":"accepted","jobStatus":"failed","attempt":3}]})";
  EXPECT_EQ(plan(many), R"({"runId":"R","resubmit":[],"exhausted":["k0"],"heldUncertain":[],"attempts":{"k0":3}})");
  // A key state of 100 000 members stops at the first repeated one.
  std::string wide = R"({"runId":"R","keys":[{"key":"a","submit":"failed")";
  // The attempt field repeated 100 000 times in one key state.
  for (int k = 0; k < 100000; ++k) wide += R"(,"attempt":1)";
  wide += "}]}";
  // Column 71 is the closing quote of the second "attempt", just after the first repeated key.
  EXPECT_EQ(plan(wide), "ERROR retry plan input: duplicate field `attempt` at line 1 column 71");
}

}  // namespace
