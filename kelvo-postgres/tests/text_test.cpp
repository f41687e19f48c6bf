// The texts the PostgreSQL layer builds: connection strings, shell words, the health-check command, masked
// connection strings and budgets.
#include <gtest/gtest.h>

#include <string>

#include "kelvo/postgres/healthcheck.hpp"
#include "kelvo/postgres/postgres_container.hpp"

namespace kelvo::postgres {
namespace {

TEST(ConnectionString, UserPasswordHostPortDatabase) {
  EXPECT_EQ(postgres_connection_string("kelvo_user", "secret", "localhost", 5432, "kelvo_db"),
            "postgres://kelvo_user:secret@localhost:5432/kelvo_db");
  EXPECT_EQ(postgres_connection_string("u s", "p@:/%", "127.0.0.1", 49153, "d/b"),
            "postgres://u%20s:p%40%3A%2F%25@127.0.0.1:49153/d%2Fb");
  EXPECT_EQ(postgres_connection_string("u", "", "[::1]", 1, "d"), "postgres://u:@[::1]:1/d");
}

TEST(ShellWord, QuotesAndEscapesSingleQuotes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"kelvo_user", "'kelvo_user'"},   {"a b", "'a b'"}, {"o'neil", "'o'\\''neil'"}, {"''", "''\\'''\\'''"},
      {"$(rm -rf /)", "'$(rm -rf /)'"}, {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_word(c.in), c.out) << c.in;
}

TEST(PgIsReadyCommand, UserAndDatabaseAreOneWordEach) {
  EXPECT_EQ(pg_isready_command("kelvo_user", "kelvo_db"),
            "pg_isready -h 127.0.0.1 -p 5432 -U 'kelvo_user' -d 'kelvo_db'");
  EXPECT_EQ(pg_isready_command("my user", "it's"),
            "pg_isready -h 127.0.0.1 -p 5432 -U 'my user' -d 'it'\\''s'");
}

TEST(MaskConnectionString, PasswordNeverShows) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"postgres://kelvo_user:secret@localhost:5432/kelvo_db",
       "postgres://kelvo_user:***@localhost:5432/kelvo_db"},
      {"postgres://u:a@localhost:1/d", "postgres://u:***@localhost:1/d"},
      {"postgresql://u:p%40ss@h/d", "postgresql://u:***@h/d"},
      {"POSTGRES://u:x@h/d", "POSTGRES://u:***@h/d"},
      // written without encoding: the last at sign ends the user information
      {"postgres://u:p@ss@h:1/d", "postgres://u:***@h:1/d"},
      {"postgres://u:pa/ss@h:1/d", "postgres://u:***@h:1/d"},
      {"postgres://u:;'\"@h/d", "postgres://u:***@h/d"},
      {"postgres://u@h/d", "postgres://u@h/d"},
      {"postgres://h:5432/d", "postgres://h:5432/d"},
      {"postgres://u:@h/d", "postgres://u:***@h/d"},
      {"postgres://h/d?user=u&password=s3cret&sslmode=disable",
       "postgres://h/d?user=u&password=***&sslmode=disable"},
      {"host=h password=secret dbname=d", "host=h password=*** dbname=d"},
      {"host=h password = 'se cr\\'et' dbname=d", "host=h password = *** dbname=d"},
      {"password=a;b user=u", "password=*** user=u"},
      {"host=h", "host=h"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_connection_string(c.in), c.out) << c.in;
}

TEST(FormatBudget, SecondsMillisecondsOrZero) {
  struct Case {
    std::uint64_t ms;
    std::string out;
  } cases[] = {{30000, "30s"}, {1500, "1.5s"},
               {1000, "1s"},   {1001, "1.001s"},
               {250, "250ms"}, {1, "1ms"},
               {999, "999ms"}, {0, "0ns"},
               {60000, "60s"}, {18446744073709551615ull, "18446744073709551.615s"}};
  for (const auto& c : cases) EXPECT_EQ(format_budget_ms(c.ms), c.out) << c.ms;
}

}  // namespace
}  // namespace kelvo::postgres
