#include <libpq-fe.h>

#include <gtest/gtest.h>

#include "internal/db/conn.h"
#include "internal/db/redact.h"

namespace {

// libpq's own message for `dsn`, before any redaction of ours.
std::string rawLibpqMessage(const std::string& dsn) {
  const db::PgConnPtr pg(PQconnectdb(dsn.c_str()));
  return PQerrorMessage(pg.get());
}

// The three parse errors in which libpq echoes the password. Each is checked
// against libpq itself first, so the test cannot pass without redaction doing
// the work.
TEST(RedactPassword, ParseErrorsThatEchoThePasswordAreRedacted) {
  struct Case {
    const char* name;
    std::string dsn;
    std::string echoed;  // what libpq repeats of the password
  };
  const Case cases[] = {
      {"bad percent escape in URL password", "postgresql://bob:s3cr%zzet@localhost/db", "s3cr%zzet"},
      {"unterminated [ host", "postgresql://bob:hunter2pw@[::1/db", "hunter2pw"},
      {"space inside keyword password", "host=localhost password=open s3same user=bob", "s3same"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(rawLibpqMessage(c.dsn).find(c.echoed), std::string::npos) << rawLibpqMessage(c.dsn);

    auto conn = db::Conn::open(c.dsn, base::Context::background().withTimeout(std::chrono::seconds(5)));
    ASSERT_FALSE(conn.has_value());
    const std::string& msg = conn.error().message();
    EXPECT_EQ(msg.find(c.echoed), std::string::npos) << msg;
    EXPECT_NE(msg.find("xxxxx"), std::string::npos) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << "one line: " << msg;
  }
}

TEST(RedactPassword, FindsThePasswordInEveryForm) {
  struct Case {
    const char* name;
    std::string dsn;
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {"URL userinfo, raw and decoded", "postgres://u:p%40ss@h/db", "a p%40ss b p@ss", "a xxxxx b xxxxx"},
      {"URL with raw @ in password", "postgresql://u:pa@ss@h/db", "host \"ss@h\" pa@ss", "host \"xxxxx@h\" xxxxx"},
      {"URL query parameter", "postgresql://h/db?sslmode=disable&password=qpw9", "bad qpw9", "bad xxxxx"},
      {"quoted keyword with escapes", R"(password='it\'s me' host=h)", "it's me / 'it\\'s me'", "xxxxx / xxxxx"},
      {"backslash in bare keyword", R"(password=a\ b host=h)", "pw a b", "pw xxxxx"},
      {"stray words only as whole words", "password=pw one", "missing \"=\" after \"one\"; someone",
       "missing \"=\" after \"xxxxx\"; someone"},
      {"no password leaves the text alone", "host=h user=pw dbname=x", "user pw", "user pw"},
      {"spaces around =", "password = zz9 host=h", "zz9", "xxxxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db::redactPassword(c.message, c.dsn), c.want);
  }
}

// The two ways of joining lines, as their callers show them: libpq's
// messages in Errors, SQL text in the mapper's report lines.
TEST(OneLine, JoinsLinesTheWayEachCallerShowsThem) {
  struct Case {
    const char* name;
    std::string text;
    db::LineJoin how;
    std::string want;
  };
  const Case cases[] = {
      {"message: continuation indent dropped", "could not connect\n\tIs the server running?\n", db::LineJoin::Message,
       "could not connect; Is the server running?"},
      {"message: trailing breaks and spaces dropped", "a\nb \n \n", db::LineJoin::Message, "a; b"},
      {"message: tabs and CR inside a line kept", "a\tb\r", db::LineJoin::Message, "a\tb\r"},
      {"statement: each break, CR and tab one space", "SELECT 1\n\tFROM t\r\n", db::LineJoin::Statement,
       "SELECT 1  FROM t  "},
      {"statement: nothing dropped", " x \n", db::LineJoin::Statement, " x  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db::oneLine(c.text, c.how), c.want);
  }
}

// libpq's own messages about a connection string it could not read: every
// quoted piece of the string is masked, the option names and "=" are not.
TEST(MaskQuotedValues, PiecesOfTheStringAreMaskedNamesKept) {
  struct Case {
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {"invalid integer value \"Zq7X\" for connection option \"port\"",
       "invalid integer value \"xxxxx\" for connection option \"port\""},
      {"invalid port number: \"w9PvK2@127.0.0.1:5433\"", "invalid port number: \"xxxxx\""},
      {"missing \"=\" after \"Pw2\" in connection info string",
       "missing \"=\" after \"xxxxx\" in connection info string"},
      {"invalid connection option \"nosuchoption\"", "invalid connection option \"nosuchoption\""},
      {"unterminated \"quote at the end", "unterminated \"quote at the end"},
      {"no quotes at all", "no quotes at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(db::maskQuotedValues(c.message), c.want);
  }
}

}  // namespace
