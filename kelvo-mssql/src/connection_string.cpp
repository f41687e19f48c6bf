/*
 * Converts SQL Server connection settings between ADO text, a ClientConfig and the string handed
 * to the ODBC driver. split_pairs is the scanner behind both reading paths:
 * parse_ado_connection_string turns its pairs into a ClientConfig, while mask_connection_string
 * uses their value offsets to blank out passwords in the original text.
 * build_ado_connection_string writes the ADO form with quoting that split_pairs undoes.
 * odbc_connection_string follows other quoting rules through odbc_value, which can refuse a value.
 */
#include <cctype>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/mssql/connection.hpp"

namespace kelvo::mssql {

std::string replace_char(std::string_view text, char from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// std::tolower is undefined for negative arguments, hence the cast to unsigned char. The length
// does not change, so an offset found in the result also fits the input, which
// mask_connection_string relies on.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// One key=value pair of an ADO string, with where its value lies in the text.
struct Pair {
  std::string key;  // lower case, trimmed
  std::string value;
  // Half-open range in the source text. For a quoted value it includes both quotes; otherwise it
  // runs up to the ';' or the end.
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

// Makes one pass with i as the cursor. Empty segments such as ';;' are skipped and duplicate keys
// are kept in order. Password="a;b""c" yields the value a;b"c.
Result<std::vector<Pair>> split_pairs(std::string_view text) {
  std::vector<Pair> pairs;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && (is_space(text[i]) || text[i] == ';')) ++i;
    if (i >= n) break;
    const std::size_t key_begin = i;
    while (i < n && text[i] != '=' && text[i] != ';') ++i;
    // An unquoted password holding ';' can land here with its tail taken for a key, so the message
    // gives the offset and not the text.
    if (i >= n || text[i] != '=')
      return make_error("a key without a value at offset " + std::to_string(key_begin));
    Pair p;
    p.key = lower(trim(text.substr(key_begin, i - key_begin)));
    ++i;  // '='
    while (i < n && text[i] != ';' && is_space(text[i])) ++i;
    p.value_begin = i;
    if (i < n && (text[i] == '"' || text[i] == '\'')) {
      const char q = text[i++];
      bool closed = false;
      while (i < n) {
        if (text[i] == q) {
          // A doubled quote stands for one literal quote, so it must be tested for before a quote
          // is taken as the end.
          if (i + 1 < n && text[i + 1] == q) {
            p.value += q;
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        p.value += text[i++];
      }
      if (!closed) return make_error("an unclosed quoted value of the key '" + p.key + "'");
      p.value_end = i;
      while (i < n && is_space(text[i])) ++i;
      if (i < n && text[i] != ';')
        return make_error("text after the quoted value of the key '" + p.key + "'");
    } else {
      while (i < n && text[i] != ';') ++i;
      p.value = std::string(trim(text.substr(p.value_begin, i - p.value_begin)));
      p.value_end = i;
    }
    pairs.push_back(std::move(p));
  }
  return pairs;
}

}  // namespace

// Unquoted, a ';' would end the value early and outer white space would be trimmed on reading.
// Inner double quotes are doubled: a"b becomes "a""b", which split_pairs reads back as a"b.
std::string quote_ado_value(std::string_view value) {
  const bool needs =
      value.find_first_of(";'\"") != std::string_view::npos ||
      (!value.empty() && (value.front() == '{' || is_space(value.front()) || is_space(value.back())));
  if (!needs) return std::string(value);
  return "\"" + replace_char(value, '"', "\"\"") + "\"";
}

std::string build_ado_connection_string(std::string_view host, std::uint16_t port, std::string_view database,
                                        std::string_view user, std::string_view password, bool encryption) {
  std::string s = "Server=" + quote_ado_value("tcp:" + std::string(host) + "," + std::to_string(port));
  s += ";Database=" + quote_ado_value(database);
  s += ";User Id=" + quote_ado_value(user);
  s += ";Password=" + quote_ado_value(password);
  s += ";TrustServerCertificate=True;";
  if (!encryption) s += "encrypt=DANGER_PLAINTEXT;";
  return s;
}

// A later pair overwrites what an earlier one set, also across synonyms such as uid and user.
// Unknown keys are errors, and a setting whose key is absent keeps the ClientConfig default; only
// the server is required.
Result<ClientConfig> parse_ado_connection_string(std::string_view text) {
  auto pairs = split_pairs(text);
  if (!pairs) return make_error(pairs.error());
  ClientConfig c;
  bool have_server = false;
  for (const auto& p : *pairs) {
    if (p.key == "server" || p.key == "data source" || p.key == "address" || p.key == "addr") {
      std::string_view v = p.value;
      if (lower(v.substr(0, 4)) == "tcp:") v.remove_prefix(4);
      // The port follows the last comma: tcp:[::1],1433 gives host ::1 and port 1433. Without a
      // comma c.port stays as it was.
      const auto comma = v.rfind(',');
      std::string_view host = v;
      if (comma != std::string_view::npos) {
        host = v.substr(0, comma);
        auto port_text = trim(v.substr(comma + 1));
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // The number must fill the whole text, which rejects 14x3, and is range-checked before the
        // narrowing cast, where 65537 would become 1.
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535 ||
            port_text.empty()) {
          return make_error("invalid port '" + std::string(port_text) + "' in Server");
        }
        c.port = static_cast<std::uint16_t>(value);
      }
      host = trim(host);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
      if (host.empty()) return make_error("Server names no host");
      c.host = std::string(host);
      have_server = true;
    } else if (p.key == "database" || p.key == "initial catalog") {
      c.database = p.value;
    } else if (p.key == "user id" || p.key == "uid" || p.key == "user") {
      c.user = p.value;
    } else if (p.key == "password" || p.key == "pwd") {
      c.password = p.value;
    } else if (p.key == "encrypt") {
      const auto v = lower(p.value);
      if (v == "danger_plaintext") {
        c.encryption = false;
      } else if (v == "true" || v == "yes" || v == "false" || v == "no") {
        // false and no are accepted but still leave encryption on; only danger_plaintext turns it
        // off.
        c.encryption = true;
      } else {
        return make_error("invalid value '" + p.value + "' of encrypt");
      }
    } else if (p.key == "trustservercertificate") {
      // The server's own certificate is always accepted.
    } else {
      return make_error("unknown key '" + p.key + "'");
    }
  }
  if (!have_server) return make_error("no Server key");
  return c;
}

// Copies the text around each password value and replaces the value, quotes included:
// Password="a;b";Encrypt=true becomes Password=***;Encrypt=true. Keys are not validated here, so
// text with an unknown key is still masked pair by pair.
std::string mask_connection_string(std::string_view text) {
  auto pairs = split_pairs(text);
  if (!pairs) {
    // Not readable as pairs: mask everything after a password key by hand.
    auto l = lower(text);
    auto at = l.find("password=");
    if (at == std::string::npos) return std::string(text);
    return std::string(text.substr(0, at + 9)) + "***";
  }
  std::string out;
  std::size_t copied = 0;
  for (const auto& p : *pairs) {
    if (p.key != "password" && p.key != "pwd") continue;
    out += text.substr(copied, p.value_begin - copied);
    out += "***";
    copied = p.value_end;
  }
  out += text.substr(copied);
  return out;
}

// Returns the text to write after '=', or nullopt if neither form can carry the value. abc stays
// bare, a;b becomes {a;b}, a}b stays bare because a braced form would stop at its '}', and a}b;c
// fits neither.
std::optional<std::string> odbc_value(std::string_view value) {
  const bool plain = value.find_first_of(";{}") == std::string_view::npos &&
                     (value.empty() || (!is_space(value.front()) && !is_space(value.back())));
  if (plain) return std::string(value);
  // The driver reads a braced value up to the first '}'; without a brace to start it, up to the first ';'.
  if (value.find('}') == std::string_view::npos) return "{" + std::string(value) + "}";
  // The value holds a '}' at this point, so it is not empty and front() and back() are valid.
  if (value.find(';') == std::string_view::npos && value.front() != '{' && !is_space(value.front()) &&
      !is_space(value.back())) {
    return std::string(value);
  }
  return std::nullopt;
}

Result<std::string> odbc_connection_string(const ClientConfig& c, std::string_view driver_path) {
  std::string s;
  auto add = [&](std::string_view key, std::string_view value) -> bool {
    auto v = odbc_value(value);
    if (!v) return false;
    s += key;
    s += '=';
    s += *v;
    s += ';';
    return true;
  };
  if (!add("DRIVER", driver_path))
    return make_error("the driver path cannot be written in a connection string");
  if (!add("SERVER", c.host)) return make_error("the host cannot be written in a connection string");
  s += "PORT=" + std::to_string(c.port) + ";";
  if (!c.database.empty() && !add("DATABASE", c.database)) {
    return make_error(
        "the database name cannot be passed to the ODBC driver (it holds '}' with ';' or a leading '{')");
  }
  if (!add("UID", c.user)) {
    return make_error(
        "the user name cannot be passed to the ODBC driver (it holds '}' with ';' or a leading '{')");
  }
  if (!add("PWD", c.password)) {
    return make_error(
        "the password cannot be passed to the ODBC driver (it holds '}' with ';' or a leading '{')");
  }
  s += "TDS_Version=7.4;";
  s += c.encryption ? "Encryption=require;" : "Encryption=off;";
  s += "ClientCharset=UTF-8;";
  return s;
}

}  // namespace kelvo::mssql
