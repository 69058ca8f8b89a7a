#include "ql_geo/area_retry/area_retry.hpp"

#include <algorithm>
#include <cmath>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/digest/digest.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_geo::area_retry {

RunKeys::RunKeys(std::string_view run_id) {
  prefix_.update(kKeyDomain);
  prefix_.update(run_id);
  prefix_.update(std::string_view("|", 1));
}

std::string RunKeys::key(std::string_view job_key, std::uint32_t attempt) const {
  char digits[10];
  std::size_t n = 0;
  do {
    digits[9 - n++] = static_cast<char>('0' + attempt % 10);
    attempt /= 10;
  } while (attempt != 0);
  ql_base::digest::Sha256Stream h(prefix_);
  h.update(job_key);
  h.update(std::string_view("|", 1));
  h.update(std::string_view(digits + 10 - n, n));
  const auto digest = h.finish();
  return ql_base::digest::to_hex(digest);
}

std::string idempotency_key(std::string_view run_id, std::string_view job_key, std::uint32_t attempt) {
  return RunKeys(run_id).key(job_key, attempt);
}

std::string_view tag(SendStep step) noexcept {
  switch (step) {
    case SendStep::Resend: return "resend";
    case SendStep::Uncertain: return "uncertain";
    case SendStep::DefiniteFail: return "definite_fail";
    case SendStep::Accepted: return "accepted";
  }
  return "resend";
}

std::expected<SendStep, std::string> classify_submit_send(std::string_view answer, std::uint32_t sends_done,
                                                          std::optional<std::uint16_t> status) {
  // A transient failure is sent again until the send cap, then its outcome is unknown.
  const SendStep transient = sends_done < MAX_SENDS ? SendStep::Resend : SendStep::Uncertain;
  if (answer == "status") {
    if (!status) return std::unexpected(std::string("send answer `status` needs an HTTP status"));
    const std::uint16_t s = *status;
    if (s >= 200 && s <= 299) return SendStep::Accepted;
    // Too-many-requests asks for a later send, however many were made: no send cap.
    if (s == 429) return SendStep::Resend;
    if (s >= 500 && s <= 599) return transient;
    return SendStep::DefiniteFail;
  }
  if (answer == "before_send" || answer == "after_send" || answer == "unreadable_2xx") return transient;
  std::string message = "unknown send answer ";
  message += ql_base::debug_quote::quoted(answer);
  return std::unexpected(std::move(message));
}

double submit_resend_delay_seconds(std::uint32_t sends_done, double jitter_unit,
                                   std::optional<double> retry_after_s) noexcept {
  // The service's own delay wins as it is (no cap, no jitter); the host bounds its waits by its
  // own deadline.
  if (retry_after_s && std::isfinite(*retry_after_s) && *retry_after_s > 0.0) return *retry_after_s;
  const std::uint32_t n = sends_done == 0 ? 0 : sends_done - 1;
  // Scaling by a power of two is exact, so every host gets the same base.
  const double base = std::min(std::ldexp(kResendBase, static_cast<int>(std::min(n, kDoublingClamp))), kResendCap);
  return (jitter_unit * 0.5 + 0.5) * base;
}

}  // namespace ql_geo::area_retry
