/*
 * Checks the simulator's XML reader and writer on literal input, mostly by comparing exact bytes.
 * The reader accepts some things strict XML forbids, such as the character reference &#4;, but
 * refuses malformed or too deeply nested text with an error message. Text is UTF-8 in memory;
 * UTF-16 is converted on the way in and out. A parsed node can be handed to the writer and keeps
 * its names, attributes and blanks.
 */
#include "tally-sim/xml.h"

#include <gtest/gtest.h>

namespace lr::sim {
namespace {

TEST(SimXmlTest, ReadsTallyLeniencies) {
  XmlNode root;
  std::string error;
  ASSERT_TRUE(
      ParseXml("<ENVELOPE><PARENT>&#4; Primary</PARENT>"
               "<UDF:PCS.LIST TYPE=\"Number\"><UDF:PCS> 670</UDF:PCS></UDF:PCS.LIST>"
               "<N>A &amp; B &#65;&#x4;</N></ENVELOPE>",
               &root, &error))
      << error;
  ASSERT_EQ(root.children.size(), 3u);
  const XmlNode& parent = root.children[0];
  EXPECT_TRUE(HasReservedMarker(parent.text));
  EXPECT_EQ(CleanValue(parent.text), "Primary");
  EXPECT_EQ(EscapeXml(parent.text), "&#4; Primary");  // the marker goes out as it came in
  EXPECT_EQ(root.children[1].name, "UDF:PCS.LIST");
  // The attribute was written as TYPE, so the lookup ignores case.
  EXPECT_EQ(root.children[1].Attr("type"), "Number");
  // The parser keeps leading blanks; trimming is left to CleanValue.
  EXPECT_EQ(root.children[1].children[0].text, " 670");
  // The reference &#65; becomes A, while the control character from &#x4; is dropped.
  EXPECT_EQ(CleanValue(root.children[2].text), "A & B A");
}

TEST(SimXmlTest, ReadsUtf16WithByteOrderMark) {
  const std::string utf8 =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?><A>Caf\xc3\xa9 \xf0\x9f\x98\x80</A>";
  XmlNode root;
  std::string error;
  ASSERT_TRUE(ParseXml(ToUtf16WithBom(utf8), &root, &error)) << error;
  EXPECT_EQ(root.text, "Caf\xc3\xa9 \xf0\x9f\x98\x80");

  // The mark FE FF announces big-endian order, in which each ASCII character is a zero byte
  // followed by its code.
  std::string big_endian = "\xFE\xFF";
  for (char c : std::string("<B>x</B>")) {
    big_endian.push_back('\0');
    big_endian.push_back(c);
  }
  ASSERT_TRUE(ParseXml(big_endian, &root, &error)) << error;
  EXPECT_EQ(root.name, "B");
}

TEST(SimXmlTest, RefusesWhatIsNotWellFormed) {
  std::string deep;  // one level more than allowed
  // Counts from 0 to kMaxDepth inclusive, which makes kMaxDepth + 1 levels. All are closed again,
  // so depth is the sole reason for refusal.
  for (int i = 0; i <= kMaxDepth; ++i) deep += "<a>";
  for (int i = 0; i <= kMaxDepth; ++i) deep += "</a>";
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"empty", ""},
      {"blank", "  \n "},
      {"text only", "hello"},
      {"unclosed", "<A><B></A>"},
      {"cut short", "<ENVELOPE><HEADER>"},
      {"unknown entity", "<A>&nbsp;</A>"},
      {"doctype", "<!DOCTYPE A [<!ENTITY x \"y\">]><A>&x;</A>"},
      {"invalid utf-8", "<A>\xff</A>"},
      {"two roots", "<A/><B/>"},
      {"too deep", deep},
  };
  for (const auto& c : cases) {
    XmlNode root;
    std::string error;
    EXPECT_FALSE(ParseXml(c.input, &root, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(SimXmlTest, AcceptsNestingUpToTheLimit) {
  std::string deep;
  for (int i = 0; i < kMaxDepth; ++i) deep += "<a>";
  for (int i = 0; i < kMaxDepth; ++i) deep += "</a>";
  XmlNode root;
  std::string error;
  EXPECT_TRUE(ParseXml(deep, &root, &error)) << error;
}

TEST(SimXmlTest, WriterIndentsAndEscapes) {
  XmlWriter w;
  w.Open("ENVELOPE");
  w.Leaf("NAME", "Tom's \"A&B\" <x>", {{"NAME", "a\"b"}});
  // RawLeaf writes its text as given; Leaf would turn the ampersand of the marker into &amp;.
  w.RawLeaf("PARENT", "&#4; Primary");
  w.Close("ENVELOPE");
  EXPECT_EQ(w.str(),
            "<ENVELOPE>\r\n"
            " <NAME NAME=\"a&quot;b\">Tom&apos;s &quot;A&amp;B&quot; &lt;x&gt;</NAME>\r\n"
            " <PARENT>&#4; Primary</PARENT>\r\n"
            "</ENVELOPE>");
}

TEST(SimXmlTest, ParsedNodeIsWrittenBackWhole) {
  XmlNode root;
  std::string error;
  ASSERT_TRUE(
      ParseXml("<UDF:K.LIST DESC=\"`K`\"><UDF:K>v1</UDF:K><E>   </E></UDF:K.LIST>", &root, &error));
  XmlWriter w;
  w.Node(root);
  EXPECT_EQ(w.str(),
            "<UDF:K.LIST DESC=\"`K`\">\r\n <UDF:K>v1</UDF:K>\r\n <E>   </E>\r\n</UDF:K.LIST>");
}

TEST(SimXmlTest, Utf16WriterUsesLittleEndianWithMark) {
  // The length is explicit because the zero bytes would end a plain C string. The literal is split
  // because A is a hex digit and would otherwise join the \xFE escape.
  EXPECT_EQ(ToUtf16WithBom("A\xc3\xa9"), std::string("\xFF\xFE"
                                                     "A\0\xE9\0",
                                                     6));
  // U+1F600 lies beyond 16 bits and needs the surrogates D83D and DE00, each low byte first: two
  // bytes of mark and four of text.
  EXPECT_EQ(ToUtf16WithBom("\xf0\x9f\x98\x80"), std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6));
}

}  // namespace
}  // namespace lr::sim
