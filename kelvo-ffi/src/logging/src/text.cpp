/*
 * Turns numbers, quoted text, event targets and source paths into the text pieces of a log line.
 * Floats are first split into shortest round-trip digits and a decimal exponent; the debug and
 * plain forms then differ only in how they lay these out and in how they show whole values. The
 * append functions write straight to the caller's string, and the functions returning a string
 * wrap them. Quoting and target cutting step through the text with the UTF-8 decoder, which
 * advances the position, so they cut and copy at the boundaries it reports.
 */
#include "text.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "kelvo/platform/utf8.hpp"

namespace kelvo::logging {

namespace {
// Control and non-printable characters: controls, format characters, surrogates, private use, unassigned
// code points, line and paragraph separators, and space separators other than the blank.
bool is_printable(char32_t cp) noexcept {
  // Let through first, because the blank belongs to the space separators refused below.
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

constexpr char kHex[] = "0123456789abcdef";

// Digits and decimal exponent of the shortest round-trip form of a finite, non-zero magnitude:
// value = 0.d1d2d3... * 10^(exp + 1), i.e. d1 stands at position 10^exp.
struct Decimal {
  // Not NUL-terminated; count says how many are used. Shortest round-trip digits of a double
  // number at most 17.
  char digits[24];
  std::size_t count = 0;
  int exp = 0;
  std::string_view view() const noexcept { return {digits, count}; }
};

// Splits the scientific text of to_chars: 1234.5 gives 1.2345e+03, hence digits 12345 and exp 3.
// Precondition: finite and not zero.
Decimal shortest_decimal(double magnitude) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));  // d[.ddd]e(+|-)xx
  Decimal d;
  std::size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.' && d.count < sizeof d.digits) d.digits[d.count++] = c;
  std::string_view ex = s.substr(e + 1);
  bool neg = !ex.empty() && ex[0] == '-';
  // from_chars accepts no plus sign, so the sign is taken off and applied afterwards.
  if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
  int v = 0;
  std::from_chars(ex.data(), ex.data() + ex.size(), v);
  d.exp = neg ? -v : v;
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  return d;
}

// Positional notation of a decimal, with a fractional part only when one remains; whether it has one.
bool append_positional(std::string& out, const Decimal& d) {
  const std::string_view digits = d.view();
  const int n = static_cast<int>(digits.size());
  // For 1.5e-5 the digits are 15 and exp is -5, so four zeros follow the point: 0.000015.
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exp - 1), '0');
    out += digits;
    return true;
  }
  // All digits lie before the point: 100 has the single digit 1 and exp 2, so two zeros are added.
  if (n <= d.exp + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(d.exp + 1 - n), '0');
    return false;
  }
  // 1234.5 has exp 3: the first four digits go before the point and the 5 after it.
  out += digits.substr(0, static_cast<std::size_t>(d.exp + 1));
  out += '.';
  out += digits.substr(static_cast<std::size_t>(d.exp + 1));
  return true;
}

bool append_non_finite(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}
}  // namespace

void append_float_debug(std::string& out, double value) {
  if (append_non_finite(out, value)) return;
  const double m = std::fabs(value);
  // signbit rather than a comparison with zero, so that negative zero keeps its sign and reads
  // -0.0.
  if (std::signbit(value)) out += '-';
  if (m == 0) {
    out += "0.0";
    return;
  }
  const Decimal d = shortest_decimal(m);
  // Zero is below 1e-4 too, but has already returned above.
  if (m >= 1e16 || m < 1e-4) {
    out += d.digits[0];
    if (d.count > 1) {
      out += '.';
      out += d.view().substr(1);
    }
    out += 'e';
    // The exponent of a double lies between -324 and 308, so four characters are enough; to_chars
    // writes no plus sign, giving 1e16.
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, d.exp);
    out.append(buf, r.ptr);
    return;
  }
  if (!append_positional(out, d)) out += ".0";
}

void append_float_plain(std::string& out, double value) {
  if (append_non_finite(out, value)) return;
  const double m = std::fabs(value);
  if (std::signbit(value)) out += '-';
  if (m == 0) {
    out += '0';
    return;
  }
  append_positional(out, shortest_decimal(m));
}

std::string float_debug(double value) {
  std::string out;
  append_float_debug(out, value);
  return out;
}

std::string float_plain(double value) {
  std::string out;
  append_float_plain(out, value);
  return out;
}

void append_uint128(std::string& out, unsigned __int128 value) {
  // The largest value, 2^128 - 1, has 39 digits. They are written from the end backwards, lowest
  // digit first.
  char buf[40];
  char* p = buf + sizeof buf;
  // The body runs at least once, so zero yields one digit.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  out.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

void append_int128(std::string& out, __int128 value) {
  if (value >= 0) {
    append_uint128(out, static_cast<unsigned __int128>(value));
    return;
  }
  // negate in unsigned arithmetic so the most negative value works too
  out += '-';
  append_uint128(out, -static_cast<unsigned __int128>(value));
}

std::string uint128_decimal(unsigned __int128 value) {
  std::string out;
  append_uint128(out, value);
  return out;
}

std::string int128_decimal(__int128 value) {
  std::string out;
  append_int128(out, value);
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    // Whole runs of plain characters are copied at once; the quote, the backslash, DEL and
    // everything outside ASCII take the decoding path below.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {  // printable ASCII: as it is
      std::size_t end = pos + 1;
      while (end < text.size()) {
        const auto c = static_cast<unsigned char>(text[end]);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
        ++end;
      }
      out.append(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    // decode moves pos past the sequence it read, so the start is kept to copy the original bytes
    // later.
    const std::size_t start = pos;
    const utf8::Decoded decoded = utf8::decode(text, pos);
    char32_t cp = decoded.code_point;
    switch (cp) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (!decoded.valid) {
      out.append(utf8::kReplacementText);  // bytes that were not UTF-8
    } else if (is_printable(cp)) {
      out.append(text.substr(start, pos - start));
    } else {
      out += "\\u{";
      // Six hex digits cover the highest code point, 10FFFF. They come out lowest first and are
      // then written in reverse: 0x1F is stored as f, 1 and read back as 1f.
      char buf[8];
      int k = 0;
      do {
        buf[k++] = kHex[cp & 0xF];
        cp >>= 4;
      } while (cp != 0);
      while (k > 0) out += buf[--k];
      out += '}';
    }
  }
  out += '"';
}

void append_shown_target(std::string& out, std::string_view target) {
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < target.size() && chars < kMaxShownTargetChars) {
    utf8::decode(target, pos);
    ++chars;
  }
  // The loop used up the text within the limit, so exactly 72 characters stay whole and the 73rd
  // causes the cut.
  if (pos >= target.size()) {
    out.append(target);
    return;
  }
  out.append(target.substr(0, pos));
  out += "\xE2\x80\xA6";  // U+2026
}

std::optional<std::string_view> file_basename(std::string_view path) noexcept {
  // From the end: trailing separators and "." components (other than a leading one) are no components.
  std::string_view p = path;
  // Each round strips one trailing component: for a/b/. the last one is a dot, p becomes a/b, and
  // the next round returns b. The result is a view into the caller's path.
  for (;;) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) return std::nullopt;  // empty, or a root only
    const std::size_t slash = p.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (last == ".") {
      if (slash == std::string_view::npos) return std::nullopt;  // the leading current-directory component
      p = p.substr(0, slash);
      continue;
    }
    if (last == ".." || !utf8::is_valid(last)) return std::nullopt;
    return last;
  }
}

}  // namespace kelvo::logging
