// The texts of the SQL Server dependency: connection strings and their parsing, the driver's connection
// string, masking, the batches provisioning, the soft reset and the playbook send.
#include <gtest/gtest.h>

#include <string>

#include "kelvo/mssql/connection.hpp"
#include "kelvo/mssql/mssql_dependency.hpp"
#include "kelvo/mssql/playbook.hpp"

namespace kelvo::mssql {
namespace {

// Whole strings are compared, so key order, the comma before the port and the closing semicolon
// are all fixed. With encryption on no encrypt key is written, so its absence has to read back as
// encrypted.
TEST(MssqlAdoConnectionString, EncryptionOffEndsInPlaintextKey) {
  EXPECT_EQ(build_ado_connection_string("localhost", 1433, "kelvo_db", "sa", "mauvePelican#7Tundra9", false),
            "Server=tcp:localhost,1433;Database=kelvo_db;User Id=sa;Password=mauvePelican#7Tundra9;"
            "TrustServerCertificate=True;encrypt=DANGER_PLAINTEXT;");
  EXPECT_EQ(build_ado_connection_string("127.0.0.1", 49153, "master", "sa", "pw", true),
            "Server=tcp:127.0.0.1,49153;Database=master;User Id=sa;Password=pw;TrustServerCertificate=True;");
}

// A semicolon, either kind of quote, an opening brace or an outer blank forces double quotes, and
// inner double quotes are doubled. A closing brace alone does not, and an empty value stays bare.
TEST(MssqlAdoConnectionString, QuotesValuesThatNeedIt) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a;b", "\"a;b\""},
      {"o'neil", "\"o'neil\""},
      {"say \"x\"", "\"say \"\"x\"\"\""},
      {"{brace", "\"{brace\""},
      {"brace}", "brace}"},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_ado_value(c.in), c.out) << c.in;
}

TEST(MssqlAdoConnectionString, ParsesWhatItBuildsBack) {
  // The last password holds equals signs, so a key must end at its first one; the second loses its
  // outer blanks unless they are quoted.
  const std::string passwords[] = {"p;w'\"x{y}", " s p ", "mauvePelican#7Tundra9", "==;=="};
  for (const auto& pw : passwords) {
    for (bool enc : {false, true}) {
      // The IPv6 host is written in brackets and read back without them, and the database name
      // needs quoting as much as the password does.
      auto cs = build_ado_connection_string("[::1]", 1, "d]b;'x", "sa", pw, enc);
      auto c = parse_ado_connection_string(cs);
      ASSERT_TRUE(c) << c.error();
      EXPECT_EQ(c->host, "::1");
      EXPECT_EQ(c->port, 1);
      EXPECT_EQ(c->database, "d]b;'x");
      EXPECT_EQ(c->user, "sa");
      EXPECT_EQ(c->password, pw);
      EXPECT_EQ(c->encryption, enc);
    }
  }
}

TEST(MssqlAdoConnectionString, RefusesWhatItCannotRead) {
  // In order: port above 65535, port not a number, no server, unclosed quote, unknown key, unknown
  // encrypt value, key without an equals sign.
  for (const char* s : {"Server=tcp:h,99999;", "Server=tcp:h,x;", "Database=d;", "Server=h;Password=\"open",
                        "Server=h;bogus=1;", "Server=h;encrypt=maybe;", "Server=h;novalue"}) {
    auto c = parse_ado_connection_string(s);
    EXPECT_FALSE(c) << s;
    if (!c) {
      // "open" is the password text of the unclosed case; no error may repeat it, so the word
      // cannot appear in the messages either.
      EXPECT_EQ(c.error().find("open"), std::string::npos) << c.error();
    }
  }
}

TEST(MssqlMasking, ReplacesThePasswordValueWhateverItsForm) {
  EXPECT_EQ(mask_connection_string(build_ado_connection_string("h", 1, "d", "sa", "Secret#123", false)),
            "Server=tcp:h,1;Database=d;User Id=sa;Password=***;TrustServerCertificate=True;"
            "encrypt=DANGER_PLAINTEXT;");
  // This password is written as "a;""b""c", so masking has to follow the quoting; stopping at the
  // first semicolon would leave the rest of the secret visible.
  EXPECT_EQ(mask_connection_string(build_ado_connection_string("h", 1, "d", "sa", "a;\"b\"c", true)),
            "Server=tcp:h,1;Database=d;User Id=sa;Password=***;TrustServerCertificate=True;");
  // Both key spellings match in any case, and the blanks around the equals sign survive while the
  // value goes.
  EXPECT_EQ(mask_connection_string("Server=h;pwd=x;PASSWORD = y ;"), "Server=h;pwd=***;PASSWORD = ***;");
  // Unreadable text still loses everything after the password key.
  EXPECT_EQ(mask_connection_string("Server=h;Password=\"unclosed;secret"), "Server=h;Password=***");
}

TEST(MssqlDriverConnectionString, SetsVersionEncryptionAndBracesValues) {
  ClientConfig c{"127.0.0.1", 1433, "kelvo_db", "sa", "p;w", false};
  auto s = odbc_connection_string(c, "/x/libtdsodbc.so");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s,
            "DRIVER=/x/libtdsodbc.so;SERVER=127.0.0.1;PORT=1433;DATABASE=kelvo_db;UID=sa;PWD={p;w};"
            "TDS_Version=7.4;Encryption=off;ClientCharset=UTF-8;");
  c.encryption = true;
  c.password = "Brace}1x";
  s = odbc_connection_string(c, "/x/libtdsodbc.so");
  ASSERT_TRUE(s);
  // The semicolons in the searched text prove that a lone closing brace is passed on neither
  // wrapped nor doubled.
  EXPECT_NE(s->find(";PWD=Brace}1x;"), std::string::npos);
  EXPECT_NE(s->find("Encryption=require;"), std::string::npos);
}

TEST(MssqlDriverConnectionString, RefusesAPasswordItCannotCarryWithoutNamingIt) {
  // Each password needs braces (semicolon, leading brace or leading blank) and also contains a
  // closing brace. Either property alone is accepted, as with p;w and Brace}1x above; together
  // they are refused.
  for (const char* pw : {"Semi;colon}Brace1", "{Lead}x", " sp}ace"}) {
    ClientConfig c{"h", 1, "d", "sa", pw, false};
    auto s = odbc_connection_string(c, "/d.so");
    ASSERT_FALSE(s) << pw;
    EXPECT_EQ(s.error().find(pw), std::string::npos);
    EXPECT_NE(s.error().find("password"), std::string::npos);
  }
  EXPECT_EQ(odbc_value("{x"), "{{x}");
  EXPECT_EQ(odbc_value(" a "), "{ a }");
}

// Two escapes apply to one name: inside N'...' the single quote is doubled, inside [...] the
// closing bracket is. So o'x]y becomes N'o''x]y' in one place and [o'x]]y] in the other.
TEST(MssqlBatches, NamesAreEscapedInTheirPlaces) {
  EXPECT_EQ(ensure_database_batch("kelvo_db"), "IF DB_ID(N'kelvo_db') IS NULL CREATE DATABASE [kelvo_db];");
  EXPECT_EQ(ensure_database_batch("o'x]y"), "IF DB_ID(N'o''x]y') IS NULL CREATE DATABASE [o'x]]y];");
  const auto st = recreate_statements("a]'b");
  EXPECT_EQ(st.exists, "SELECT DB_ID(N'a]''b');");
  EXPECT_EQ(st.enter, "USE [a]]'b];");
  // ROLLBACK IMMEDIATE ends other sessions' open transactions instead of waiting for them.
  EXPECT_EQ(st.take, "ALTER DATABASE [a]]'b] SET SINGLE_USER WITH ROLLBACK IMMEDIATE;");
  // A database in use cannot be dropped, so the session first leaves it for master.
  EXPECT_EQ(st.drop, "USE master; DROP DATABASE [a]]'b];");
  EXPECT_EQ(st.sessions,
            "SELECT session_id FROM sys.dm_exec_sessions WHERE database_id = DB_ID(N'a]''b') AND "
            "session_id <> @@SPID AND is_user_process = 1;");
  EXPECT_EQ(st.open, "ALTER DATABASE [a]]'b] SET MULTI_USER WITH ROLLBACK IMMEDIATE;");
  EXPECT_EQ(st.access, "SELECT user_access_desc FROM sys.databases WHERE name = N'a]''b';");
  EXPECT_EQ(st.create, "CREATE DATABASE [a]]'b];");
}

TEST(MssqlPlaybook, ResetBatchRunsThreePassesInOneTransaction) {
  EXPECT_EQ(quote_mssql_table("dbo", "a]b"), "[dbo].[a]]b]");
  EXPECT_EQ(quote_mssql_table("s[.x", "t.y"), "[s[.x].[t.y]");
  // The parent is deleted before the child, which works only because the first pass disabled the
  // constraints of every listed table. WITH CHECK makes the last pass validate existing rows
  // again, and XACT_ABORT rolls everything back on a run-time error.
  EXPECT_EQ(
      reset_batch({{"dbo", "parent"}, {"s", "child"}}),
      "SET XACT_ABORT ON;\nBEGIN TRANSACTION;\n"
      "ALTER TABLE [dbo].[parent] NOCHECK CONSTRAINT ALL;\nALTER TABLE [s].[child] NOCHECK CONSTRAINT ALL;\n"
      "DELETE FROM [dbo].[parent];\nDELETE FROM [s].[child];\n"
      "ALTER TABLE [dbo].[parent] WITH CHECK CHECK CONSTRAINT ALL;\n"
      "ALTER TABLE [s].[child] WITH CHECK CHECK CONSTRAINT ALL;\nCOMMIT TRANSACTION;\n");
}

TEST(MssqlTexts, QueryQuotingDurationsAndTableLists) {
  EXPECT_EQ(quoted_query("SELECT \"a\\b\"\n"), "\"SELECT \\\"a\\\\b\\\"\\n\"");
  EXPECT_EQ(format_duration_ms(std::chrono::milliseconds(3000)), "3s");
  EXPECT_EQ(format_duration_ms(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(format_duration_ms(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(tables_debug({}), "[]");
  EXPECT_EQ(tables_debug({{"dbo", "a\"b"}, {"s", "c\\d"}}), "[(\"dbo\", \"a\\\"b\"), (\"s\", \"c\\\\d\")]");
  // Inserted text is not scanned again: two adjacent quotes become four.
  EXPECT_EQ(replace_char("a'b''", '\'', "''"), "a''b''''");
}

TEST(MssqlConnect, ParseErrorComesFirstAndNothingIsTried) {
  // The text has no server, so it fails in parsing, before the three-second limit matters.
  auto r = connect_mssql_with_retry(std::chrono::milliseconds(3000), "Database=x;Password=secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("parse ADO connection string: ", 0), 0u) << r.error();
  EXPECT_EQ(r.error().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::mssql
