// The small codecs of the OAuth server: Unicode white space, base64url, form bodies, base URLs and issuers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/oauth/base64url.hpp"
#include "kelvo/oauth/form.hpp"
#include "kelvo/oauth/text.hpp"
#include "kelvo/oauth/urls.hpp"

namespace kelvo::oauth {
namespace {

// Runs both functions over the same texts. Trimming touches only the ends, so the two spaces
// inside "read  write" stay, while splitting treats a run of white space as one separator and
// yields no empty words.
TEST(OAuthText, TrimAndSplitUseTheUnicodeSet) {
  struct Case {
    std::string text;
    std::string trimmed;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"", "", {}},
      {" \t\r\n\v\f", "", {}},
      {"  read  write ", "read  write", {"read", "write"}},
      // no-break space, ideographic space, line separator, en quad, NEL around and between words
      {"\u00A0a\u3000b\u2028c\u2000", "a\u3000b\u2028c", {"a", "b", "c"}},
      {"\u0085x\u0085", "x", {"x"}},
      // zero-width space (U+200B) is not white space; neither is U+180E any more
      {"\u200Bx\u200B", "\u200Bx\u200B", {"\u200Bx\u200B"}},
      {"a\u180Eb", "a\u180Eb", {"a\u180Eb"}},
      // bytes that are not UTF-8 are kept as non-white
      {" \xff a ", "\xff a", {"\xff", "a"}},
      {"dup dup", "dup dup", {"dup", "dup"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    EXPECT_EQ(split_white_space(c.text), c.words) << c.text;
  }
}

TEST(OAuthText, ValidityRules) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  // One character each of two, three and four bytes.
  EXPECT_TRUE(is_valid_utf8("\u00e9\u20ac\U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));              // truncated
  // The payload bits of C0 AF give 0x2F, which fits in one byte, so the two-byte form is not
  // allowed.
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong "/"
  // ED A0 80 would decode to U+D800, the first surrogate.
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // a surrogate
  // F4 90 80 80 would decode to U+110000, one past the last code point.
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\x80"));              // a lone continuation byte
}

TEST(OAuthBase64Url, EncodesRfc4648VectorsInTheUrlAlphabetWithoutPadding) {
  // The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, hence "-_-_". The zero byte
  // needs the constructor with a length, because a plain literal would end at it and give an empty
  // string.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"},  // the two characters that differ from standard base64
      {std::string("\0", 1), "AA"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64url_encode(bytes), text);
    auto back = base64url_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes) << text;
  }
}

TEST(OAuthBase64Url, DecodingRefusesEverythingButTheCanonicalText) {
  // Refused here are padding, the standard alphabet's '+' and '/', white space, and a non-ASCII
  // character. "Z" and "Zm9vY" leave a single character over, whose six bits cannot make a byte.
  for (const char* bad :
       {"Zg==", "Zm8=", "Zm9v+", "Zm9v/", "Zm 9v", "Z", "Zm9vY", "Zh", "Zm9", "Zm\n9v", "é"}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
  // "Zh" and "Zm9" carry non-zero unused bits; their canonical forms decode.
  EXPECT_TRUE(base64url_decode("Zg"));
  EXPECT_TRUE(base64url_decode("Zm8"));
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(OAuthForm, ParsesLikeTheUrlStandard) {
  struct Case {
    std::string body;
    Pairs pairs;
  };
  // The cases fix the order of steps: split at '&', then at the first '=', then turn '+' into a
  // space, and decode percent escapes last. So "k%3Dx=%26%2B%25" is one pair, "k=x" with "&+%",
  // and the decoded plus sign stays a plus sign.
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"flag", {{"flag", ""}}},
      {"a=", {{"a", ""}}},
      {"=v", {{"", "v"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"scope=read+write%20admin", {{"scope", "read write admin"}}},
      {"k%3Dx=%26%2B%25", {{"k=x", "&+%"}}},
      {"lower=%c3%a9&upper=%C3%A9", {{"lower", "\xc3\xa9"}, {"upper", "\xc3\xa9"}}},
      // a "%" without two hex digits stays as it is
      {"a=%&b=%4&c=%zz&d=100%", {{"a", "%"}, {"b", "%4"}, {"c", "%zz"}, {"d", "100%"}}},
      {"a=%2", {{"a", "%2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form_urlencoded(c.body), c.pairs) << c.body;
}

// The media type is compared without regard to case and surrounding spaces, but as a whole: a
// prefix match would wrongly take the name with an extra "x" at its end.
TEST(OAuthForm, ContentTypeIsTheMediaTypeWithoutParameters) {
  EXPECT_TRUE(is_form_content_type("application/x-www-form-urlencoded"));
  EXPECT_TRUE(is_form_content_type("application/x-www-form-urlencoded; charset=UTF-8"));
  EXPECT_TRUE(is_form_content_type("Application/X-WWW-Form-URLEncoded"));
  EXPECT_TRUE(is_form_content_type(" application/x-www-form-urlencoded ;charset=utf-8"));
  EXPECT_FALSE(is_form_content_type(std::nullopt));
  EXPECT_FALSE(is_form_content_type(""));
  EXPECT_FALSE(is_form_content_type("application/json"));
  EXPECT_FALSE(is_form_content_type("multipart/form-data; boundary=x"));
  EXPECT_FALSE(is_form_content_type("application/x-www-form-urlencodedx"));
  EXPECT_FALSE(is_form_content_type("text/plain"));
}

TEST(OAuthForm, TokenAndIntrospectionRequests) {
  // client_secret and x are present but not read, and the '+' in scope arrives as a space because
  // the body goes through form decoding.
  auto t = decode_token_request("grant_type=client_credentials&client_secret=s&scope=a+b&client_id=svc&x=1");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->grant_type, "client_credentials");
  EXPECT_EQ(t->client_id, "svc");
  EXPECT_EQ(t->scope, "a b");

  auto bare = decode_token_request("grant_type=client_credentials");
  ASSERT_TRUE(bare);
  // An absent optional field stays without a value, whereas "client_id=" below yields an empty
  // string; callers can tell the two apart.
  EXPECT_FALSE(bare->client_id);
  EXPECT_FALSE(bare->scope);

  auto empty_id = decode_token_request("grant_type=x&client_id=");
  ASSERT_TRUE(empty_id);
  EXPECT_EQ(empty_id->client_id, "");

  struct Bad {
    std::string body;
    std::string error;
  };
  // A field that is read may occur once at most, even the optional scope. %ff decodes to the byte
  // FF, which never occurs in valid UTF-8.
  const std::vector<Bad> bad = {
      {"", "missing field `grant_type`"},
      {"client_id=a", "missing field `grant_type`"},
      {"grant_type=a&grant_type=b", "duplicate field `grant_type`"},
      {"grant_type=a&scope=x&scope=y", "duplicate field `scope`"},
      {"grant_type=a&client_id=%ff", "invalid UTF-8 in field `client_id`"},
  };
  for (const auto& b : bad) {
    auto r = decode_token_request(b.body);
    ASSERT_FALSE(r) << b.body;
    EXPECT_EQ(r.error(), b.error) << b.body;
  }
  // Duplicates of fields the request does not read are ignored.
  EXPECT_TRUE(decode_token_request("grant_type=a&client_secret=1&client_secret=2"));

  // The token is found by name, not by position, and the hint before it is ignored.
  auto i = decode_introspection_request("token_type_hint=access_token&token=abc.def.ghi");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->token, "abc.def.ghi");
  EXPECT_EQ(decode_introspection_request("token_type_hint=x").error(), "missing field `token`");
  EXPECT_EQ(decode_introspection_request("token=a&token=b").error(), "duplicate field `token`");
}

TEST(OAuthUrls, BaseUrlOfTheBoundAddress) {
  using boost::asio::ip::make_address;
  struct Case {
    bool tls;
    const char* ip;
    std::uint16_t port;
    const char* url;
  };
  const std::vector<Case> cases = {
      {true, "127.0.0.1", 8443, "https://127.0.0.1:8443"},
      {false, "127.0.0.1", 80, "http://127.0.0.1:80"},
      {true, "0.0.0.0", 1, "https://127.0.0.1:1"},
      {false, "::", 65535, "http://127.0.0.1:65535"},
      {true, "::1", 9000, "https://[::1]:9000"},
      {true, "192.168.1.5", 443, "https://192.168.1.5:443"},
      {true, "2001:0db8:0000:0000:0000:0000:0000:0001", 5, "https://[2001:db8::1]:5"},
      {true, "::ffff:10.0.0.1", 5, "https://[::ffff:10.0.0.1]:5"},
      {true, "fe80::1%1", 5, "https://[fe80::1]:5"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_base_url(c.tls, make_address(c.ip), c.port), c.url) << c.ip;
}

TEST(OAuthUrls, MetadataBase) {
  const std::string base = "https://127.0.0.1:4444";
  struct Case {
    std::optional<std::string> configured;
    std::string issuer;
  };
  const std::vector<Case> cases = {
      {std::nullopt, base},
      {"", base},
      {" \t\n", base},
      {"https://auth.example/", "https://auth.example"},
      {"  https://auth.example//  ", "https://auth.example"},
      {"https://auth.example/realm/a", "https://auth.example/realm/a"},
      {"https://auth.example/realm/a/ ", "https://auth.example/realm/a"},
      // only slashes (after trimming) fall back to the bound address, as a blank text does
      {"/", base},
      {" /// ", base},
      // inner slashes stay
      {"http://x//y", "http://x//y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(metadata_base(c.configured, base), c.issuer) << c.configured.value_or("<none>");
}

}  // namespace
}  // namespace kelvo::oauth
