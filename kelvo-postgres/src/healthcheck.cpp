#include "kelvo/postgres/healthcheck.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/postgres/blocking.hpp"
#include "pq.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_postgres::postgres_dependency::healthcheck";
}

namespace kelvo::postgres {
namespace ev = kelvo::events;
namespace {

constexpr std::chrono::milliseconds retry_pause{100};

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// key=value form: every value of the key "password" becomes "***"; everything else is kept as written.
std::string mask_keyword_form(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t start = i;
    while (i < n && is_space(s[i])) ++i;
    std::size_t key_begin = i;
    while (i < n && s[i] != '=' && !is_space(s[i])) ++i;
    std::string_view key = s.substr(key_begin, i - key_begin);
    std::size_t j = i;
    while (j < n && is_space(s[j])) ++j;
    if (j >= n || s[j] != '=') {  // not a keyword pair: keep the rest as it is
      out.append(s.substr(start));
      break;
    }
    ++j;
    while (j < n && is_space(s[j])) ++j;
    std::size_t value_begin = j;
    if (j < n && s[j] == '\'') {
      ++j;
      while (j < n && s[j] != '\'') j += (s[j] == '\\' && j + 1 < n) ? 2 : 1;
      if (j < n) ++j;
    } else {
      while (j < n && !is_space(s[j])) j += (s[j] == '\\' && j + 1 < n) ? 2 : 1;
    }
    out.append(s.substr(start, value_begin - start));
    out.append(key == "password" ? std::string_view("***") : s.substr(value_begin, j - value_begin));
    i = j;
  }
  return out;
}

std::string mask_uri(std::string_view s, std::size_t scheme_end) {
  std::string out(s.substr(0, scheme_end));
  std::string_view rest = s.substr(scheme_end);
  // The user information ends at the last at sign of the authority; a password written with a slash in it
  // pushes that sign further, so without one in the authority the last of the whole text counts.
  std::size_t authority_end = rest.find_first_of("/?#");
  std::size_t at = rest.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos) at = rest.rfind('@');
  std::size_t consumed = 0;
  if (at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    std::size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) {
      out.append(userinfo.substr(0, colon + 1));
      out.append("***");
    } else {
      out.append(userinfo);
    }
    consumed = at;
  }
  std::string_view tail = rest.substr(consumed);
  std::size_t q = tail.find('?');
  if (q == std::string_view::npos) {
    out.append(tail);
    return out;
  }
  out.append(tail.substr(0, q + 1));
  std::string_view query = tail.substr(q + 1);
  bool first = true;
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && param.substr(0, eq) == "password") {
      out.append(param.substr(0, eq + 1));
      out.append("***");
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

}  // namespace

std::string mask_connection_string(std::string_view s) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (starts_with_nocase(s, scheme)) return mask_uri(s, scheme.size());
  }
  return mask_keyword_form(s);
}

std::string format_budget_ms(std::uint64_t ms) {
  if (ms == 0) return "0ns";
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string out = fmt::format("{}", ms / 1000);
  if (std::uint64_t frac = ms % 1000; frac != 0) {
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    out += '.' + f;
  }
  return out + "s";
}

Result<void> wait_until_ready(const std::string& identifier, const std::string& target,
                              std::uint64_t timeout_ms) {
  // A budget beyond what the clock can hold never runs out.
  const auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::duration::max());
  const auto budget =
      timeout_ms >= static_cast<std::uint64_t>(max_ms.count())
          ? rt::Clock::duration::max()
          : rt::Clock::duration(std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms)));
  auto attempt = [&](rt::Clock::duration left) -> std::optional<bool> {
    // Each attempt's handshake is bounded by the time left, at most the connect bound.
    const auto now = pq::Clock::now();
    const auto attempt_deadline =
        left > pq::default_connect_bound ? now + pq::default_connect_bound : now + left;
    std::string failure;
    try {
      auto conn = pq::Connection::open(target, attempt_deadline);
      try {
        conn.execute_batch("SELECT 1");
        return true;
      } catch (const pq::ClientError& e) {
        failure = std::string("postgres ping query failed: ") + e.what();
      }
    } catch (const pq::ClientError& e) {
      failure = std::string("postgres connect failed: ") + e.what();
    }
    KELVO_DEBUG(ev::field("subsystem", "postgres"), ev::field("error", failure),
                ev::field("dependency", identifier), ev::message("readiness probe failed (will retry)"));
    return std::nullopt;
  };
  if (rt::retry_until_blocking(budget, retry_pause, attempt)) return {};
  return make_error(
      fmt::format("[PostgresDependency-{}] postgres did not become ready within {}. "
                  "connection_string={}",
                  identifier, format_budget_ms(timeout_ms), mask_connection_string(target)));
}

awaitable<Result<void>> PostgresReadinessProbe::check(std::string identifier, std::string target,
                                                      std::uint64_t timeout_ms) const {
  using Outcome = rt::ThreadOutcome<Result<void>>;
  // Named before the co_await: g++ 12 mishandles lambda temporaries in a co_await expression.
  auto loop = [identifier = std::move(identifier), target = std::move(target), timeout_ms] {
    return wait_until_ready(identifier, target, timeout_ms);
  };
  auto o = co_await rt::on_new_thread(std::move(loop), worker_stack_size);
  switch (o.kind) {
    case Outcome::Kind::value:
      co_return std::move(*o.value);
    case Outcome::Kind::spawn_failed:
      throw Abort("failed to spawn thread: " + o.spawn_error);
    case Outcome::Kind::cancelled:
      detail::throw_cancelled();
    case Outcome::Kind::exception:
    case Outcome::Kind::lost:
      break;
  }
  co_return make_error("[PostgresDependency] readiness/health-check worker thread unexpectedly stopped.");
}

}  // namespace kelvo::postgres
