/*
 * Reads XML into a tree of XmlNode and writes such trees and single elements back as text. Input
 * is brought to UTF-8, its forbidden characters are swapped for private-use markers that expat
 * accepts, and expat's callbacks then build the tree. EscapeXml turns the markers back into
 * references, so "&#4;" survives a round trip as U+F0004. CleanValue strips them where just the
 * plain value matters.
 */
#include "xml.h"

#include <expat.h>

#include "base/hex.h"
#include "base/unicode.h"

namespace lr::sim {
namespace {

// A character that XML forbids, sent as a numeric reference, is kept as a
// code point of the supplementary private use area: U+F0000 + its value.
constexpr char32_t kMarkerBase = 0xF0000;
constexpr char32_t kMarkerLast = kMarkerBase + 0x1F;

bool IsXmlChar(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Rewrites numeric references to forbidden characters: controls become
// markers, anything else (surrogates, U+FFFE) disappears. Valid references
// are left for the parser. Control bytes written raw (Tally separates the
// parts of some keys with 0x05) become markers as well.
std::string RewriteForbiddenCharacters(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const auto byte = static_cast<unsigned char>(in[i]);
    // Tab, line feed and carriage return are allowed and pass through. Bytes of multi-byte UTF-8
    // characters are 0x80 or more, so none is taken for a control.
    if (byte < 0x20 && !IsXmlChar(byte)) {
      AppendUtf8(out, kMarkerBase + byte);
      ++i;
      continue;
    }
    if (in[i] == '&' && i + 2 < in.size() && in[i + 1] == '#') {
      const bool hex = in[i + 2] == 'x';
      size_t j = i + (hex ? 3 : 2);
      uint64_t value = 0;
      const size_t digits_start = j;
      // Eight digits at most keep the value within 32 bits, so the cast below loses nothing. A
      // longer reference doesn't end at ';' here and is left for the parser.
      while (j < in.size() && (hex ? IsHexDigit(in[j]) : (in[j] >= '0' && in[j] <= '9')) &&
             j - digits_start < 8) {
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(HexDigitValue(in[j]));
        ++j;
      }
      if (j > digits_start && j < in.size() && in[j] == ';' && !IsXmlChar(uint32_t(value))) {
        // For "&#4;" the value is 4 and U+F0004 is written; for "&#xFFFE;" nothing is. Either way
        // reading goes on after the ';'.
        if (value < 0x20) AppendUtf8(out, kMarkerBase + static_cast<char32_t>(value));
        i = j + 1;
        continue;
      }
    }
    out.push_back(in[i++]);
  }
  return out;
}

// UTF-16 (either byte order, after its mark) to UTF-8; unpaired surrogates
// become U+FFFD.
std::string Utf16ToUtf8(std::string_view in, bool big_endian) {
  std::string out;
  auto unit = [&](size_t i) -> uint32_t {
    const auto a = static_cast<unsigned char>(in[i]);
    const auto b = static_cast<unsigned char>(in[i + 1]);
    return big_endian ? (uint32_t(a) << 8 | b) : (uint32_t(b) << 8 | a);
  };
  size_t i = 0;
  // Stops when fewer than two bytes remain, so an odd last byte is dropped.
  while (i + 1 < in.size()) {
    uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < in.size()) {
      const uint32_t lo = unit(i);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 2;
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      } else {
        // The second unit is not consumed, since it may be a character of its own; the next round
        // reads it.
        u = kReplacementChar;
      }
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = kReplacementChar;
    }
    AppendUtf8(out, static_cast<char32_t>(u));
  }
  return out;
}

// The stack holds the open elements, outermost first, as pointers into the tree. Adding a child
// can move its earlier siblings, but those are closed and already popped, so the pointers on the
// stack stay valid.
struct ParseState {
  XML_Parser parser = nullptr;
  std::vector<XmlNode*> stack;
  XmlNode* root = nullptr;
  bool have_root = false;
  std::string error;
};

// Stopping makes XML_Parse return an error, which ends the loop in ParseXml. The message set here
// is kept in place of expat's own.
void Fail(ParseState* st, std::string message) {
  if (st->error.empty()) st->error = std::move(message);
  XML_StopParser(st->parser, XML_FALSE);
}

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* st = static_cast<ParseState*>(data);
  // Checked before the node is added, so the tree, and with it the recursion in XmlWriter::Node,
  // stays within kMaxDepth levels.
  if (static_cast<int>(st->stack.size()) >= kMaxDepth)
    return Fail(st, "document nested too deeply");
  XmlNode* node;
  if (st->stack.empty()) {
    node = st->root;
    st->have_root = true;
  } else {
    st->stack.back()->children.emplace_back();
    node = &st->stack.back()->children.back();
  }
  node->name = name;
  for (int i = 0; attrs[i] != nullptr; i += 2) node->attrs.emplace_back(attrs[i], attrs[i + 1]);
  st->stack.push_back(node);
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* st = static_cast<ParseState*>(data);
  if (!st->stack.empty()) st->stack.pop_back();
}

void XMLCALL OnText(void* data, const XML_Char* s, int len) {
  auto* st = static_cast<ParseState*>(data);
  // Expat may deliver one text in several calls, hence append. Text between child elements gathers
  // in the parent's text too.
  if (!st->stack.empty()) st->stack.back()->text.append(s, static_cast<size_t>(len));
}

// Without a document type no entity can be declared, so only XML's built-in entities and numeric
// references are left to expand.
void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  Fail(static_cast<ParseState*>(data), "document type declarations are not accepted");
}

}  // namespace

// Matches case exactly and returns the first of several, whereas Attr and HasAttr ignore case.
const XmlNode* XmlNode::Child(std::string_view child_name) const {
  for (const auto& c : children)
    if (c.name == child_name) return &c;
  return nullptr;
}

std::string XmlNode::ChildText(std::string_view child_name) const {
  const XmlNode* c = Child(child_name);
  return c ? c->text : std::string();
}

// A missing attribute and an empty one both give an empty string; HasAttr tells them apart.
std::string XmlNode::Attr(std::string_view attr_name) const {
  for (const auto& [k, v] : attrs)
    if (EqualFold(k, attr_name)) return v;
  return {};
}

bool XmlNode::HasAttr(std::string_view attr_name) const {
  for (const auto& a : attrs)
    if (EqualFold(a.first, attr_name)) return true;
  return false;
}

// On failure *error is set and *root may hold the part of the tree built so far.
bool ParseXml(std::string_view input, XmlNode* root, std::string* error) {
  std::string text;
  if (input.size() >= 2 && static_cast<unsigned char>(input[0]) == 0xFF &&
      static_cast<unsigned char>(input[1]) == 0xFE) {
    text = Utf16ToUtf8(input.substr(2), false);
  } else if (input.size() >= 2 && static_cast<unsigned char>(input[0]) == 0xFE &&
             static_cast<unsigned char>(input[1]) == 0xFF) {
    text = Utf16ToUtf8(input.substr(2), true);
  } else {
    if (input.substr(0, 3) == "\xEF\xBB\xBF") input.remove_prefix(3);
    text = std::string(input);
  }
  // Needs UTF-8 input: it compares single bytes and inserts its markers as UTF-8.
  text = RewriteForbiddenCharacters(text);

  *root = XmlNode{};
  ParseState st;
  st.root = root;
  // The encoding is forced: the text is UTF-8 now, whatever its declaration says.
  st.parser = XML_ParserCreate("UTF-8");
  if (st.parser == nullptr) {
    *error = "out of memory";
    return false;
  }
  XML_SetUserData(st.parser, &st);
  XML_SetElementHandler(st.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(st.parser, OnText);
  XML_SetStartDoctypeDeclHandler(st.parser, OnDoctype);
  XML_SetParamEntityParsing(st.parser, XML_PARAM_ENTITY_PARSING_NEVER);

  bool ok = true;
  // Fed in pieces so that a size never overflows expat's int length.
  constexpr size_t kChunk = 1 << 20;
  size_t pos = 0;
  // Runs once even for empty text, so that expat gets its final call and reports the missing
  // element. A text of 2.5 MiB goes in as 1, 1 and 0.5 MiB, the last marked final.
  do {
    const size_t n = std::min(kChunk, text.size() - pos);
    const bool last = pos + n == text.size();
    if (XML_Parse(st.parser, text.data() + pos, static_cast<int>(n), last ? 1 : 0) ==
        XML_STATUS_ERROR) {
      ok = false;
      if (st.error.empty()) {
        st.error = std::string(XML_ErrorString(XML_GetErrorCode(st.parser))) + " at line " +
                   std::to_string(XML_GetCurrentLineNumber(st.parser));
      }
      break;
    }
    pos += n;
  } while (pos < text.size());
  XML_ParserFree(st.parser);
  if (ok && !st.have_root) {
    ok = false;
    st.error = "no element found";
  }
  if (!ok) *error = st.error;
  return ok;
}

// Trims after removing the markers, so the blank that follows a leading marker goes as well.
std::string CleanValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s, i);
    if (!(r.cp >= kMarkerBase && r.cp <= kMarkerLast)) out.append(s.substr(i, r.len));
    i += r.len;
  }
  return Trim(out);
}

bool HasReservedMarker(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s, i);
    if (r.cp >= kMarkerBase && r.cp <= kMarkerLast) return true;
    i += r.len;
  }
  return false;
}

std::string EscapeXml(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s, i);
    switch (r.cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // Line breaks inside a value go out as references, as Tally writes
      // them ("&#13;&#10;" inside addresses): a carriage return written raw
      // would not survive the next reading, and the layout stays one
      // element a line.
      case '\r':
        out += "&#13;";
        break;
      case '\n':
        out += "&#10;";
        break;
      default:
        if (r.cp >= kMarkerBase && r.cp <= kMarkerLast) {
          // U+F0004 minus the base is 4, which gives "&#4;".
          out += "&#" + std::to_string(r.cp - kMarkerBase) + ";";
        } else {
          out.append(s.substr(i, r.len));
        }
    }
    i += r.len;
  }
  return out;
}

void XmlWriter::Indent() {
  // The break goes before a line, not after it, so the output has none at its start or end.
  if (!out_.empty()) out_ += "\r\n";
  out_.append(static_cast<size_t>(depth_), ' ');
}

void XmlWriter::StartTag(std::string_view name, const Attrs& attrs) {
  Indent();
  out_ += '<';
  out_ += name;
  for (const auto& [k, v] : attrs) {
    out_ += ' ';
    out_ += k;
    out_ += "=\"";
    out_ += EscapeXml(v);
    out_ += '"';
  }
  out_ += '>';
}

void XmlWriter::Open(std::string_view name, const Attrs& attrs) {
  StartTag(name, attrs);
  ++depth_;
}

void XmlWriter::Close(std::string_view name) {
  // Lowered before Indent, so the closing tag lines up with its opening tag.
  --depth_;
  Indent();
  out_ += "</";
  out_ += name;
  out_ += '>';
}

void XmlWriter::Leaf(std::string_view name, std::string_view text, const Attrs& attrs) {
  RawLeaf(name, EscapeXml(text), attrs);
}

// raw is written as it is, so the caller must have escaped it already.
void XmlWriter::RawLeaf(std::string_view name, std::string_view raw, const Attrs& attrs) {
  StartTag(name, attrs);
  out_ += raw;
  out_ += "</";
  out_ += name;
  out_ += '>';
}

void XmlWriter::Node(const XmlNode& node) {
  Attrs attrs;
  for (const auto& [k, v] : node.attrs) attrs.emplace_back(k, v);
  // A node with children is written without its own text, which leaves out the line breaks and
  // blanks gathered between them. An empty node becomes a start and an end tag on one line.
  if (node.children.empty()) return Leaf(node.name, node.text, attrs);
  Open(node.name, attrs);
  for (const auto& c : node.children) Node(c);
  Close(node.name);
}

std::string ToUtf16WithBom(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  auto put = [&](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (size_t i = 0; i < utf8.size();) {
    const DecodedRune r = DecodeRune(utf8, i);
    i += r.len;
    if (r.cp >= 0x10000) {
      // The reverse of the pairing in Utf16ToUtf8: U+1F600 leaves 0xF600, whose upper bits 0x3D
      // give D83D and lower ten bits 0x200 give DE00.
      const uint32_t v = r.cp - 0x10000;
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
    } else {
      put(r.cp);
    }
  }
  return out;
}

}  // namespace lr::sim
