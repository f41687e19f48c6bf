/*
 * Reads JSON text in one forward pass, either into the pieces a caller asks for, into a whole
 * Content tree, or past a value without keeping it. The reader methods share the cursor pos_ over
 * text_, and nested containers also share depth_budget_ and the two element stacks. A container is
 * read with enter, then next_element, or next_key and colon, before each value, then leave and
 * end_seq or end_map. Errors are thrown as ReadFailure: the reader gives them a byte index, the
 * free functions leave them unplaced, and error_text turns the index into a line and column.
 */
#include "kelvo/config/json_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "kelvo/platform/utf8.hpp"

namespace kelvo::config::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Gives 0 to 15, or -1 for a byte that is no hex digit; hex4 relies on the negative result to spot
// a bad escape.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1e0 .. 1e308, each the double nearest to the power of ten.
const std::array<double, 309>& pow10_table() {
  // Built once, on first use; the language makes the initialization of a local static safe across
  // threads. Parsing the text of each power avoids the rounding errors that repeated
  // multiplication by ten would gather.
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int k = 0; k <= 308; ++k) {
      // The longest text, 1e308, takes five characters. No terminator is written, so from_chars
      // gets its end from the returned size.
      char buf[8];
      auto n = fmt::format_to_n(buf, sizeof buf, "1e{}", k).size;
      std::from_chars(buf, buf + n, t[static_cast<std::size_t>(k)]);
    }
    return t;
  }();
  return table;
}

constexpr std::uint64_t kLowBits = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Of eight bytes read in memory order (little-endian), the high bit of each that is a quote, a backslash or
// a control character. A byte after such a byte may be marked too, never one before: the lowest mark is the
// first such byte.
constexpr std::uint64_t plain_run_ends(std::uint64_t w) {
  // XOR turns a byte equal to the sought character into zero and leaves other bytes non-zero.
  const std::uint64_t quote = w ^ (kLowBits * '"');
  const std::uint64_t backslash = w ^ (kLowBits * '\\');
  // Subtracting 1 from a zero byte, or 0x20 from a control byte, borrows and sets its high bit:
  // 0x0A - 0x20 gives 0xEA. The masks with the inverted words drop bytes whose high bit was set
  // beforehand, so bytes of non-ASCII characters do not end a run. A borrow travels only toward
  // higher bytes, which is why false marks can appear only after a real one.
  const std::uint64_t found =
      ((quote - kLowBits) & ~quote) | ((backslash - kLowBits) & ~backslash) | ((w - kLowBits * 0x20) & ~w);
  return found & kHighBits;
}

// Clamps to the int32 limits, so an exponent far out of range stays huge with its sign and does
// not wrap to a plausible one.
std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

void append_escaped_control(std::string& out, std::uint32_t cp) {
  switch (cp) {
    case 0:
      out += "\\0";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      out += fmt::format("\\u{{{:x}}}", cp);
  }
}

// Appends `s`, escaping C0 and C1 control characters and DEL (and, when `quotes`, `"` and `\`).
void append_escaped(std::string& out, std::string_view s, bool quotes) {
  for (std::size_t k = 0; k < s.size(); ++k) {
    auto c = static_cast<unsigned char>(s[k]);
    if (c < 0x20 || c == 0x7F) {
      append_escaped_control(out, c);
    } else if (quotes && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == 0xC2 && k + 1 < s.size() && static_cast<unsigned char>(s[k + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[k + 1]) <= 0x9F) {
      append_escaped_control(out, static_cast<unsigned char>(s[k + 1]));
      ++k;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Failures and found texts

void fail(std::string message) {
  // Thrown without a place; place_after_close can fill in the index later, once the reader knows
  // where it stands.
  throw ReadFailure{std::move(message), false, 0};
}

std::string error_text(std::string_view text, const ReadFailure& failure) {
  std::size_t i = std::min(failure.index, text.size());
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < i; ++k) {
    if (text[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return fmt::format("{} at line {} column {}", failure.message, line, i - start_of_line);
}

// Prints the shortest digits that read back as the same double, without an exponent. The
// scientific form is split into bare digits and a power of ten, and the point is then put where
// the power says.
std::string found_float(double v) {
  if (std::isnan(v)) return "floating point `NaN`";
  if (std::isinf(v)) return v < 0 ? "floating point `-inf`" : "floating point `inf`";
  // The longest shortest-form double, such as -1.7976931348623157e+308, has 24 characters, so the
  // conversion cannot run out of room.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  std::size_t k = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    k = 1;
  }
  std::string digits;
  for (; k < sci.size() && sci[k] != 'e'; ++k)
    if (sci[k] != '.') digits.push_back(sci[k]);
  int exp = 0;
  std::string_view e = sci.substr(k + 1);
  // from_chars takes a minus sign but no plus; without this step 1.5e+03 would leave exp at 0.
  if (!e.empty() && e[0] == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp);
  auto nd = static_cast<int>(digits.size());
  if (exp >= 0) {
    // No digits remain after the point, so zeros fill up to the units place: 1.5e+03 has digits 15
    // and exp 3, which gives 1500, and .0 is added below.
    if (nd <= exp + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exp + 1 - nd), '0');
    } else {
      // The first exp + 1 digits are the whole part: 1.25e+01 has digits 125 and exp 1, which
      // gives 12.5.
      out.append(digits, 0, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exp + 1));
    }
  } else {
    out += "0.";
    // A negative power needs one zero fewer than its size after the point: 1.5e-03 gives two zeros
    // and then 15, so 0.0015.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  if (out.find('.') == std::string::npos) out += ".0";
  return "floating point `" + out + "`";
}

std::string_view bounded_prefix(std::string_view value) {
  if (value.size() <= quoted_prefix_bytes) return value;
  // value[end] is the first byte left out, and it exists because the value is longer than the
  // limit. While it is a continuation byte (10xxxxxx) the cut lies inside a character, so it moves
  // back until the lead byte is left out too. The result can thus be a few bytes shorter than the
  // limit.
  std::size_t end = quoted_prefix_bytes;
  // Never cut a UTF-8 character (nor a C1 control written as two bytes) in two.
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  return value.substr(0, end);
}

// What follows a cut value: "…" inside the quotes, and the whole length after them.
std::string cut_suffix(std::string_view value, std::string_view quote) {
  // Tests the same limit as bounded_prefix, so the ellipsis and the byte count appear exactly when
  // something was cut. The count is that of the raw value, before escaping.
  if (value.size() <= quoted_prefix_bytes) return std::string(quote);
  return fmt::format("\u2026{} ({} bytes)", quote, value.size());
}

std::string found_string(std::string_view value) {
  std::string out = "string \"";
  append_escaped(out, bounded_prefix(value), true);
  out += cut_suffix(value, "\"");
  return out;
}

// Leaves quotes and backslashes unescaped, since it adds no quotes of its own; unknown_variant
// puts the result between backticks.
std::string quote_plain(std::string_view value) {
  std::string out;
  append_escaped(out, bounded_prefix(value), false);
  out += cut_suffix(value, "");
  return out;
}

std::string quote_bounded(std::string_view value) {
  std::string out = "\"";
  append_escaped(out, bounded_prefix(value), true);
  out += cut_suffix(value, "\"");
  return out;
}

// Uses the wording that TextReader::fail_invalid_type builds from raw text, so a change to one
// needs the same change in the other if messages are to agree.
std::string found_text(const Content& v) {
  switch (v.kind) {
    case Content::Kind::Null:
      return "null";
    case Content::Kind::Bool:
      return v.b ? "boolean `true`" : "boolean `false`";
    case Content::Kind::U64:
      return fmt::format("integer `{}`", v.u);
    case Content::Kind::I64:
      return fmt::format("integer `{}`", v.i);
    case Content::Kind::F64:
      return found_float(v.f);
    case Content::Kind::String:
      return found_string(v.s);
    case Content::Kind::Seq:
      return "sequence";
    case Content::Kind::Map:
      return "map";
  }
  return "null";
}

void fail_invalid_type(const std::string& found, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", found, expected));
}
void fail_invalid_value(const std::string& found, std::string_view expected) {
  fail(fmt::format("invalid value: {}, expected {}", found, expected));
}
void fail_invalid_length(std::size_t n, std::string_view expected) {
  fail(fmt::format("invalid length {}, expected {}", n, expected));
}

// ---------------------------------------------------------------------------------------------------------
// Text reader: places and scalars

void TextReader::fail_peek(std::string message) const {
  // For a byte that was looked at but not eaten: the index goes one past it, so the reported
  // column counts that byte. At the end of the text it stays at the text's size.
  throw ReadFailure{std::move(message), true, std::min(text_.size(), pos_ + 1)};
}

void TextReader::fail_here(std::string message) const {
  // Uses the cursor as it stands. Where the offending byte was just eaten, this gives the same
  // place as fail_peek before eating it.
  throw ReadFailure{std::move(message), true, pos_};
}

int TextReader::peek_value() {
  int c = skip_ws();
  if (c == kEnd) fail_peek(std::string(kEofValue));
  return c;
}

// Gives a failure raised elsewhere the place the reader has after the container's closer. In a
// list, a comma and the whitespace behind it are passed as well: in [1, 2], a failure noted after
// the 1 is placed at index 4, at the 2. If neither is found, only whitespace is skipped.
void TextReader::place_after_close(ReadFailure& f, char closer) {
  int c = skip_ws();
  if (c == closer) {
    eat();
  } else if (closer == ']' && c == ',') {
    eat();
    skip_ws();
  }
  f.placed = true;
  f.index = pos_;
}

// Takes the letters after the first, which the caller has eaten. A wrong letter is eaten before
// the failure, so its column is counted. Nothing after the last letter is examined: the x in nullx
// is left for whatever reads next.
void TextReader::read_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) fail_here(std::string(kEofValue));
    char c = text_[pos_++];
    if (c != expected) fail_here("expected ident");
  }
}

// False means that at most whitespace was passed and the value is still to be read. Once an n is
// seen there is no way back: anything but null throws.
bool TextReader::take_null() {
  if (skip_ws() != 'n') return false;
  eat();
  read_ident("ull");
  return true;
}

std::uint16_t TextReader::hex4() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    fail_here(std::string(kEofString));
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(static_cast<unsigned char>(text_[pos_ + static_cast<std::size_t>(k)]));
    if (h < 0) ok = false;
    // A bad digit is -1 and adds 15 here, which does no harm because ok already rules the result
    // out. Four digits fill at most 16 bits.
    v = (v << 4) | (h & 0xF);
  }
  pos_ += 4;
  if (!ok) fail_here(std::string(kInvalidEscape));
  return static_cast<std::uint16_t>(v);
}

void TextReader::unicode_escape(std::string& out) {
  std::uint32_t n1 = hex4();
  // A trailing surrogate cannot begin a pair, so it is refused before the leading range is looked
  // at.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) fail_here(std::string(kLoneSurrogate));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    utf8::append(out, n1);
    return;
  }
  // A leading surrogate: a trailing one must follow as a second \u escape.
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= text_.size()) fail_here(std::string(kEofString));
    char c = text_[pos_++];
    if (c != expected) fail_here("unexpected end of hex escape");
  }
  std::uint32_t n2 = hex4();
  if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here(std::string(kLoneSurrogate));
  // Each half carries ten bits of the code point less 0x10000. For D83D and DE00 these are 0x3D
  // and 0x200, which join to 0xF600 and give U+1F600.
  utf8::append(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

std::string TextReader::read_string_body() {
  std::string out;
  read_string_into(out);
  return out;
}

// Starts just after the opening quote, appends to out and eats the closing quote. Each round
// copies one plain run and then handles the byte that ended it: a quote finishes, a backslash is
// decoded, and a control character or the end of the text throws. After a throw, out may hold part
// of the string.
void TextReader::read_string_into(std::string& out) {
  const std::size_t start = out.size();
  const std::size_t n = text_.size();
  // Escapes always add valid UTF-8: only a text with bytes beyond ASCII copied from the input is checked.
  std::uint64_t beyond_ascii = 0;
  for (;;) {
    std::size_t i = pos_;
    // Eight bytes at a time up to the byte that ends the plain run; the byte loop does the last few bytes.
    if constexpr (std::endian::native == std::endian::little) {
      while (n - i >= 8) {
        std::uint64_t w;
        std::memcpy(&w, text_.data() + i, 8);
        const std::uint64_t ends = plain_run_ends(w);
        if (ends != 0) {
          // The lowest mark is bit 7 of the first ending byte, so dividing its position by 8 gives
          // the number of plain bytes before it: with a quote in the third byte, bit 23 gives 2.
          const auto plain = static_cast<unsigned>(std::countr_zero(ends)) / 8;
          // The mask keeps only the bytes before the end of the run, so non-ASCII text beyond it
          // does not force a check of this string. plain is at most 7, which keeps the shift below
          // 64.
          if (plain != 0) beyond_ascii |= w & ((std::uint64_t{1} << (8 * plain)) - 1);
          i += plain;
          break;
        }
        beyond_ascii |= w;
        i += 8;
      }
    }
    while (i < n) {
      auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      // Single bytes land in the lowest byte of the word, whose top bit is part of kHighBits, so
      // one test at the closing quote covers both loops.
      beyond_ascii |= c;
      ++i;
    }
    out.append(text_.data() + pos_, i - pos_);
    pos_ = i;
    if (pos_ == n) fail_here(std::string(kEofString));
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      // Validity is checked once, over what this call appended, so a bad sequence is reported
      // after the closing quote and not at its own byte.
      if ((beyond_ascii & kHighBits) != 0 && !utf8::is_valid(std::string_view(out).substr(start)))
        fail_here("invalid unicode code point");
      return;
    }
    if (c != '\\') fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
    if (pos_ >= n) fail_here(std::string(kEofString));
    char e = text_[pos_++];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u':
        unicode_escape(out);
        break;
      default:
        fail_here(std::string(kInvalidEscape));
    }
  }
}

// Follows the same grammar as read_string_into but keeps nothing and does not check UTF-8, so a
// string with invalid bytes can be skipped although reading it would throw. The two must accept
// the same escapes.
void TextReader::skip_string() {
  const std::size_t n = text_.size();
  for (;;) {
    while (pos_ < n) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == n) fail_here(std::string(kEofString));
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c != '\\') fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
    if (pos_ >= n) fail_here(std::string(kEofString));
    char e = text_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        hex4();  // the code point itself is not checked for a skipped value
        break;
      default:
        fail_here(std::string(kInvalidEscape));
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Numbers. The significand is kept in 64 bits (digits beyond it are dropped and counted in the exponent)
// and scaled by powers of ten.

namespace {
// Tells whether a * 10 + digit would exceed the maximum, without computing it. The limit is
// 18446744073709551615, so after 1844674407370955161 a 5 still fits and a 6 does not.
bool overflows_u64(std::uint64_t a, int digit) {
  constexpr std::uint64_t m = std::numeric_limits<std::uint64_t>::max();
  return a >= m / 10 && (a > m / 10 || static_cast<std::uint64_t>(digit) > m % 10);
}
// The same test for exponents: after 214748364 a 7 fits and an 8 does not.
bool overflows_i32(std::int32_t a, int digit) {
  constexpr std::int32_t m = std::numeric_limits<std::int32_t>::max();
  return a >= m / 10 && (a > m / 10 || digit > m % 10);
}
}  // namespace

// Computes significand * 10^exponent and applies the sign last, so a negative zero keeps its sign.
// Most inputs need one multiplication or division by a table entry; only exponents beyond 308 in
// size take further rounds.
double TextReader::f64_from_parts(bool positive, std::uint64_t significand, std::int64_t exponent64) {
  std::int32_t exponent = saturate_i32(exponent64);
  double f = static_cast<double>(significand);
  const auto& pow10 = pow10_table();
  for (;;) {
    // Widened first, because the size of the smallest int32 does not fit in an int32.
    std::int64_t mag = exponent < 0 ? -static_cast<std::int64_t>(exponent) : exponent;
    if (mag <= 308) {
      if (exponent >= 0) {
        f *= pow10[static_cast<std::size_t>(mag)];
        if (std::isinf(f)) fail_here("number out of range");
      } else {
        f /= pow10[static_cast<std::size_t>(mag)];
      }
      break;
    }
    // Zero stays zero under any scale, so 0e400 is accepted. This also ends the loop early for
    // tiny values: 1e-2000000000 reaches zero after two divisions.
    if (f == 0.0) break;
    if (exponent >= 0) fail_here("number out of range");
    // Scales down in steps the table can serve: 1e-310 becomes 1e-308 with exponent -2, and the
    // next round divides by 100.
    f /= 1e308;
    exponent += 308;
  }
  return positive ? f : -f;
}

// Starts at the e. starting is the power of ten already owed by the digits read: 1.5e3 arrives as
// 15 with -1, and the exponent 3 makes it 15 * 10^2.
double TextReader::read_exponent(bool positive, std::uint64_t significand, std::int64_t starting) {
  eat();  // 'e' or 'E'
  bool positive_exp = true;
  int c = peek();
  if (c == '+') {
    eat();
  } else if (c == '-') {
    eat();
    positive_exp = false;
  }
  if (pos_ >= text_.size()) fail_here(std::string(kEofValue));
  c = static_cast<unsigned char>(text_[pos_++]);
  if (!is_digit(c)) fail_here(std::string(kInvalidNumber));
  std::int32_t exp = c - '0';
  while (is_digit(peek())) {
    int digit = peek() - '0';
    eat();
    // The exponent no longer fits in an int32. That is an error only for a non-zero number with a
    // positive exponent; otherwise the value is zero, and the remaining digits are eaten so that
    // the cursor ends behind the number.
    if (overflows_i32(exp, digit)) {
      if (significand != 0 && positive_exp) fail_here("number out of range");
      while (is_digit(peek())) eat();
      return positive ? 0.0 : -0.0;
    }
    exp = exp * 10 + digit;
  }
  std::int64_t final_exp = positive_exp ? starting + exp : starting - exp;
  return f64_from_parts(positive, significand, saturate_i32(final_exp));
}

double TextReader::read_decimal(bool positive, std::uint64_t significand, std::int64_t exponent_before) {
  eat();  // '.'
  std::int64_t after = 0;
  while (is_digit(peek())) {
    int digit = peek() - '0';
    // The digit is dropped together with the rest of the fraction, and after stays put: digits to
    // the right of the last kept one do not change its scale.
    if (overflows_u64(significand, digit)) {
      // Further digits cannot be kept.
      while (is_digit(peek())) eat();
      if (peek() == 'e' || peek() == 'E')
        return read_exponent(positive, significand, exponent_before + after);
      return f64_from_parts(positive, significand, exponent_before + after);
    }
    eat();
    significand = significand * 10 + static_cast<std::uint64_t>(digit);
    --after;
  }
  // JSON wants at least one digit after the point. The message tells a text that ends there from
  // one that goes on with something else.
  if (after == 0) {
    if (pos_ < text_.size()) fail_peek(std::string(kInvalidNumber));
    fail_peek(std::string(kEofValue));
  }
  if (peek() == 'e' || peek() == 'E') return read_exponent(positive, significand, exponent_before + after);
  return f64_from_parts(positive, significand, exponent_before + after);
}

// Reads from the first digit; the caller has eaten any minus sign and passes it as positive =
// false. Whole numbers stay exact as U64 or I64 where they fit, and everything with a point, an
// exponent or too many digits becomes F64.
Number TextReader::read_number(bool positive) {
  Number out;
  out.kind = Number::Kind::F64;
  if (pos_ >= text_.size()) fail_here(std::string(kEofValue));
  int c = static_cast<unsigned char>(text_[pos_++]);
  std::uint64_t significand = 0;
  if (c == '0') {
    // A zero must stand alone before the point or exponent, so 01 is refused.
    if (is_digit(peek())) fail_peek(std::string(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    while (is_digit(peek())) {
      int digit = peek() - '0';
      if (overflows_u64(significand, digit)) {
        // Beyond 64 bits: the rest of the integer part only scales the significand.
        std::int64_t exponent = 0;
        // The digit that did not fit has not been eaten yet, so it is counted too:
        // 18446744073709551616 becomes 1844674407370955161 with exponent 1.
        while (is_digit(peek())) {
          eat();
          if (exponent < std::numeric_limits<std::int32_t>::max()) ++exponent;
        }
        if (peek() == '.') {
          out.f = read_decimal(positive, significand, exponent);
        } else if (peek() == 'e' || peek() == 'E') {
          out.f = read_exponent(positive, significand, exponent);
        } else {
          out.f = f64_from_parts(positive, significand, exponent);
        }
        return out;
      }
      eat();
      significand = significand * 10 + static_cast<std::uint64_t>(digit);
    }
  } else {
    fail_here(std::string(kInvalidNumber));
  }
  int next = peek();
  if (next == '.') {
    out.f = read_decimal(positive, significand, 0);
  } else if (next == 'e' || next == 'E') {
    out.f = read_exponent(positive, significand, 0);
  } else if (positive) {
    out.kind = Number::Kind::U64;
    out.u = significand;
  } else {
    // Negates in unsigned arithmetic, which wraps without undefined behavior. 5 gives -5, and
    // 9223372036854775808 gives the smallest int64. One more wraps to a positive number, and 0
    // stays 0; both go to the F64 branch.
    auto neg = static_cast<std::int64_t>(std::uint64_t{0} - significand);
    if (neg >= 0) {
      out.f = -static_cast<double>(significand);  // below the signed range, or -0
    } else {
      out.kind = Number::Kind::I64;
      out.i = neg;
    }
  }
  return out;
}

Number TextReader::read_number_value() {
  if (peek() == '-') {
    eat();
    return read_number(false);
  }
  return read_number(true);
}

// Does no range check: 1e999 passes here, although read_number would refuse it.
void TextReader::skip_number() {
  // At the first digit (after a consumed '-'). Checks the form only.
  int c = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : 0;
  if (c == '0') {
    if (is_digit(peek())) fail_peek(std::string(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    fail_here(std::string(kInvalidNumber));
  }
  if (peek() == '.') {
    eat();
    bool digit = false;
    while (is_digit(peek())) {
      eat();
      digit = true;
    }
    // A text that ends after the point is also called an invalid number here, while read_decimal
    // reports the end of the text.
    if (!digit) fail_peek(std::string(kInvalidNumber));
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    int d = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : 0;
    if (!is_digit(d)) fail_here(std::string(kInvalidNumber));
    while (is_digit(peek())) eat();
  }
}

// Must be called with the cursor on the value's first byte, whitespace already passed. A scalar is
// read in full so that the message can quote it, which means a malformed one throws its own error
// and not the type error.
void TextReader::fail_invalid_type(std::string_view expected) {
  std::string found;
  int c = peek();
  switch (c) {
    case 'n':
      eat();
      read_ident("ull");
      found = "null";
      break;
    case 't':
      eat();
      read_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      read_ident("alse");
      found = "boolean `false`";
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Number num = read_number_value();
      if (num.kind == Number::Kind::U64) {
        found = fmt::format("integer `{}`", num.u);
      } else if (num.kind == Number::Kind::I64) {
        found = fmt::format("integer `{}`", num.i);
      } else {
        found = found_float(num.f);
      }
      break;
    }
    case '"':
      eat();
      found = found_string(read_string_body());
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      fail_peek("expected value");
  }
  // The place is behind a scalar, but at the opening bracket of a list or map, which is named
  // without being eaten.
  fail_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

// ---------------------------------------------------------------------------------------------------------
// Structure

void TextReader::enter() {
  // Limits how deeply read_content can recurse. The budget is lowered before the test, so with 3
  // left the third enter in a row throws.
  if (--depth_budget_ == 0) fail_peek("recursion limit exceeded");
  eat();
}

// The caller sets first to true before the loop. True leaves the cursor on the element's first
// byte; false leaves the bracket uneaten for end_seq. In [,1] the comma itself passes as the start
// of an element, and the value reader then refuses it.
bool TextReader::next_element(bool& first) {
  int c = skip_ws();
  if (c == ']') return false;
  if (c == ',' && !first) {
    eat();
    c = skip_ws();
  } else if (c != kEnd) {
    if (!first) fail_peek("expected `,` or `]`");
    first = false;
  } else {
    fail_peek(std::string(kEofList));
  }
  // Reached with a bracket only after a comma was eaten, since a bracket seen at the start has
  // already returned false.
  if (c == ']') fail_peek(std::string(kTrailingComma));
  if (c == kEnd) fail_peek(std::string(kEofValue));
  return true;
}

// Works like next_element for members and replaces key with the decoded name. The cursor then
// stands behind the key's closing quote, so colon must be called before the value is read.
// Repeated names are not noticed here.
bool TextReader::next_key(bool& first, std::string& key) {
  int c = skip_ws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    eat();
    c = skip_ws();
  } else if (c != kEnd) {
    if (!first) fail_peek("expected `,` or `}`");
    first = false;
  } else {
    fail_peek(std::string(kEofObject));
  }
  if (c == '"') {
    eat();
    key.clear();
    read_string_into(key);
    return true;
  }
  if (c == '}') fail_peek(std::string(kTrailingComma));
  if (c == kEnd) fail_peek(std::string(kEofValue));
  fail_peek("key must be a string");
}

void TextReader::colon() {
  int c = skip_ws();
  if (c == ':') {
    eat();
    return;
  }
  if (c == kEnd) fail_peek(std::string(kEofObject));
  fail_peek("expected `:`");
}

// Also serves a caller that stops before the list is finished. After two elements, [1,2,3] gives
// trailing characters and [1,2,] gives trailing comma, which is why it looks behind the comma.
void TextReader::end_seq() {
  int c = skip_ws();
  if (c == ']') {
    eat();
    return;
  }
  if (c == ',') {
    eat();
    if (skip_ws() == ']') fail_peek(std::string(kTrailingComma));
    fail_peek(std::string(kTrailingCharacters));
  }
  if (c == kEnd) fail_peek(std::string(kEofList));
  fail_peek(std::string(kTrailingCharacters));
}

void TextReader::end_map() {
  int c = skip_ws();
  if (c == '}') {
    eat();
    return;
  }
  // A comma is reported as trailing without a look at what follows it, unlike in end_seq.
  if (c == ',') fail_peek(std::string(kTrailingComma));
  if (c == kEnd) fail_peek(std::string(kEofObject));
  fail_peek(std::string(kTrailingCharacters));
}

// To be called after the outermost value; only whitespace may follow it.
void TextReader::finish() {
  if (skip_ws() != kEnd) fail_peek(std::string(kTrailingCharacters));
}

// On null it returns false and leaves out as it was; otherwise the old content is replaced.
bool TextReader::read_optional_string(std::string& out) {
  if (take_null()) return false;
  if (peek_value() != '"') fail_invalid_type("a string");
  eat();
  out.clear();
  read_string_into(out);
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// Whole values

Content TextReader::read_content() {
  Content v;
  int c = peek_value();
  switch (c) {
    case 'n':
      eat();
      read_ident("ull");
      // Returns the Content untouched, which relies on a newly made one having kind Null.
      return v;
    case 't':
      eat();
      read_ident("rue");
      v.kind = Content::Kind::Bool;
      v.b = true;
      return v;
    case 'f':
      eat();
      read_ident("alse");
      v.kind = Content::Kind::Bool;
      v.b = false;
      return v;
    case '"':
      eat();
      v.kind = Content::Kind::String;
      read_string_into(v.s);
      return v;
    case '[': {
      enter();
      v.kind = Content::Kind::Seq;
      // Nested lists gather on this same stack, so an inner list has to take its elements off
      // before the outer one pushes its next. In [1,[2,3]] the stack grows to 1, 2, 3, falls back
      // to 1, and then receives the inner list as one element.
      StackMark<Content> elements(element_stack_);
      bool first = true;
      while (next_element(first)) element_stack_.push_back(read_content());
      v.seq = elements.take();
      leave();
      end_seq();
      return v;
    }
    case '{': {
      enter();
      v.kind = Content::Kind::Map;
      StackMark<Entry> members(entry_stack_);
      bool first = true;
      std::string key;
      while (next_key(first, key)) {
        colon();
        // Every member is pushed, repeated keys included; to_boost_json is where the last one
        // wins. Nested maps have their own key string, so the recursion does not disturb this one.
        entry_stack_.push_back(Entry{std::move(key), read_content()});
        key.clear();
      }
      v.map = members.take();
      leave();
      end_map();
      return v;
    }
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    Number num = read_number_value();
    switch (num.kind) {
      case Number::Kind::U64:
        v.kind = Content::Kind::U64;
        v.u = num.u;
        break;
      case Number::Kind::I64:
        v.kind = Content::Kind::I64;
        v.i = num.i;
        break;
      case Number::Kind::F64:
        v.kind = Content::Kind::F64;
        v.f = num.f;
        break;
    }
    return v;
  }
  fail_peek("expected value");
}

// Nesting costs one byte on the heap per level and no recursion, and depth_budget_ is not touched.
// Each outer round passes one scalar or opens one container; the inner loop then closes whatever
// ends there and finds the next value.
void TextReader::skip_value() {
  // Iterative: `stack` holds the brackets of the arrays and objects still open.
  std::vector<char> stack;
  // The innermost open bracket is kept here and not on the stack, so a container without nested
  // ones never pushes.
  char enclosing = 0;
  for (;;) {
    int c = skip_ws();
    if (c == kEnd) fail_peek(std::string(kEofValue));
    char frame = 0;
    switch (c) {
      case 'n':
        eat();
        read_ident("ull");
        break;
      case 't':
        eat();
        read_ident("rue");
        break;
      case 'f':
        eat();
        read_ident("alse");
        break;
      case '-':
        eat();
        skip_number();
        break;
      case '"':
        eat();
        skip_string();
        break;
      case '[':
      case '{':
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        if (is_digit(c)) {
          skip_number();
          break;
        }
        fail_peek("expected value");
    }
    bool accept_comma;
    if (frame) {
      // Just after an opening bracket the container may close at once, but no comma is due.
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      return;
    }
    for (;;) {
      int n = skip_ws();
      if (n == ',' && accept_comma) {
        // The comma promises another value, so in [1,] the next round meets the bracket and
        // reports an expected value, where next_element would say trailing comma.
        eat();
        break;
      }
      if ((n == ']' && frame == '[') || (n == '}' && frame == '{')) {
        eat();
        // An empty stack means the outermost container has closed. In [[1],2] the first closing
        // bracket finds the outer one still stacked and goes on in it; the second finds nothing
        // and returns.
        if (stack.empty()) return;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (n == kEnd) fail_peek(std::string(frame == '[' ? kEofList : kEofObject));
      if (accept_comma) fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // The key and colon are passed here, so the next round begins at the member's value just as it
    // does for a list element.
    if (frame == '{') {
      int k = skip_ws();
      if (k == kEnd) fail_peek(std::string(kEofObject));
      if (k != '"') fail_peek("key must be a string");
      eat();
      skip_string();
      int col = skip_ws();
      if (col == kEnd) fail_peek(std::string(kEofObject));
      if (col != ':') fail_peek("expected `:`");
      eat();
    }
    // The container just opened or resumed is the innermost again; it moves to the stack only if
    // another one opens inside it.
    enclosing = frame;
  }
}

}  // namespace kelvo::config::json
