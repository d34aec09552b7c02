// The prolog scan. Only what comes before the document element is looked at
// here; expat reads the rest.
#include "gateway/envelope_prolog.h"

#include "base/format.h"
#include "gateway/envelope_ascii.h"
#include "gateway/texts.h"

namespace lr::decode_detail {

namespace tx = gateway_texts;

std::string SyntaxError(size_t line, std::string_view message) {
  return Format(tx::kSyntaxError, {std::to_string(line), message});
}

size_t LineAt(std::string_view doc, size_t pos) {
  size_t line = 1;
  for (size_t i = 0; i < pos && i < doc.size(); ++i) {
    if (doc[i] == '\n') ++line;
  }
  return line;
}

namespace {

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Checks the pseudo-attributes of an XML declaration (the text between
// "<?xml" and "?>"). Returns the problem, or nullopt.
std::optional<std::string> CheckXmlDeclaration(std::string_view content) {
  std::optional<std::string_view> version;
  std::optional<std::string_view> encoding;
  size_t i = 0;
  while (true) {
    while (i < content.size() && IsXmlSpace(content[i])) ++i;
    if (i == content.size()) break;
    const size_t nameStart = i;
    while (i < content.size() && !IsXmlSpace(content[i]) && content[i] != '=') ++i;
    const std::string_view name = content.substr(nameStart, i - nameStart);
    while (i < content.size() && IsXmlSpace(content[i])) ++i;
    if (name.empty() || i == content.size() || content[i] != '=') {
      return std::string(tx::kMalformedDeclaration);
    }
    ++i;
    while (i < content.size() && IsXmlSpace(content[i])) ++i;
    if (i == content.size() || (content[i] != '"' && content[i] != '\'')) {
      return std::string(tx::kMalformedDeclaration);
    }
    const char quote = content[i++];
    const size_t valueEnd = content.find(quote, i);
    if (valueEnd == std::string_view::npos) return std::string(tx::kMalformedDeclaration);
    const std::string_view value = content.substr(i, valueEnd - i);
    i = valueEnd + 1;
    if (name == "version") version = value;
    if (name == "encoding") encoding = value;
  }
  if (!version) return std::string(tx::kMissingVersion);
  if (*version != "1.0") {
    return Format(tx::kUnsupportedVersion, {*version});
  }
  if (encoding && !EqualsIgnoreAsciiCase(*encoding, "utf-8")) {
    return Format(tx::kUnsupportedEncoding, {*encoding});
  }
  return std::nullopt;
}

// Skips a DOCTYPE whose "<!DOCTYPE" starts at pos; returns the offset after
// it. Quoted strings, comments and the internal subset are passed over; an
// entity declaration refuses the document.
PrologScan SkipDoctype(std::string_view doc, size_t& pos) {
  PrologScan r;
  size_t i = pos + 9;  // "<!DOCTYPE"
  int depth = 1;
  char quote = 0;
  while (i < doc.size()) {
    const char c = doc[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      ++i;
      continue;
    }
    if (c == '<') {
      if (doc.substr(i, 4) == "<!--") {
        const size_t end = doc.find("-->", i + 4);
        if (end == std::string_view::npos) break;
        i = end + 3;
        continue;
      }
      if (doc.substr(i, 8) == "<!ENTITY") {
        r.error = SyntaxError(LineAt(doc, i), tx::kEntityDeclRefused);
        return r;
      }
      ++depth;
      ++i;
      continue;
    }
    if (c == '>') {
      if (--depth == 0) {
        pos = i + 1;
        return r;
      }
    }
    ++i;
  }
  r.error = SyntaxError(LineAt(doc, doc.size()), tx::kUnexpectedEOF);
  return r;
}

}  // namespace

PrologScan ScanProlog(std::string_view doc) {
  PrologScan r;
  size_t i = 0;
  while (true) {
    i = doc.find('<', i);
    if (i == std::string_view::npos) {
      r.error = std::string(tx::kEOF);  // no document element at all
      return r;
    }
    if (i + 1 >= doc.size()) {
      r.error = SyntaxError(LineAt(doc, i), tx::kUnexpectedEOF);
      return r;
    }
    const char next = doc[i + 1];
    if (next == '?') {
      const size_t end = doc.find("?>", i + 2);
      if (end == std::string_view::npos) {
        r.error = SyntaxError(LineAt(doc, doc.size()), tx::kUnexpectedEOF);
        return r;
      }
      const std::string_view content = doc.substr(i + 2, end - i - 2);
      size_t t = 0;
      while (t < content.size() && !IsXmlSpace(content[t])) ++t;
      if (content.substr(0, t) == "xml") {
        if (auto problem = CheckXmlDeclaration(content.substr(t))) {
          r.error = SyntaxError(LineAt(doc, i), *problem);
          return r;
        }
      }
      i = end + 2;
      continue;
    }
    if (next == '!') {
      if (doc.substr(i, 4) == "<!--") {
        const size_t dashes = doc.find("--", i + 4);
        if (dashes == std::string_view::npos) {
          r.error = SyntaxError(LineAt(doc, doc.size()), tx::kUnexpectedEOF);
          return r;
        }
        if (dashes + 2 >= doc.size() || doc[dashes + 2] != '>') {
          r.error = SyntaxError(LineAt(doc, dashes), tx::kDoubleDashInComment);
          return r;
        }
        i = dashes + 3;
        continue;
      }
      if (doc.substr(i, 9) == "<![CDATA[") {
        const size_t end = doc.find("]]>", i + 9);
        if (end == std::string_view::npos) {
          r.error = SyntaxError(LineAt(doc, doc.size()), tx::kUnexpectedEOF);
          return r;
        }
        i = end + 3;
        continue;
      }
      if (doc.substr(i, 9) == "<!DOCTYPE") {
        PrologScan d = SkipDoctype(doc, i);
        if (d.error) return d;
        continue;
      }
      r.error = SyntaxError(LineAt(doc, i), tx::kInvalidPrologMarkup);
      return r;
    }
    if (next == '/') {
      size_t end = i + 2;
      while (end < doc.size() && doc[end] != '>' && !IsXmlSpace(doc[end])) ++end;
      r.error = SyntaxError(LineAt(doc, i),
                            Format(tx::kUnexpectedEndElement, {doc.substr(i + 2, end - i - 2)}));
      return r;
    }
    r.rootStart = i;  // expat checks the name itself
    return r;
  }
}

}  // namespace lr::decode_detail
