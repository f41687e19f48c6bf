/*
 * Decodes URL-encoded form bodies into the typed token and introspection requests. A body is first
 * split into decoded name and value pairs, then read_fields moves the wanted values into slots
 * that have the same index as their name. The decode functions insist on the first slot, the
 * required field, and pass on the optional ones as they are. Errors are returned as text for the
 * caller to report.
 */
#include "kelvo/oauth/form.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>

#include "kelvo/oauth/text.hpp"
#include "kelvo/platform/percent.hpp"

namespace kelvo::oauth {
namespace {

std::string form_decode(std::string_view text) {
  return percent_decode(text, true);
}

// Reads the named fields (each at most once) into the slots; every other field is ignored.
template <std::size_t N>
Result<void> read_fields(std::string_view body, const std::array<std::string_view, N>& names,
                         std::array<std::optional<std::string>, N>& slots) {
  for (auto& [name, value] : parse_form_urlencoded(body)) {
    for (std::size_t k = 0; k < N; ++k) {
      if (name != names[k]) continue;
      // Presence of the slot counts, not its content, so "scope=&scope=a" is refused: the first
      // pair has already stored an empty string.
      if (slots[k]) return make_error(fmt::format("duplicate field `{}`", names[k]));
      // Only the values of wanted fields are checked; invalid bytes in an ignored field do not
      // fail the request.
      if (!is_valid_utf8(value)) return make_error(fmt::format("invalid UTF-8 in field `{}`", names[k]));
      slots[k] = std::move(value);
      break;
    }
  }
  return {};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // The bound includes size() so that the last round may see an empty piece. For "a=1&" the second
  // round starts at 4, finds nothing to add and sets start to 5, which ends the loop.
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view pair_text = body.substr(start, end - start);
    if (!pair_text.empty()) {
      // Splitting comes before decoding, so an encoded "%26" or "%3D" stays part of the data. Only
      // the first "=" separates: "a=b=c" gives the name "a" and the value "b=c".
      const std::size_t eq = pair_text.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(form_decode(pair_text), std::string());
      } else {
        pairs.emplace_back(form_decode(pair_text.substr(0, eq)), form_decode(pair_text.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return pairs;
}

bool is_form_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view media = *content_type;
  if (const std::size_t semi = media.find(';'); semi != std::string_view::npos) media = media.substr(0, semi);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  constexpr std::string_view expected = "application/x-www-form-urlencoded";
  // Equal lengths keep the index into expected within range in the loop below.
  if (media.size() != expected.size()) return false;
  for (std::size_t i = 0; i < media.size(); ++i) {
    // The cast matters because std::tolower is undefined for negative char values. The expected
    // text is already in lower case, so only one side is converted.
    if (std::tolower(static_cast<unsigned char>(media[i])) != expected[i]) return false;
  }
  return true;
}

Result<TokenRequest> decode_token_request(std::string_view body) {
  static constexpr std::array<std::string_view, 3> names = {"grant_type", "client_id", "scope"};
  std::array<std::optional<std::string>, 3> slots;
  if (auto r = read_fields(body, names, slots); !r) return make_error(r.error());
  // Only a missing field is an error here; "grant_type=" passes with an empty string and is left
  // to the handler.
  if (!slots[0]) return make_error("missing field `grant_type`");
  return TokenRequest{std::move(*slots[0]), std::move(slots[1]), std::move(slots[2])};
}

Result<IntrospectionRequest> decode_introspection_request(std::string_view body) {
  static constexpr std::array<std::string_view, 1> names = {"token"};
  std::array<std::optional<std::string>, 1> slots;
  if (auto r = read_fields(body, names, slots); !r) return make_error(r.error());
  if (!slots[0]) return make_error("missing field `token`");
  return IntrospectionRequest{std::move(*slots[0])};
}

}  // namespace kelvo::oauth
