// Table-driven readers of records from the JSON text itself or from buffered values.
//
// A type becomes readable by a specialization that declares its shape:
//
//   RecordSpec<T>   a plain record: `expecting` ("struct <Name>"), `fields` (a tuple of Field, in declared
//                   order) and `array_form` (whether a JSON array of the field values is accepted).
//   FlatSpec<T>     a record with a flattened tagged part: `expecting`, its own `fields` and `flat`, the
//   member
//                   holding the tagged part (object form only; every other key is buffered for the part).
//   TaggedSpec<T>   a tagged record: `expecting` ("internally tagged enum <Name>"), `tag` (the tag key),
//                   `variants` (names in declared order) and `member`, the std::variant member whose
//                   alternatives are RecordSpec'd records (`expecting` "struct variant <Name>::<Variant>").
//   NameChoiceSpec<E> an enum read as one of a fixed set of names (`names`, in enumerator order).
//   UntaggedSpec<T> an untagged choice: `name` and `member`, the std::variant member whose alternatives are
//                   tried in order on the buffered value; the first that reads is taken.
//
// Then Codec<T>::from_text(reader) and Codec<T>::from_content(value) read it, and read_document<T>(text)
// reads a whole text. Failures are thrown as ReadFailure (json_reader.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "kelvo/config/json_reader.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::config::json {

// ---------------------------------------------------------------------------------------------------------
// Shapes

enum class Presence : std::uint8_t {
  Required,   // missing key: "missing field"; missing array element: "invalid length"
  Optional,   // an std::optional without default: missing key is none; the array element must be present
  Defaulted,  // missing key or trailing array element: the member keeps its default
};

template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view key;
  M R::*member;
  Presence presence;
  std::string_view alias = {};
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member, std::string_view alias = {}) {
  return {key, member, Presence::Required, alias};
}
template <class R, class M>
constexpr Field<R, M> optional(std::string_view key, M R::*member, std::string_view alias = {}) {
  return {key, member, Presence::Optional, alias};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member, std::string_view alias = {}) {
  return {key, member, Presence::Defaulted, alias};
}

template <class T>
struct RecordSpec;
template <class T>
struct FlatSpec;
template <class T>
struct TaggedSpec;
template <class T>
struct NameChoiceSpec;
template <class T>
struct UntaggedSpec;

template <class T>
concept PlainRecord = requires {
  RecordSpec<T>::fields;
};
template <class T>
concept FlatRecord = requires {
  FlatSpec<T>::flat;
};
template <class T>
concept TaggedRecord = requires {
  TaggedSpec<T>::member;
};
template <class T>
concept NameChoice = requires {
  NameChoiceSpec<T>::names;
};
template <class T>
concept UntaggedChoice = requires {
  UntaggedSpec<T>::member;
};

template <class T>
struct Codec;

// "unknown variant `v`, expected `a`", "... `a` or `b`", "... one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view value, const std::string_view* names, std::size_t count);
// "struct X with 1 element" / "struct X with N elements".
std::string with_elements(std::string_view expecting, std::size_t n);
// "1 element in sequence" / "N elements in sequence".
std::string in_sequence(std::size_t n);
[[noreturn]] void fail_duplicate(std::string_view key);
[[noreturn]] void fail_missing(std::string_view key);

// Buffered values reach the readers below by reference: a value that is not const is consumed (its texts
// and lists are moved into the record), a const one is copied from. Each buffered value is read once.
template <class C>
concept ContentRef = std::is_same_v<std::remove_const_t<C>, Content>;

namespace detail {

inline Entry& deref(Entry& e) {
  return e;
}
inline const Entry& deref(const Entry& e) {
  return e;
}
inline Entry& deref(Entry* e) {
  return *e;
}
inline const Entry& deref(const Entry* e) {
  return *e;
}

template <class Fields, class Fn, std::size_t... I>
bool dispatch_key(const Fields& fields, std::string_view key, Fn& fn, std::index_sequence<I...>) {
  [[maybe_unused]] auto try_one = [&](const auto& f, auto index) {
    if (key == f.key || (!f.alias.empty() && key == f.alias)) {
      fn(f, index);
      return true;
    }
    return false;
  };
  return (try_one(std::get<I>(fields), std::integral_constant<std::size_t, I>{}) || ...);
}

// Calls fn(field, index) for the field named by `key` (or its alias); false when no field has that key.
template <class Fields, class Fn>
bool dispatch_key(const Fields& fields, std::string_view key, Fn&& fn) {
  return dispatch_key(fields, key, fn, std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

template <class Fields, class Fn>
void for_each_field(const Fields& fields, Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::get<I>(fields), std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

template <class Fields>
constexpr std::size_t field_count = std::tuple_size_v<Fields>;

template <class Fields>
void check_missing(const Fields& fields, const std::array<bool, field_count<Fields>>& seen) {
  for_each_field(fields, [&](const auto& f, auto index) {
    if (!seen[index] && f.presence == Presence::Required) fail_missing(f.key);
  });
}

// Object form from the text, after the opening brace: own fields read at once, other keys handed to
// `other(key)` (which reads or skips the value after the colon).
template <class R, class Fields, class Other>
void read_members_text(TextReader& r, R& out, const Fields& fields, Other&& other) {
  std::array<bool, field_count<Fields>> seen{};
  bool first = true;
  std::string key;
  while (r.next_key(first, key)) {
    bool hit = dispatch_key(fields, key, [&](const auto& f, auto index) {
      if (seen[index]) fail_duplicate(f.key);
      seen[index] = true;
      r.colon();
      using M = typename std::decay_t<decltype(f)>::Member;
      out.*(f.member) = Codec<M>::from_text(r);
    });
    if (!hit) {
      r.colon();
      other(std::move(key));
    }
    key.clear();
  }
  check_missing(fields, seen);
}

// Object form from buffered entries: own fields read, other entries handed to `other(entry)`.
template <class R, class Fields, class Entries, class Other>
void read_members_content(Entries& entries, R& out, const Fields& fields, Other&& other) {
  std::array<bool, field_count<Fields>> seen{};
  for (auto& item : entries) {
    auto& e = deref(item);
    bool hit = dispatch_key(fields, e.key, [&](const auto& f, auto index) {
      if (seen[index]) fail_duplicate(f.key);
      seen[index] = true;
      using M = typename std::decay_t<decltype(f)>::Member;
      out.*(f.member) = Codec<M>::from_content(e.value);
    });
    if (!hit) other(e);
  }
  check_missing(fields, seen);
}

template <class R>
R record_from_entries(auto& entries) {
  R out{};
  read_members_content(entries, out, RecordSpec<R>::fields, [](const Entry&) {});
  return out;
}

// Array form from buffered elements; surplus elements: "invalid length n, expected m elements in sequence".
template <class R, ContentRef C>
R record_from_elements(C* elems, std::size_t n) {
  R out{};
  std::size_t k = 0;
  for_each_field(RecordSpec<R>::fields, [&](const auto& f, auto index) {
    using M = typename std::decay_t<decltype(f)>::Member;
    if (k < n) {
      out.*(f.member) = Codec<M>::from_content(elems[k++]);
    } else if (f.presence != Presence::Defaulted) {
      fail_invalid_length(
          index, with_elements(RecordSpec<R>::expecting, field_count<decltype(RecordSpec<R>::fields)>));
    }
  });
  if (k < n) fail_invalid_length(n, in_sequence(k));
  return out;
}

// Array form from the text, after the opening bracket; surplus elements are "trailing characters".
template <class R>
R record_from_text_elements(TextReader& r) {
  R out{};
  bool first = true;
  bool exhausted = false;
  for_each_field(RecordSpec<R>::fields, [&](const auto& f, auto index) {
    using M = typename std::decay_t<decltype(f)>::Member;
    if (!exhausted && r.next_element(first)) {
      out.*(f.member) = Codec<M>::from_text(r);
    } else {
      exhausted = true;
      if (f.presence != Presence::Defaulted)
        fail_invalid_length(
            index, with_elements(RecordSpec<R>::expecting, field_count<decltype(RecordSpec<R>::fields)>));
    }
  });
  r.end_seq();
  return out;
}

// Converts to the value `make` returns, so that an emplace constructs that value in place.
template <class F>
struct MadeBy {
  F make;
  operator std::invoke_result_t<F&>() { return make(); }
};
template <class F>
MadeBy(F) -> MadeBy<F>;

// Makes alternative `index` of `out` in place from fn.template operator()<Alternative>().
template <class Variant, class Fn>
void emplace_variant(Variant& out, std::size_t index, Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    static_cast<void>(((index == I ? (out.template emplace<I>(MadeBy{[&] {
                         return fn.template operator()<std::variant_alternative_t<I, Variant>>();
                       }}),
                                      true)
                                   : false) ||
                       ...));
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
}

template <class T>
using VariantOf = std::decay_t<decltype(std::declval<T&>().*(TaggedSpec<T>::member))>;

// The variant named by a buffered tag value: its name, or its index in declared order.
template <class T>
std::size_t variant_from_content(const Content& tag) {
  constexpr auto& names = TaggedSpec<T>::variants;
  if (tag.kind == Content::Kind::String) {
    for (std::size_t k = 0; k < names.size(); ++k)
      if (tag.s == names[k]) return k;
    fail(unknown_variant(tag.s, names.data(), names.size()));
  }
  if (tag.kind == Content::Kind::U64) {
    if (tag.u < names.size()) return static_cast<std::size_t>(tag.u);
    fail_invalid_value(fmt::format("integer `{}`", tag.u),
                       fmt::format("variant index 0 <= i < {}", names.size()));
  }
  fail_invalid_type(found_text(tag), "variant identifier");
}

// The variant named by a tag read from the text: a string only.
template <class T>
std::size_t variant_from_text(TextReader& r) {
  constexpr auto& names = TaggedSpec<T>::variants;
  if (r.peek_value() != '"') r.fail_invalid_type("variant identifier");
  r.eat();
  std::string s = r.read_string_body();
  for (std::size_t k = 0; k < names.size(); ++k)
    if (s == names[k]) return k;
  r.fail_here(unknown_variant(s, names.data(), names.size()));
}

// A tagged record from the entries of one object (a flattened part, or a tagged value's object form).
template <class T, class Entries>
void tagged_into(T& out, Entries& entries) {
  using E = std::remove_reference_t<decltype(deref(*std::begin(entries)))>;
  const Entry* tag = nullptr;
  std::size_t variant = 0;
  std::vector<E*> rest;
  rest.reserve(std::size(entries));
  for (auto& item : entries) {
    E& e = deref(item);
    if (e.key == TaggedSpec<T>::tag) {
      if (tag) fail_duplicate(TaggedSpec<T>::tag);
      tag = &e;
      variant = variant_from_content<T>(e.value);
    } else {
      rest.push_back(&e);
    }
  }
  if (!tag) fail_missing(TaggedSpec<T>::tag);
  emplace_variant(out.*(TaggedSpec<T>::member), variant,
                  [&]<class V>() { return record_from_entries<V>(rest); });
}

template <class T, class Entries>
T tagged_from_entries(Entries& entries) {
  T out{};
  tagged_into(out, entries);
  return out;
}

template <class T, ContentRef C>
T tagged_from_elements(C* elems, std::size_t n) {
  if (n == 0) fail_missing(TaggedSpec<T>::tag);
  std::size_t variant = variant_from_content<T>(elems[0]);
  T out{};
  emplace_variant(out.*(TaggedSpec<T>::member), variant,
                  [&]<class V>() { return record_from_elements<V>(elems + 1, n - 1); });
  return out;
}

template <class T>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------
// Scalars

template <>
struct Codec<std::string> {
  static std::string from_text(TextReader& r) {
    if (r.peek_value() != '"') r.fail_invalid_type("a string");
    r.eat();
    return r.read_string_body();
  }
  template <ContentRef C>
  static std::string from_content(C& c) {
    if (c.kind != Content::Kind::String) fail_invalid_type(found_text(c), "a string");
    return std::move(c.s);
  }
};

template <>
struct Codec<bool> {
  static bool from_text(TextReader& r) {
    int c = r.peek_value();
    if (c == 't') {
      r.eat();
      r.read_ident("rue");
      return true;
    }
    if (c == 'f') {
      r.eat();
      r.read_ident("alse");
      return false;
    }
    r.fail_invalid_type("a boolean");
  }
  static bool from_content(const Content& c) {
    if (c.kind != Content::Kind::Bool) fail_invalid_type(found_text(c), "a boolean");
    return c.b;
  }
};

template <class I>
struct IntegerName;
template <>
struct IntegerName<std::uint16_t> {
  static constexpr std::string_view value = "u16";
};
template <>
struct IntegerName<std::uint32_t> {
  static constexpr std::string_view value = "u32";
};
template <>
struct IntegerName<std::uint64_t> {
  static constexpr std::string_view value = "u64";
};
template <>
struct IntegerName<std::int32_t> {
  static constexpr std::string_view value = "i32";
};
template <>
struct IntegerName<std::int64_t> {
  static constexpr std::string_view value = "i64";
};

template <class I>
requires requires {
  IntegerName<I>::value;
}
struct Codec<I> {
  static constexpr std::string_view name = IntegerName<I>::value;

  // The integer or the message that refuses it.
  static bool convert(const Number& n, I& out, std::string& message) {
    if (n.kind == Number::Kind::U64) {
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        out = static_cast<I>(n.u);
        return true;
      }
      message = fmt::format("invalid value: integer `{}`, expected {}", n.u, name);
      return false;
    }
    if (n.kind == Number::Kind::I64) {
      if constexpr (std::is_signed_v<I>) {
        if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          out = static_cast<I>(n.i);
          return true;
        }
      }
      message = fmt::format("invalid value: integer `{}`, expected {}", n.i, name);
      return false;
    }
    message = fmt::format("invalid type: {}, expected {}", found_float(n.f), name);
    return false;
  }

  static I from_text(TextReader& r) {
    int c = r.peek_value();
    if (c != '-' && (c < '0' || c > '9')) r.fail_invalid_type(name);
    Number n = r.read_number_value();
    I out{};
    std::string message;
    if (!convert(n, out, message)) r.fail_here(std::move(message));
    return out;
  }
  static I from_content(const Content& c) {
    Number n;
    if (c.kind == Content::Kind::U64) {
      n.kind = Number::Kind::U64;
      n.u = c.u;
    } else if (c.kind == Content::Kind::I64) {
      n.kind = Number::Kind::I64;
      n.i = c.i;
    } else if (c.kind == Content::Kind::F64) {
      n.kind = Number::Kind::F64;
      n.f = c.f;
    } else {
      fail_invalid_type(found_text(c), name);
    }
    I out{};
    std::string message;
    if (!convert(n, out, message)) fail(std::move(message));
    return out;
  }
};

// Any JSON value, stored unchanged (an object's repeated key keeps its first place and its last value).
boost::json::value to_boost_json(const Content& c);

template <>
struct Codec<boost::json::value> {
  static boost::json::value from_text(TextReader& r) { return to_boost_json(r.read_content()); }
  static boost::json::value from_content(const Content& c) { return to_boost_json(c); }
};

// ---------------------------------------------------------------------------------------------------------
// Containers

// null is none; anything else is read as T.
template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> from_text(TextReader& r) {
    if (r.take_null()) return std::nullopt;
    return Codec<T>::from_text(r);
  }
  template <ContentRef C>
  static std::optional<T> from_content(C& c) {
    if (c.kind == Content::Kind::Null) return std::nullopt;
    return Codec<T>::from_content(c);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> from_text(TextReader& r) {
    if (r.peek_value() != '[') r.fail_invalid_type("a sequence");
    r.enter();
    std::vector<T> out = r.guard(']', [&] {
      std::vector<T> v;
      bool first = true;
      // Each element is made in its place in the vector (no move of a finished element).
      while (r.next_element(first)) v.emplace_back(detail::MadeBy{[&] { return Codec<T>::from_text(r); }});
      return v;
    });
    r.leave();
    r.end_seq();
    return out;
  }
  template <ContentRef C>
  static std::vector<T> from_content(C& c) {
    if (c.kind != Content::Kind::Seq) fail_invalid_type(found_text(c), "a sequence");
    std::vector<T> out;
    out.reserve(c.seq.size());
    for (auto& e : c.seq) out.emplace_back(detail::MadeBy{[&] { return Codec<T>::from_content(e); }});
    return out;
  }
};

// A JSON object keyed by strings (std::map or std::unordered_map); a repeated key keeps its last value.
template <class Map>
struct MapCodec {
  using V = typename Map::mapped_type;
  static Map from_text(TextReader& r) {
    if (r.peek_value() != '{') r.fail_invalid_type("a map");
    r.enter();
    Map out = r.guard('}', [&] {
      Map m;
      bool first = true;
      std::string key;
      while (r.next_key(first, key)) {
        r.colon();
        m.insert_or_assign(std::move(key), Codec<V>::from_text(r));
        key.clear();
      }
      return m;
    });
    r.leave();
    r.end_map();
    return out;
  }
  template <ContentRef C>
  static Map from_content(C& c) {
    if (c.kind != Content::Kind::Map) fail_invalid_type(found_text(c), "a map");
    Map out;
    for (auto& e : c.map) out.insert_or_assign(std::move(e.key), Codec<V>::from_content(e.value));
    return out;
  }
};

template <class V>
struct Codec<std::map<std::string, V>> : MapCodec<std::map<std::string, V>> {};
template <class V>
struct Codec<std::unordered_map<std::string, V>> : MapCodec<std::unordered_map<std::string, V>> {};

// A pair of texts: a JSON array of exactly two strings.
template <>
struct Codec<std::pair<std::string, std::string>> {
  static constexpr std::string_view expecting = "a tuple of size 2";
  static std::pair<std::string, std::string> from_text(TextReader& r) {
    if (r.peek_value() != '[') r.fail_invalid_type(expecting);
    r.enter();
    auto out = r.guard(']', [&] {
      std::pair<std::string, std::string> p;
      bool first = true;
      if (!r.next_element(first)) fail_invalid_length(0, expecting);
      p.first = Codec<std::string>::from_text(r);
      if (!r.next_element(first)) fail_invalid_length(1, expecting);
      p.second = Codec<std::string>::from_text(r);
      return p;
    });
    r.leave();
    r.end_seq();
    return out;
  }
  template <ContentRef C>
  static std::pair<std::string, std::string> from_content(C& c) {
    if (c.kind != Content::Kind::Seq) fail_invalid_type(found_text(c), expecting);
    std::pair<std::string, std::string> p;
    if (c.seq.empty()) fail_invalid_length(0, expecting);
    p.first = Codec<std::string>::from_content(c.seq[0]);
    if (c.seq.size() < 2) fail_invalid_length(1, expecting);
    p.second = Codec<std::string>::from_content(c.seq[1]);
    if (c.seq.size() > 2) fail_invalid_length(c.seq.size(), in_sequence(2));
    return p;
  }
};

// ---------------------------------------------------------------------------------------------------------
// Records

template <PlainRecord R>
struct Codec<R> {
  static R from_text(TextReader& r) {
    using S = RecordSpec<R>;
    int c = r.peek_value();
    if (c == '{') {
      r.enter();
      R out = r.guard('}', [&] {
        R v{};
        detail::read_members_text(r, v, S::fields, [&](std::string&&) { r.skip_value(); });
        return v;
      });
      r.leave();
      r.end_map();
      return out;
    }
    if (c == '[' && S::array_form) {
      r.enter();
      R out = r.guard(']', [&] { return detail::record_from_text_elements<R>(r); });
      r.leave();
      return out;
    }
    r.fail_invalid_type(S::expecting);
  }
  template <ContentRef C>
  static R from_content(C& c) {
    using S = RecordSpec<R>;
    if (c.kind == Content::Kind::Map) return detail::record_from_entries<R>(c.map);
    if (c.kind == Content::Kind::Seq && S::array_form)
      return detail::record_from_elements<R>(c.seq.data(), c.seq.size());
    fail_invalid_type(found_text(c), S::expecting);
  }
};

template <FlatRecord R>
struct Codec<R> {
  using S = FlatSpec<R>;
  using Part = std::decay_t<decltype(std::declval<R&>().*(S::flat))>;

  static R from_text(TextReader& r) {
    if (r.peek_value() != '{') r.fail_invalid_type(S::expecting);
    r.enter();
    R out = r.guard('}', [&] {
      R v{};
      // The other members are buffered on the reader's stack, then moved into the part.
      StackMark<Entry> buffered(r.entry_stack());
      detail::read_members_text(r, v, S::fields, [&](std::string&& key) {
        r.entry_stack().push_back(Entry{std::move(key), r.read_content()});
      });
      std::span<Entry> entries = buffered.items();
      detail::tagged_into(v.*(S::flat), entries);
      return v;
    });
    r.leave();
    r.end_map();
    return out;
  }
  template <ContentRef C>
  static R from_content(C& c) {
    if (c.kind != Content::Kind::Map) fail_invalid_type(found_text(c), S::expecting);
    R v{};
    using E = std::conditional_t<std::is_const_v<C>, const Entry, Entry>;
    std::vector<E*> buffered;
    detail::read_members_content(c.map, v, S::fields, [&](E& e) { buffered.push_back(&e); });
    detail::tagged_into(v.*(S::flat), buffered);
    return v;
  }
};

template <TaggedRecord T>
struct Codec<T> {
  using S = TaggedSpec<T>;

  // The tag is read from the text; the variant's fields are buffered and read after the value's end, so a
  // failure in them is placed by the value that holds this one.
  static T from_text(TextReader& r) {
    int c = r.peek_value();
    std::size_t variant = 0;
    if (c == '{') {
      r.enter();
      StackMark<Entry> buffered(r.entry_stack());
      r.guard('}', [&] {
        bool have_tag = false;
        bool first = true;
        std::string key;
        while (r.next_key(first, key)) {
          if (key == S::tag) {
            if (have_tag) fail_duplicate(S::tag);
            have_tag = true;
            r.colon();
            variant = detail::variant_from_text<T>(r);
          } else {
            r.colon();
            r.entry_stack().push_back(Entry{std::move(key), r.read_content()});
          }
          key.clear();
        }
        if (!have_tag) fail_missing(S::tag);
      });
      r.leave();
      r.end_map();
      std::span<Entry> rest = buffered.items();
      T out{};
      detail::emplace_variant(out.*(S::member), variant,
                              [&]<class V>() { return detail::record_from_entries<V>(rest); });
      return out;
    }
    if (c == '[') {
      r.enter();
      std::vector<Content> rest = r.guard(']', [&] {
        std::vector<Content> elems;
        bool first = true;
        if (!r.next_element(first)) fail_missing(S::tag);
        variant = detail::variant_from_text<T>(r);
        while (r.next_element(first)) elems.push_back(r.read_content());
        return elems;
      });
      r.leave();
      r.end_seq();
      T out{};
      detail::emplace_variant(out.*(S::member), variant, [&]<class V>() {
        return detail::record_from_elements<V>(rest.data(), rest.size());
      });
      return out;
    }
    r.fail_invalid_type(S::expecting);
  }

  template <ContentRef C>
  static T from_content(C& c) {
    if (c.kind == Content::Kind::Map) return detail::tagged_from_entries<T>(c.map);
    if (c.kind == Content::Kind::Seq) return detail::tagged_from_elements<T>(c.seq.data(), c.seq.size());
    fail_invalid_type(found_text(c), S::expecting);
  }
};

// A name, as a string or as an object whose single key is the name and whose value is null or {}.
template <NameChoice E>
struct Codec<E> {
  static E lookup(const std::string& name) {
    constexpr auto& names = NameChoiceSpec<E>::names;
    for (std::size_t k = 0; k < names.size(); ++k)
      if (name == names[k]) return static_cast<E>(k);
    fail(unknown_variant(name, names.data(), names.size()));
  }
  static E from_content(const Content& c) {
    if (c.kind == Content::Kind::String) return lookup(c.s);
    if (c.kind == Content::Kind::Map) {
      if (c.map.size() != 1) fail_invalid_value("map", "map with a single key");
      E e = lookup(c.map[0].key);
      const Content& unit = c.map[0].value;
      if (unit.kind != Content::Kind::Null && !(unit.kind == Content::Kind::Map && unit.map.empty()))
        fail_invalid_type(found_text(unit), "unit");
      return e;
    }
    fail_invalid_type(found_text(c), "string or map");
  }
  static E from_text(TextReader& r) { return from_content(r.read_content()); }
};

// Buffered, then read as each alternative in declared order; their own failures are not reported.
template <UntaggedChoice T>
struct Codec<T> {
  using S = UntaggedSpec<T>;
  using Variant = std::decay_t<decltype(std::declval<T&>().*(S::member))>;

  // Every alternative but the last reads a const view, so one that fails half way leaves the value whole
  // for the next.
  template <ContentRef C>
  static T from_content(C& c) {
    T out{};
    bool matched = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto try_one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
        using Alternative = std::variant_alternative_t<K, Variant>;
        try {
          if constexpr (K + 1 < std::variant_size_v<Variant>) {
            out.*(S::member) =
                Variant(std::in_place_index<K>, Codec<Alternative>::from_content(std::as_const(c)));
          } else {
            out.*(S::member) = Variant(std::in_place_index<K>, Codec<Alternative>::from_content(c));
          }
          return true;
        } catch (const ReadFailure&) {
          return false;
        }
      };
      matched = (try_one(std::integral_constant<std::size_t, I>{}) || ...);
    }
    (std::make_index_sequence<std::variant_size_v<Variant>>{});
    if (!matched) fail(fmt::format("data did not match any variant of untagged enum {}", S::name));
    return out;
  }
  static T from_text(TextReader& r) {
    Content c = r.read_content();
    return from_content(c);
  }
};

// ---------------------------------------------------------------------------------------------------------
// Declaring shapes (inside namespace kelvo::config::json; `R` names the record in the field list):
//
//   KELVO_JSON_RECORD(QueueSpecConfig, "struct QueueSpecConfig", true,
//                     required("name", &R::name), defaulted("fifo", &R::fifo));

#define KELVO_JSON_RECORD(T, EXPECTING, ARRAY_FORM, ...)         \
  template <>                                                    \
  struct RecordSpec<T> {                                         \
    using R = T;                                                 \
    static constexpr std::string_view expecting = EXPECTING;     \
    static constexpr bool array_form = ARRAY_FORM;               \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }

#define KELVO_JSON_FLAT(T, EXPECTING, FLAT, ...)                 \
  template <>                                                    \
  struct FlatSpec<T> {                                           \
    using R = T;                                                 \
    static constexpr std::string_view expecting = EXPECTING;     \
    static constexpr auto flat = &R::FLAT;                       \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }

#define KELVO_JSON_TAGGED(T, EXPECTING, TAG, MEMBER, ...)                            \
  template <>                                                                        \
  struct TaggedSpec<T> {                                                             \
    static constexpr std::string_view expecting = EXPECTING;                         \
    static constexpr std::string_view tag = TAG;                                     \
    static constexpr auto member = &T::MEMBER;                                       \
    static constexpr auto variants = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

#define KELVO_JSON_UNTAGGED(T, NAME, MEMBER)       \
  template <>                                      \
  struct UntaggedSpec<T> {                         \
    static constexpr std::string_view name = NAME; \
    static constexpr auto member = &T::MEMBER;     \
  }

#define KELVO_JSON_NAMES(E, ...)                                                  \
  template <>                                                                     \
  struct NameChoiceSpec<E> {                                                      \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

// ---------------------------------------------------------------------------------------------------------
// Whole documents

// Reads one whole JSON text as T; the error is the reader's text with its line and column.
template <class T>
kelvo::Result<T> read_document(std::string_view text) {
  TextReader r(text);
  try {
    T value = Codec<T>::from_text(r);
    r.finish();
    return value;
  } catch (ReadFailure& f) {
    if (!f.placed) {
      f.placed = true;
      f.index = r.pos();
    }
    return kelvo::make_error(error_text(text, f));
  }
}

}  // namespace kelvo::config::json
