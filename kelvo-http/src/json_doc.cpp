/*
 * Parses JSON text into a tree of Node values and offers what callers do with it: wording error
 * messages, converting to Boost.JSON values and picking out named fields. The parse function
 * drives Boost.JSON's event parser, whose handler keeps a stack of open containers and hands each
 * finished value to its parent. Objects are stored as lists of pairs in document order, so
 * duplicate keys survive parsing and record_fields can refuse them. The pointers record_fields
 * returns lead into the given Node, which has to outlive them and stay unchanged.
 */
#include "json_doc.hpp"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>

namespace kelvo::http::json {
namespace {

namespace bj = boost::json;

// Builds Nodes from the parser's events with an explicit stack of open containers.
struct Builder {
  // basic_parser requires its handler to define these four limits; the largest size_t value in
  // effect switches them off.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  struct Frame {
    Node node;
    std::string pending_key;  // objects: the key whose value comes next
  };
  // One frame per container that has begun but not ended, the innermost last; empty outside any
  // container.
  std::vector<Frame> stack;
  std::string key_buf;
  std::string str_buf;
  Node root;

  // Every finished value passes through here, scalar or container. It becomes the root when no
  // container is open, and otherwise goes to the innermost one.
  void put(Node n) {
    if (stack.empty()) {
      root = std::move(n);
      return;
    }
    Frame& top = stack.back();
    if (auto* a = std::get_if<Array>(&top.node.v)) {
      a->push_back(std::move(n));
    } else {
      // In an object the key event comes before the value, so pending_key already holds the key
      // for this value.
      std::get<Object>(top.node.v).emplace_back(std::move(top.pending_key), std::move(n));
      top.pending_key.clear();
    }
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) {
    stack.push_back(Frame{Node{Array{}}, {}});
    return true;
  }
  // The frame has to be popped before put runs, so that the node reaches its parent and not
  // itself. In {"a":[1]} the array leaves the stack first and is then stored under "a" in the
  // object's frame.
  bool close() {
    Node n = std::move(stack.back().node);
    stack.pop_back();
    put(std::move(n));
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  bool on_object_begin(bj::error_code&) {
    stack.push_back(Frame{Node{Object{}}, {}});
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }
  // The parser may deliver a long string in pieces. Pieces collect in str_buf, and on_string
  // brings only the last one, which is why it appends too.
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    str_buf.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    str_buf.append(s.data(), s.size());
    put(Node{std::move(str_buf)});
    // A moved-from string has an unspecified value, so it is cleared before the next string is
    // collected.
    str_buf.clear();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_buf.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    key_buf.append(s.data(), s.size());
    // The key moves into the frame because nested objects reuse key_buf: in {"a":{"b":1}} the
    // outer frame keeps "a" while "b" is read.
    stack.back().pending_key = std::move(key_buf);
    key_buf.clear();
    return true;
  }
  // The digits can be ignored here, as the complete number arrives through one of the three events
  // below.
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    // Non-negative integers are kept as unsigned, negative ones as signed.
    if (i >= 0) {
      put(Node{static_cast<std::uint64_t>(i)});
    } else {
      put(Node{i});
    }
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    put(Node{u});
    return true;
  }
  bool on_double(double d, bj::string_view, bj::error_code&) {
    put(Node{d});
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    put(Node{b});
    return true;
  }
  bool on_null(bj::error_code&) {
    put(Node{nullptr});
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// Line (from 1) and column (from 1, 0 before the first character of a line) of byte offset `at`.
std::string position(std::string_view text, std::size_t at) {
  std::size_t line = 1, col = 0;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return fmt::format("line {} column {}", line, col);
}

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

Result<Node> parse(std::string_view text) {
  bj::basic_parser<Builder> p(bj::parse_options{});
  bj::error_code ec;
  // The false says that no more text follows, so a number at the very end is completed and an
  // unfinished document is an error instead of a pause.
  std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (ec == bj::error::extra_data || (!ec && used < text.size())) {
    std::size_t at = used;
    while (at < text.size() && is_ws(text[at])) ++at;
    if (at < text.size()) return make_error("trailing characters at " + position(text, at + 1));
  } else if (ec) {
    // An error with all input consumed means the text broke off, and gets a wording of its own in
    // place of the parser's message.
    bool at_end = used >= text.size();
    std::string what = at_end ? std::string("EOF while parsing a value") : ec.message();
    return make_error(what + " at " + position(text, used));
  }
  return std::move(p.handler().root);
}

// Both integer types produce the same wording, so a message does not show whether the number was
// stored as signed or unsigned.
std::string describe(const Node& n) {
  struct V {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
    std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(double d) const { return fmt::format("floating point `{}`", d); }
    std::string operator()(const std::string& s) const { return fmt::format("string \"{}\"", s); }
    std::string operator()(const Array&) const { return "sequence"; }
    std::string operator()(const Object&) const { return "map"; }
  };
  return std::visit(V{}, n.v);
}

// A Node holding 5 where a string is wanted gives "invalid type: integer `5`, expected" followed
// by the caller's text.
std::string invalid_type(const Node& n, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(n), expected);
}

bj::value to_value(const Node& n) {
  struct V {
    bj::value operator()(std::nullptr_t) const { return nullptr; }
    bj::value operator()(bool b) const { return b; }
    bj::value operator()(std::int64_t i) const { return i; }
    bj::value operator()(std::uint64_t u) const { return u; }
    bj::value operator()(double d) const { return d; }
    bj::value operator()(const std::string& s) const { return bj::string(s); }
    bj::value operator()(const Array& a) const {
      bj::array out;
      out.reserve(a.size());
      for (const auto& e : a) out.push_back(to_value(e));
      return out;
    }
    bj::value operator()(const Object& o) const {
      bj::object out;
      // Assigning by key lets the last duplicate win: {"a":1,"a":2} becomes an object with a
      // single "a" of 2.
      for (const auto& [k, e] : o) out[k] = to_value(e);
      return out;
    }
  };
  return std::visit(V{}, n.v);
}

}  // namespace kelvo::http::json

namespace kelvo::http::json {

// Returns one pointer per name, in the order of names, with null for a field that is absent. With
// the names id and url, the object {"url":"/x"} gives null and a pointer to "/x", while the array
// ["7"] is read by position and gives a pointer to "7" and null. Keys that are not among the names
// are skipped.
Result<std::vector<const Node*>> record_fields(const Node& n, std::string_view record,
                                               std::initializer_list<std::string_view> names) {
  std::vector<const Node*> out(names.size(), nullptr);
  if (const Object* o = n.object()) {
    for (const auto& [key, value] : *o) {
      std::size_t i = 0;
      for (std::string_view name : names) {
        if (key == name) {
          // An explicit JSON null still sets a non-null pointer, so a repeated key is caught even
          // if its first value was null, and callers can tell null from absent.
          if (out[i] != nullptr) return make_error(fmt::format("duplicate field `{}`", name));
          out[i] = &value;
          break;
        }
        ++i;
      }
    }
    return out;
  }
  if (const Array* a = n.array()) {
    // More elements than names are refused, which also keeps the index into out within bounds; a
    // shorter array leaves the remaining pointers null.
    if (a->size() > names.size()) {
      return make_error(
          fmt::format("invalid length {}, expected {} with {} elements", a->size(), record, names.size()));
    }
    for (std::size_t i = 0; i < a->size(); ++i) out[i] = &(*a)[i];
    return out;
  }
  return make_error(invalid_type(n, record));
}

}  // namespace kelvo::http::json
