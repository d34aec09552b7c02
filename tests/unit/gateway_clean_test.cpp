#include <gtest/gtest.h>

#include <string>

#include "gateway/envelope.h"
#include "gateway/reply_clean.h"

namespace lr {
namespace {

struct CleanCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(StripInvalidXMLCharsTest, Table) {
  const CleanCase cases[] = {
      {"empty", "", ""},
      {"plain ascii passes", "<A>x y</A>", "<A>x y</A>"},
      {"tab lf cr kept", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"nul dropped", std::string("a\0b", 3), "ab"},
      {"other controls dropped",
       "a\x01\x04\x08\x0B\x0C\x1F"
       "b",
       "ab"},
      {"del kept",
       "a\x7F"
       "b",
       "a\x7F"
       "b"},
      {"two-byte letter kept", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"four-byte char kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"lone 0xFF becomes U+FFFD",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"stray continuation byte", "\x80", "\xEF\xBF\xBD"},
      {"truncated sequence: one U+FFFD per byte", "\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"real U+FFFD passes", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"U+FFFE dropped",
       "a\xEF\xBF\xBE"
       "b",
       "ab"},
      {"U+FFFF dropped",
       "a\xEF\xBF\xBF"
       "b",
       "ab"},
      {"U+D7FF kept", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"U+E000 kept", "\xEE\x80\x80", "\xEE\x80\x80"},
      {"U+10FFFF kept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"above U+10FFFF invalid", "\xF4\x90\x80\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"references untouched", "&#4;&#x41;", "&#4;&#x41;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripInvalidXMLChars(c.in), c.want) << c.name;
  }
}

// Long plain runs are judged many bytes at a time: every byte value, at
// every place in such a run, must come out as it does alone, and so must a
// control byte right after one past 0x7F.
TEST(StripInvalidXMLCharsTest, EveryByteAtEveryPlaceInALongRun) {
  auto alone = [](unsigned char b) -> std::string {
    if (b >= 0x80) return "\xEF\xBF\xBD";  // a lone byte past 0x7F is no UTF-8
    if (b < 0x20 && b != 0x09 && b != 0x0A && b != 0x0D) return "";
    return std::string(1, static_cast<char>(b));
  };
  const std::string run(40, 'a');
  for (size_t at = 0; at < 33; ++at) {
    for (int v = 0; v < 256; ++v) {
      const auto b = static_cast<unsigned char>(v);
      std::string in = run;
      in[at] = static_cast<char>(b);
      ASSERT_EQ(StripInvalidXMLChars(in), run.substr(0, at) + alone(b) + run.substr(at + 1))
          << "byte " << v << " at " << at;
      if (b >= 0x20) continue;
      in = run;
      in[at] = '\xC3';
      in[at + 1] = static_cast<char>(b);
      ASSERT_EQ(StripInvalidXMLChars(in),
                run.substr(0, at) + alone(0xC3) + alone(b) + run.substr(at + 2))
          << "byte " << v << " after 0xC3 at " << at;
    }
  }
}

// A character past ASCII inside a long run: well formed and allowed, it
// stays in the run; anything else comes out as it does alone.
TEST(StripInvalidXMLCharsTest, CharactersPastAsciiInsideALongRun) {
  const std::string fffd = "\xEF\xBF\xBD";
  const CleanCase cases[] = {
      {"two bytes", "\xC3\xBC", "\xC3\xBC"},
      {"three bytes", "\xE2\x82\xB9", "\xE2\x82\xB9"},
      {"four bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"U+FFFD as written", fffd, fffd},
      {"U+FFFE dropped", "\xEF\xBF\xBE", ""},
      {"U+FFFF dropped", "\xEF\xBF\xBF", ""},
      {"overlong two bytes", "\xC1\xBF", fffd + fffd},
      {"overlong three bytes", "\xE0\x9F\xBF", fffd + fffd + fffd},
      {"a surrogate", "\xED\xB0\x80", fffd + fffd + fffd},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", fffd + fffd + fffd + fffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"a lead byte before ASCII", "\xE2\x82z", fffd + fffd + "z"},
  };
  const std::string run(40, 'a');
  for (const CleanCase& c : cases) {
    for (size_t at = 0; at + c.in.size() <= run.size(); ++at) {
      const std::string in = run.substr(0, at) + c.in + run.substr(at + c.in.size());
      ASSERT_EQ(StripInvalidXMLChars(in), run.substr(0, at) + c.want + run.substr(at + c.in.size()))
          << c.name << " at " << at;
    }
  }
}

TEST(EscapeXMLTest, Table) {
  const CleanCase cases[] = {
      {"decimal reference deleted", "<N>a&#4;b</N>", "<N>ab</N>"},
      {"hex reference lower x deleted", "a&#x1F;b", "ab"},
      {"hex digits without x deleted", "a&#1f;b", "ab"},
      {"upper-case hex digits deleted", "a&#xABCD;b", "ab"},
      {"capital X kept", "a&#X41;b", "a&#X41;b"},
      {"letter reference kept", "a&#233;b&eacute;", "ab&eacute;"},
      {"accented letter inside a word lost", "Caf&#233;", "Caf"},
      {"no digits kept", "&#;&#x;", "&#;&#x;"},
      {"no semicolon kept", "&#12 and &#x1", "&#12 and &#x1"},
      {"non-hex after x kept", "&#xg;", "&#xg;"},
      {"predefined entities kept", "&amp;&lt;&gt;&apos;&quot;", "&amp;&lt;&gt;&apos;&quot;"},
      {"inside attribute", "<V A=\"x&#10;y\"/>", "<V A=\"xy\"/>"},
      {"inside CDATA", "<![CDATA[a&#4;b]]>", "<![CDATA[ab]]>"},
      {"left to right, not overlapping", "&#&#65;x41;", "&#x41;"},
      {"adjacent references", "&#1;&#2;&#x3;", ""},
      // Deletion sees the text before the invalid characters go: the control
      // character splits the reference, and removing it joins one back.
      {"deletion before stripping",
       "&#\x01"
       "65;",
       "&#65;"},
      {"invalid bytes after deletion", "\xFF&#4;\x01", "\xEF\xBF\xBD"},
      {"ampersand alone", "a & b", "a & b"},
      // A deleted reference joins the bytes around it into one character.
      {"reference inside a two-byte character", "\xD9&#4;\x8E", "\xD9\x8E"},
      {"references inside a four-byte character", "\xF0\x9F&#4;\x98&#x1F;\x80", "\xF0\x9F\x98\x80"},
      {"an invalid byte joined to nothing", "\xE2&#4;x", "\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeXML(c.in), c.want) << c.name;
    // Cleaned piece by piece through the smallest buffers, the joined pieces
    // are the same text: no character is split between two pieces.
    for (size_t staging = 1; staging <= 5; ++staging) {
      XmlCleaner cleaner(c.in, staging);
      std::string pieces;
      while (cleaner.Next(pieces, 1)) {
      }
      EXPECT_EQ(pieces, c.want) << c.name << ", staging " << staging;
    }
  }
}

TEST(EscapeXMLTest, LongTextAcrossTheBuffer) {
  // Joined characters, references, invalid bytes and controls at every
  // offset around the ends of the staging buffer, in text that passes
  // through it several times: each unit cleans on its own.
  const std::string unit =
      "ab\xD9&#4;\x8E\xE0\xA4\x95&#x1F;\x01"
      "c\xF0\x9F\x98\x80\x80";
  const std::string clean_unit =
      "ab\xD9\x8E\xE0\xA4\x95"
      "c\xF0\x9F\x98\x80\xEF\xBF\xBD";
  std::string in, want;
  for (size_t n = 0; in.size() < 3 * XmlCleaner::kStagingBytes; ++n) {
    const std::string pad(n % 7, 'x');
    in += unit + pad;
    want += clean_unit + pad;
  }
  EXPECT_EQ(EscapeXML(in), want);
}

}  // namespace
}  // namespace lr
