/*
 * Holds the two process-wide allow-lists and the text helpers that test a log line against them.
 * The exported setters start logging, parse the host's JSON and then swap in a whole new list;
 * readers load a shared snapshot, so a list being read does not change under them. The dispatcher
 * pulls names out of a line with extract_list_values and passes them to allow_list_matches. The
 * setters catch every exception, since none may cross the C interface.
 */
#include "allow_list.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>

#include "kelvo.h"
#include "kelvo/logging/logging.hpp"
#include "kelvo/platform/utf8.hpp"
#include "snapshot.hpp"

namespace kelvo::logging {

namespace {
// The default logger name of a host's own default log target; the pointer never changes.
constexpr char kDefaultLoggerName[] = "kelvo.host.dispatcher";
constexpr std::uint32_t kDefaultPublishLevel = 3;

class AllowListSlot {
 public:
  // Starts with an empty list rather than null, so readers can dereference what load returns
  // without a check.
  AllowListSlot() : list_(std::make_shared<const AllowList>()) {}
  std::shared_ptr<const AllowList> load() const { return list_.load(); }
  void store(AllowList list) { list_.store(std::make_shared<const AllowList>(std::move(list))); }

 private:
  SnapshotSlot<AllowList> list_;
};

// Created on first use and never destroyed: events may still be emitted while the process exits.
AllowListSlot& dependency_slot() {
  static auto* slot = new AllowListSlot();
  return *slot;
}
AllowListSlot& component_slot() {
  static auto* slot = new AllowListSlot();
  return *slot;
}

bool is_json_whitespace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

AllowList parse_from_c_string(const char* json) {
  // Null clears the list; it must be caught here because a string_view cannot be built from a null
  // pointer.
  if (json == nullptr) return {};
  return parse_allow_list(json);
}
}  // namespace

AllowList parse_allow_list(std::string_view json) {
  // The reader's own rules already refuse comments, trailing commas, text after the value and invalid UTF-8;
  // only the four JSON white-space bytes may stand around the array.
  std::size_t b = 0;
  while (b < json.size() && is_json_whitespace(json[b])) ++b;
  // The size test comes first: for empty or all-blank input, json[b] would lie past the end.
  if (b == json.size() || json[b] != '[') return {};
  boost::json::parse_options options;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec, {}, options);
  if (ec || !v.is_array()) return {};
  AllowList out;
  for (const auto& element : v.get_array()) {
    // One element of another type voids the whole list: ["a", 1] gives an empty list, not "a"
    // alone.
    if (!element.is_string()) return {};
    const auto& s = element.get_string();
    std::string_view trimmed = utf8::trim_white_space(std::string_view(s.data(), s.size()));
    // An empty entry would be found inside every name and so open the gate to all of them.
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::vector<std::string> extract_list_values(std::string_view text, std::string_view key) {
  std::vector<std::string> values;
  std::size_t pos = 0;
  // After the last piece pos is size + 1, which ends the loop. pos equal to size, as for empty
  // text or after a trailing comma, is still valid for substr and gives an empty piece.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = utf8::trim_white_space(text.substr(pos, comma - pos));
    pos = comma + 1;
    // The key must open the piece, so "my_dependency=x" is skipped when looking for "dependency=".
    if (piece.substr(0, key.size()) != key) continue;
    std::string_view value = utf8::trim_white_space(piece.substr(key.size()));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    // An empty value is kept as a name: it counts as present but matches no entry, as parsed
    // entries are never empty.
    values.emplace_back(value);
  }
  return values;
}

bool allow_list_matches(const AllowList& allow_list, const std::vector<std::string>& names) noexcept {
  for (const auto& entry : allow_list) {
    for (const auto& name : names) {
      // The entry is sought inside the name, not the reverse: "pg" matches "pg-main", but
      // "pg-main" does not match "pg".
      if (name.find(entry) != std::string::npos) return true;
    }
  }
  return false;
}

std::shared_ptr<const AllowList> dependency_allow_list() {
  return dependency_slot().load();
}
std::shared_ptr<const AllowList> component_allow_list() {
  return component_slot().load();
}
void set_dependency_allow_list(AllowList list) {
  dependency_slot().store(std::move(list));
}
void set_component_allow_list(AllowList list) {
  component_slot().store(std::move(list));
}

void reset_allow_lists() noexcept {
  try {
    set_dependency_allow_list({});
    set_component_allow_list({});
  } catch (...) {
    // out of memory: the lists stay as they were
  }
}

}  // namespace kelvo::logging

using namespace kelvo::logging;

// Malformed JSON is no failure here: it replaces the list with an empty one. If parsing throws,
// the former list stays.
extern "C" KELVO_API void kelvo_dispatcher_dependency_allow_json_set(const char* json) {
  try {
    init_logging();
    set_dependency_allow_list(parse_from_c_string(json));
  } catch (...) {
  }
}

extern "C" KELVO_API void kelvo_dispatcher_component_allow_json_set(const char* json) {
  try {
    init_logging();
    set_component_allow_list(parse_from_c_string(json));
  } catch (...) {
  }
}

// The text has static storage; the caller must not free it.
extern "C" KELVO_API const char* kelvo_dispatcher_default_logging_target_logger_name_utf8(void) {
  return kDefaultLoggerName;
}

extern "C" KELVO_API std::uint32_t kelvo_dispatcher_default_logging_target_publish_level(
    std::uint32_t level) {
  // Levels 1 to 5 come back unchanged; others, such as 0 or 9, become 3.
  return level >= 1 && level <= 5 ? level : kDefaultPublishLevel;
}
