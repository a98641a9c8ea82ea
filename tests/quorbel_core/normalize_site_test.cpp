#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "idn.h"
#include "sites.h"
#include "text.h"

namespace quorbel::core {
namespace {

struct NormalizeCase {
  const char* input;
  std::optional<std::string> host;
};

TEST(NormalizeSite, AddressBarTextsBecomeBareHosts) {
  const NormalizeCase cases[] = {
      // Schemes, user information, ports, paths, queries and fragments.
      {"meet.google.com", "meet.google.com"},
      {"https://meet.google.com/abc-defg-hij", "meet.google.com"},
      {"HTTPS://Meet.Google.COM/abc", "meet.google.com"},
      {"  \t https://www.zoom.us/j/123?pwd=x#top \n", "zoom.us"},
      {"\u3000zoom.us\u00A0", "zoom.us"},
      {"https://user:secret@zoom.us:8443/j/1", "zoom.us"},
      {"https://a@b@zoom.us/", "zoom.us"},
      {"zoom.us:443", "zoom.us"},
      {"zoom.us?x=1", "zoom.us"},
      {"zoom.us#frag", "zoom.us"},
      {"https://zoom.us/path/with/@sign", "zoom.us"},
      {"ftp://files.example.org/x", "files.example.org"},
      {"about://blank.page", "blank.page"},
      // "www." goes once, after lower-casing; trailing dots go first.
      {"WWW.Zoom.US", "zoom.us"},
      {"www.www.zoom.us", "www.zoom.us"},
      {"zoom.us.", "zoom.us"},
      {"https://www.zoom.us.../x", "zoom.us"},
      {"www.", std::nullopt},
      // Unicode hosts: full lower-casing and decoded labels.
      {"ТЕЛЕМОСТ.рф", "телемост.рф"},
      {"https://xn--e1afmkfd.xn--p1ai/", "пример.рф"},
      {"XN--E1AFMKFD.XN--P1AI", "пример.рф"},
      {"xn--mnchen-3ya.de", "münchen.de"},
      {"münchen.de", "münchen.de"},
      {"a1.b2", "a1.b2"},
      {"x-y.z", "x-y.z"},
      // Nothing usable.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"localhost", std::nullopt},
      {"http://localhost:8080/", std::nullopt},
      {"zoom..us", std::nullopt},
      {".zoom.us", std::nullopt},
      {"-zoom.us", std::nullopt},
      {"zoom-.us", std::nullopt},
      {"zoom.-us", std::nullopt},
      {"my_host.example", std::nullopt},
      {"[::1]", std::nullopt},
      {"https://[2001:db8::1]:443/", std::nullopt},
      {"zoom us.com", std::nullopt},
      {"zoom.us/", "zoom.us"},
      {"/zoom.us", std::nullopt},
      {"https://", std::nullopt},
      {"about:blank", std::nullopt},
      {"mailto:someone@mail.example.com", "mail.example.com"},
      {"xn--.example", std::nullopt},
      {"xn--ls8h.example", std::nullopt},  // an emoji is no letter or number
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeSite(c.input), c.host) << "input: \"" << c.input << "\"";
  }
}

TEST(NormalizeSite, ALabelThatFailsToDecodeIsCheckedAsWritten) {
  // "xn--a-" has an empty encoded part: it decodes to its basic part "a".
  EXPECT_EQ(normalizeSite("xn--a-.example"), "a.example");
  // An invalid digit keeps the label as written, which is a valid label.
  EXPECT_EQ(normalizeSite("xn--ab!c.example"), std::nullopt);
  EXPECT_EQ(normalizeSite("xn--999999999999.example"), "xn--999999999999.example");
}

struct PunycodeCase {
  const char* encoded;
  std::u32string decoded;
};

// The sample strings of RFC 3492, section 7.1 (mixed case as given there).
TEST(Punycode, DecodesTheRfcSampleStrings) {
  const PunycodeCase cases[] = {
      {"egbpdaj6bu4bxfgehfvwxn", U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F"},  // (A)
      {"ihqwcrb4cv8a8dqg056pqjye", U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587"},  // (B)
      {"ihqwctvzc91f659drss3x8bo0yb", U"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587"},  // (C)
      {"Proprostnemluvesky-uyb24dma41a", U"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky"},  // (D)
      {"4dbcagdahymbxekheh6e0a7fei0b", U"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1\u05E8\u05D9\u05DD\u05E2\u05D1\u05E8\u05D9\u05EA"},  // (E)
      {"i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd", U"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F\u094B\u0902\u0928\u0939\u0940\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939\u0948\u0902"},  // (F)
      {"n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa", U"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C\u306A\u3044\u306E\u304B"},  // (G)
      {"989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c", U"\uC138\uACC4\uC758\uBAA8\uB4E0\uC0AC\uB78C\uB4E4\uC774\uD55C\uAD6D\uC5B4\uB97C\uC774\uD574\uD55C\uB2E4\uBA74\uC5BC\uB9C8\uB098\uC88B\uC744\uAE4C"},  // (H)
      {"b1abfaaepdrnnbgefbaDotcwatmq2g4l", U"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E\u0432\u043E\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438"},  // (I)
      {"PorqunopuedensimplementehablarenEspaol-fmd56a", U"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol"},  // (J)
      {"TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g", U"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t"},  // (K)
      {"3B-ww4c5e180e575a65lsy2b", U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F"},  // (L)
      {"-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n", U"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS"},  // (M)
      {"Hello-Another-Way--fc4qua05auwb3674vfr0b", U"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240"},  // (N)
      {"2-u9tlzr9756bt3uc0v", U"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2"},  // (O)
      {"MajiKoi5-783gue6qz075azm5e", U"Maji\u3067Koi\u3059\u308B5\u79D2\u524D"},  // (P)
      {"de-jg4avhby1noc0d", U"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0"},  // (Q)
      {"d9juau41awczczp", U"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067"},  // (R)
      {"-> $1.00 <--", U"-> $1.00 <-"},  // (S)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idn::decode(c.encoded), c.decoded) << c.encoded;
  }
}

TEST(Punycode, RefusesInvalidInput) {
  const char* invalid[] = {
      "ab\xC3\xA9-xyz",     // a basic code point that is not ASCII
      "a-b!c",              // a character that is no digit
      "a-b c",              // blank
      "a-4",                // ends in the middle of a number
      "zz",                 // ends in the middle of a number
      "99999999999999999",  // overflows 32 bits
      "abc-99999999999",    // overflows 32 bits after basic code points
      "ib9b",               // U+D800, a surrogate
      "zy0c",               // U+DFFF, a surrogate
      "en32g",              // U+110000, past the last code point
  };
  for (const char* input : invalid) {
    EXPECT_EQ(idn::decode(input), std::nullopt) << input;
  }
}

TEST(Punycode, EdgeForms) {
  EXPECT_EQ(idn::decode(""), std::u32string());
  EXPECT_EQ(idn::decode("abc-"), U"abc");
  EXPECT_EQ(idn::decode("-"), std::u32string());
  // The neighbours of the refused ranges still decode.
  EXPECT_EQ(idn::decode("dn32g"), std::u32string(1, U'\U0010FFFF'));
  EXPECT_EQ(idn::decode("0y0c"), std::u32string(1, U'\uE000'));
  // Upper-case digits count like lower-case ones.
  EXPECT_EQ(idn::decode("E1AFMKFD"), idn::decode("e1afmkfd"));
}

TEST(Punycode, ToUnicodeDecodesOnlyPrefixedLabels) {
  EXPECT_EQ(idn::toUnicode("xn--e1afmkfd.xn--p1ai"), "пример.рф");
  EXPECT_EQ(idn::toUnicode("e1afmkfd.xn--p1ai"), "e1afmkfd.рф");
  EXPECT_EQ(idn::toUnicode("xn--ab!c.com"), "xn--ab!c.com");
  EXPECT_EQ(idn::toUnicode(""), "");
  EXPECT_EQ(idn::toUnicode(".."), "..");
}

}  // namespace
}  // namespace quorbel::core
