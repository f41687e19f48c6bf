/*
 * Reads the first PEM document of a text into its label and decoded bytes, and writes bytes back
 * as PEM. Writing takes two steps: pem_length gives the exact size to reserve in the SecretText,
 * then write_pem appends to it. The two must change together, or the buffer may move and leave an
 * unwiped copy.
 */
#include "pem.hpp"

#include <fmt/format.h>

#include "base64.hpp"
#include "kelvo/platform/base64.hpp"

namespace kelvo::oauth::detail {
namespace {

constexpr std::string_view begin_marker = "-----BEGIN ";
constexpr std::string_view end_marker = "-----END ";
constexpr std::string_view dashes = "-----";

}  // namespace

Result<PemDocument> read_pem(std::string_view text) {
  const std::size_t begin = text.find(begin_marker);
  if (begin == std::string_view::npos) return make_error("no PEM document found (no \"-----BEGIN\" line)");
  const std::size_t label_start = begin + begin_marker.size();
  const std::size_t label_end = text.find(dashes, label_start);
  const std::size_t line_end = text.find('\n', label_start);
  // The closing dashes must stand on the same line as the label; otherwise dashes of a later line
  // would be taken for them.
  if (label_end == std::string_view::npos || (line_end != std::string_view::npos && label_end > line_end)) {
    return make_error("malformed PEM begin line");
  }
  std::string label(text.substr(label_start, label_end - label_start));
  std::size_t body_start = label_end + dashes.size();
  // Only the line end may follow the begin marker.
  while (body_start < text.size() && (text[body_start] == ' ' || text[body_start] == '\t')) ++body_start;
  if (body_start < text.size() && text[body_start] == '\r') ++body_start;
  if (body_start >= text.size() || text[body_start] != '\n') return make_error("malformed PEM begin line");
  ++body_start;
  // The end line must repeat the label, so a document opened as one type cannot be closed by
  // another.
  const std::string end_line = fmt::format("{}{}{}", end_marker, label, dashes);
  const std::size_t body_end = text.find(end_line, body_start);
  if (body_end == std::string_view::npos) {
    return make_error(fmt::format("PEM document \"{}\" has no end line", label));
  }
  auto der = base64_decode_lines(text.substr(body_start, body_end - body_start));
  if (!der) return make_error(fmt::format("malformed base64 in the body of PEM document \"{}\"", label));
  return PemDocument{std::move(label), std::move(*der)};
}

std::size_t pem_length(std::string_view label, std::size_t n) {
  const std::size_t chars = base64::encoded_size(n, true);
  const std::size_t lines = (chars + 63) / 64;
  // Both marker lines count their LF, and the 2 is how much shorter END is than BEGIN. For "PUBLIC
  // KEY" and n = 100 that is 2 * 27 - 2 = 52, plus 136 characters and 3 line ends: 191.
  return 2 * (begin_marker.size() + label.size() + dashes.size() + 1) - 2 + chars + lines;
}

void write_pem(std::string_view label, const std::uint8_t* der, std::size_t n, SecretText& out) {
  std::string& s = out.str();
  s.append(begin_marker).append(label).append(dashes).push_back('\n');
  // 48 bytes give one full line of 64 characters.
  for (std::size_t i = 0; i < n; i += 48) {
    base64::append(s, der + i, n - i < 48 ? n - i : 48, base64::Alphabet::standard, true);
    s.push_back('\n');
  }
  s.append(end_marker).append(label).append(dashes).push_back('\n');
}

}  // namespace kelvo::oauth::detail
