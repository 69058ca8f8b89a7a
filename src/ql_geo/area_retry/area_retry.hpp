// The rules every host applies alike around the keyed tile submits of an area run: the
// idempotency key of one submit attempt, the next step after one send, the wait before the next
// send under the same key, the per-key attempt cap, and the retry plan of a finished run.
// Everything here is pure: no state, no clock, no random draw (the host passes its own jitter).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ql_base/digest/digest.hpp"

namespace ql_geo::area_retry {

// Attempts per job key, the first included.
inline constexpr std::uint32_t MAX_ATTEMPTS = 3;
// Sends of one attempt; from this send on a transient failure is "uncertain", not "resend".
inline constexpr std::uint32_t MAX_SENDS = 6;
inline constexpr double kResendBase = 0.2;
inline constexpr double kResendCap = 30.0;
inline constexpr std::uint32_t kDoublingClamp = 16;
// Opens every idempotency-key preimage.
inline constexpr std::string_view kKeyDomain = "ql-idem-v1|";

// The Idempotency-Key of (run id, job key, attempt): SHA-256 of
// "ql-idem-v1|{run_id}|{job_key}|{attempt}", streamed, as 64 lowercase hex digits. The parts
// are not length-framed: "a|b" + "c" and "a" + "b|c" give the same key. That is the wire
// contract shared with the service, so it stays.
std::string idempotency_key(std::string_view run_id, std::string_view job_key, std::uint32_t attempt);

// The keys of one run: "ql-idem-v1|{run_id}|" is hashed once, and each key continues a copy of
// that state, so a long run id costs once per plan, not once per key.
class RunKeys {
 public:
  explicit RunKeys(std::string_view run_id);
  // idempotency_key(run_id, job_key, attempt).
  std::string key(std::string_view job_key, std::uint32_t attempt) const;

 private:
  ql_base::digest::Sha256Stream prefix_;
};

enum class SendStep : std::uint8_t { Resend, Uncertain, DefiniteFail, Accepted };
std::string_view tag(SendStep step) noexcept;

// The next step after one send. `answer` is a send-answer tag ("status", "before_send",
// "after_send", "unreadable_2xx"), matched byte for byte; `status` is the HTTP status that
// comes with "status". Errors: "send answer `status` needs an HTTP status" and
// "unknown send answer {quoted answer}".
std::expected<SendStep, std::string> classify_submit_send(std::string_view answer, std::uint32_t sends_done,
                                                          std::optional<std::uint16_t> status);

// The wait before the next send of the same attempt: the service's positive finite Retry-After
// as it is, otherwise (jitter_unit * 0.5 + 0.5) * min(0.2 * 2^min(sends_done - 1, 16), 30).
double submit_resend_delay_seconds(std::uint32_t sends_done, double jitter_unit,
                                   std::optional<double> retry_after_s) noexcept;

// The retry plan of a schedule document, as compact JSON, or the error text to raise.
std::expected<std::string, std::string> plan_retry_json(std::string_view input);

}  // namespace ql_geo::area_retry
