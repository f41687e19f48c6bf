// The JSON pull reader under every configuration record, and the buffered value it produces.
//
// The reader reads one text once, front to back. The first problem ends reading: it is thrown as a
// ReadFailure and becomes one error text "<message> at line L column C" (read_document). A failure raised
// while reading a record (a missing field, a buffered value of the wrong kind) carries no place yet; the
// innermost object or array read from the text that it passes through places it, after consuming its
// closing bracket when that comes next (TextReader::guard).
//
// Nesting: every array or object that is read or buffered takes one level of a budget of 128 (the top-level
// value is level 1; level 128 is refused). Values that are skipped are checked for form only, without a
// depth limit and without recursion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::config::json {

// ---------------------------------------------------------------------------------------------------------
// Failures

struct ReadFailure {
  std::string message;
  bool placed = false;
  std::size_t index = 0;  // byte index the position is computed from (column = bytes of its line before it)
};

// A failure without a place yet (record-level messages).
[[noreturn]] void fail(std::string message);

// "<message> at line L column C" for a failure placed in `text`.
std::string error_text(std::string_view text, const ReadFailure& failure);

// ---------------------------------------------------------------------------------------------------------
// Buffered values: kind and content of one JSON value, members in text order, repeated keys kept, integers
// kept apart from floating-point numbers.

struct Entry;

struct Content {
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Seq, Map };
  Kind kind = Kind::Null;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  std::string s;             // String
  std::vector<Content> seq;  // Seq
  std::vector<Entry> map;    // Map

  Content();
};

struct Entry {
  std::string key;
  Content value;
};

// Defined once Entry is complete.
inline Content::Content() : u(0) {}

// The found text of a value in "invalid type" and "invalid value" messages: "boolean `true`",
// "integer `-1`", "floating point `8080.0`", "string \"x\"", "null", "sequence", "map".
std::string found_text(const Content& value);
std::string found_float(double value);
std::string found_string(std::string_view value);
// A text quoted in a message with every control character escaped.
std::string quote_plain(std::string_view value);
// `value` in double quotes, escaped as found_string escapes it.
std::string quote_bounded(std::string_view value);
// Each of the three quotes at most the first quoted_prefix_bytes of a value (cut on a character boundary),
// then "…" and the value's whole length in bytes, so that a huge value never makes a huge text.
inline constexpr std::size_t quoted_prefix_bytes = 64;

[[noreturn]] void fail_invalid_type(const std::string& found, std::string_view expected);
[[noreturn]] void fail_invalid_value(const std::string& found, std::string_view expected);
[[noreturn]] void fail_invalid_length(std::size_t n, std::string_view expected);

// The top of a stack of buffered values from the mark's creation on: the values of one array or object
// being buffered, while the values nested in them come and go above. The mark's end removes them.
template <class T>
class StackMark {
 public:
  explicit StackMark(std::vector<T>& stack) : stack_(stack), base_(stack.size()) {}
  ~StackMark() { stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(base_), stack_.end()); }
  StackMark(const StackMark&) = delete;
  StackMark& operator=(const StackMark&) = delete;

  // Valid until the stack next grows.
  std::span<T> items() { return {stack_.data() + base_, stack_.size() - base_}; }
  // Moves the values into a vector of their own size.
  std::vector<T> take() {
    auto first = stack_.begin() + static_cast<std::ptrdiff_t>(base_);
    return std::vector<T>(std::make_move_iterator(first), std::make_move_iterator(stack_.end()));
  }

 private:
  std::vector<T>& stack_;
  std::size_t base_;
};

// ---------------------------------------------------------------------------------------------------------
// The text reader

struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

class TextReader {
 public:
  static constexpr int kEnd = -1;
  static constexpr int kDepthBudget = 128;

  explicit TextReader(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t pos() const { return pos_; }

  // Skips whitespace; the next byte (not consumed) or kEnd.
  int skip_ws() {
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
      ++pos_;
    }
    return kEnd;
  }
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEnd; }
  void eat() { ++pos_; }

  // A failure placed at the next byte (at the end of the text: its last byte).
  [[noreturn]] void fail_peek(std::string message) const;
  // A failure placed at the last byte consumed.
  [[noreturn]] void fail_here(std::string message) const;
  // At a value that is not of the expected kind: consumes it if it is a scalar, then fails with
  // "invalid type: <found>, expected <expected>" (placed before an array or object).
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  // Skips whitespace; fails with "EOF while parsing a value" at the end of the text.
  int peek_value();

  // Scalars. read_string_body follows the opening quote (consumed); read_ident the first letter.
  std::string read_string_body();
  // The same, appended to `out`.
  void read_string_into(std::string& out);
  void read_ident(std::string_view rest);
  Number read_number(bool positive);  // after the sign (consumed) or at the first digit
  // Reads a number at the next byte ('-' or a digit).
  Number read_number_value();
  // null, or consumes a value beginning with 'n' that must be null.
  bool take_null();

  // Structure. enter() takes one nesting level for the bracket at the next byte and consumes it.
  void enter();
  void leave() { ++depth_budget_; }
  // Element and member iteration after the opening bracket: true when an element follows (the reader
  // stands at it); next_key also reads the key (after which colon() reads the ':').
  bool next_element(bool& first);
  bool next_key(bool& first, std::string& key);
  void colon();
  // The closing bracket after a complete array or object.
  void end_seq();
  void end_map();

  // Runs `body` for an array or object whose opening bracket has been consumed: places a failure without a
  // place at this value (after its closing bracket when that is the next byte).
  template <class F>
  decltype(auto) guard(char closer, F&& body) {
    try {
      return body();
    } catch (ReadFailure& f) {
      if (!f.placed) place_after_close(f, closer);
      throw;
    }
  }

  // Whole values.
  Content read_content();  // buffers the value at the reader (depth-limited)
  void skip_value();       // checks the form of the value at the reader and skips it (no depth limit)
  void finish();           // only whitespace may follow the top-level value

  // Reads an optional string (null: none) at the reader.
  bool read_optional_string(std::string& out);

  // Scratch stack for the members of objects being buffered (see StackMark), reused for the whole text.
  std::vector<Entry>& entry_stack() noexcept { return entry_stack_; }

 private:
  void place_after_close(ReadFailure& f, char closer);
  void skip_string();
  void skip_number();
  std::uint16_t hex4();
  void unicode_escape(std::string& out);
  double f64_from_parts(bool positive, std::uint64_t significand, std::int64_t exponent);
  double read_exponent(bool positive, std::uint64_t significand, std::int64_t starting);
  double read_decimal(bool positive, std::uint64_t significand, std::int64_t exponent);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_budget_ = kDepthBudget;
  std::vector<Entry> entry_stack_;
  std::vector<Content> element_stack_;
};

}  // namespace kelvo::config::json
