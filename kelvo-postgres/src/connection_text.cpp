#include <fmt/format.h>

#include "kelvo/postgres/postgres_container.hpp"

namespace kelvo::postgres {

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                 b == '.' || b == '_' || b == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0x0F];
    }
  }
  return out;
}

std::string postgres_connection_string(std::string_view user, std::string_view password,
                                       std::string_view host, std::uint16_t port, std::string_view database) {
  return fmt::format("postgres://{}:{}@{}:{}/{}", percent_encode(user), percent_encode(password), host, port,
                     percent_encode(database));
}

std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  out += '\'';
  return out;
}

std::string pg_isready_command(std::string_view user, std::string_view database) {
  return fmt::format("pg_isready -h 127.0.0.1 -p 5432 -U {} -d {}", shell_word(user), shell_word(database));
}

}  // namespace kelvo::postgres
