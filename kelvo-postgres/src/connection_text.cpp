#include <fmt/format.h>

#include "kelvo/platform/percent.hpp"
#include "kelvo/postgres/postgres_container.hpp"

namespace kelvo::postgres {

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
