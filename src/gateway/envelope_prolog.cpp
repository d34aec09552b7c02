// The prolog scan. Only what comes before the document element is looked at
// here; expat reads the rest.
#include "gateway/envelope_prolog.h"

#include <algorithm>

#include "base/format.h"
#include "gateway/envelope_ascii.h"
#include "gateway/texts.h"

namespace lr::decode_detail {

namespace tx = gateway_texts;

std::string SyntaxError(size_t line, std::string_view message) {
  return Format(tx::kSyntaxError, {std::to_string(line), message});
}

size_t LineAt(std::string_view doc, size_t pos) {
  return 1 + LineBreaks(doc.substr(0, std::min(pos, doc.size())));
}

size_t LineBreaks(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool NamesUtf16(std::string_view encoding) {
  for (const std::string_view name :
       {"utf-16", "utf16", "utf-16le", "utf-16be", "utf16le", "utf16be"}) {
    if (EqualsIgnoreAsciiCase(encoding, name)) return true;
  }
  return false;
}

namespace {

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Checks the pseudo-attributes of an XML declaration (the text between
// "<?xml" and "?>"). Returns the problem, or nullopt.
std::optional<std::string> CheckXmlDeclaration(std::string_view content, bool utf16) {
  // Both views point into content, so nothing is copied. When a name is repeated, its last value
  // counts; names other than these two are passed over.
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
    // Only the quote that opened the value closes it, so the other kind may stand inside.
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
  // A missing encoding passes. A UTF-16 name passes only with utf16 set, because the bytes read
  // here are then already UTF-8 and the name describes the reply before that.
  if (encoding && !EqualsIgnoreAsciiCase(*encoding, "utf-8") && !(utf16 && NamesUtf16(*encoding))) {
    return Format(tx::kUnsupportedEncoding, {*encoding});
  }
  return std::nullopt;
}

// Skips a DOCTYPE whose "<!DOCTYPE" starts at pos; returns the offset after
// it. Quoted strings, comments and the internal subset are passed over; an
// entity declaration refuses the document.
PrologScan SkipDoctype(std::string_view doc, size_t& pos, size_t linesBefore) {
  PrologScan r;
  size_t i = pos + 9;  // "<!DOCTYPE"
  // Depth 1 is the DOCTYPE's own "<". With "<!DOCTYPE a [<!ELEMENT b ANY>]>" it goes 1, 2, 1, 0,
  // and the last ">" ends the skip; the brackets themselves are not tracked.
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
      // Comments are jumped over whole, since an apostrophe or a ">" inside one would otherwise
      // open a quote or lower the depth.
      if (doc.substr(i, 4) == "<!--") {
        const size_t end = doc.find("-->", i + 4);
        if (end == std::string_view::npos) break;
        i = end + 3;
        continue;
      }
      if (doc.substr(i, 8) == "<!ENTITY") {
        r.error = SyntaxError(linesBefore + LineAt(doc, i), tx::kEntityDeclRefused);
        r.certain = true;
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
  // An open quote, comment or tag ends up here. The error stays uncertain, and pos is left at the
  // DOCTYPE's start.
  r.error = SyntaxError(linesBefore + LineAt(doc, doc.size()), tx::kUnexpectedEOF);
  return r;
}

// Whether the text from s[i] on, which ends before a literal of that length,
// may still grow into it.
bool MayBecome(std::string_view doc, size_t i, std::string_view literal) {
  // "<!DOC" may still become "<!DOCTYPE", but "<!DOX" may not; a rest as long as the literal or
  // longer gives false.
  const std::string_view rest = doc.substr(i);
  return rest.size() < literal.size() && literal.substr(0, rest.size()) == rest;
}

}  // namespace

PrologScan ScanProlog(std::string_view doc, size_t linesBefore, bool utf16) {
  PrologScan r;
  auto lineAt = [&](size_t pos) { return linesBefore + LineAt(doc, pos); };
  // Leaves passed as the loop last set it, so a caller with more text can resume at the unfinished
  // construct.
  auto fail = [&](size_t line, std::string_view message, bool certain) {
    r.error = SyntaxError(line, message);
    r.certain = certain;
    return r;
  };
  size_t i = 0;
  // Each turn handles one construct and leaves i just after it; the text up to the next "<" is not
  // examined.
  while (true) {
    i = doc.find('<', i);
    if (i == std::string_view::npos) {
      r.passed = doc.size();
      r.error = std::string(tx::kEOF);  // no document element at all
      return r;
    }
    r.passed = i;
    if (i + 1 >= doc.size()) return fail(lineAt(i), tx::kUnexpectedEOF, false);
    const char next = doc[i + 1];
    if (next == '?') {
      const size_t end = doc.find("?>", i + 2);
      if (end == std::string_view::npos) return fail(lineAt(doc.size()), tx::kUnexpectedEOF, false);
      const std::string_view content = doc.substr(i + 2, end - i - 2);
      // The target runs up to the first space, so "xml-stylesheet" is not taken for a declaration
      // and is skipped unchecked.
      size_t t = 0;
      while (t < content.size() && !IsXmlSpace(content[t])) ++t;
      if (content.substr(0, t) == "xml") {
        if (auto problem = CheckXmlDeclaration(content.substr(t), utf16)) {
          return fail(lineAt(i), *problem, true);
        }
      }
      i = end + 2;
      continue;
    }
    if (next == '!') {
      if (doc.substr(i, 4) == "<!--") {
        // The first "--" must be the closing one: "<!-- a -- b -->" fails at the inner pair. If
        // the text stops right after the dashes, the next character is unknown, so that error is
        // uncertain.
        const size_t dashes = doc.find("--", i + 4);
        if (dashes == std::string_view::npos || dashes + 2 >= doc.size()) {
          return fail(lineAt(doc.size()), tx::kUnexpectedEOF, false);
        }
        if (doc[dashes + 2] != '>') return fail(lineAt(dashes), tx::kDoubleDashInComment, true);
        i = dashes + 3;
        continue;
      }
      if (doc.substr(i, 9) == "<![CDATA[") {
        const size_t end = doc.find("]]>", i + 9);
        if (end == std::string_view::npos) {
          return fail(lineAt(doc.size()), tx::kUnexpectedEOF, false);
        }
        i = end + 3;
        continue;
      }
      if (doc.substr(i, 9) == "<!DOCTYPE") {
        // On success i has been moved past the DOCTYPE. On failure d's own passed is still 0 and
        // must take this scan's value.
        PrologScan d = SkipDoctype(doc, i, linesBefore);
        if (d.error) {
          d.passed = r.passed;
          return d;
        }
        continue;
      }
      const bool mayGrow = MayBecome(doc, i, "<!--") || MayBecome(doc, i, "<![CDATA[") ||
                           MayBecome(doc, i, "<!DOCTYPE");
      return fail(lineAt(i), tx::kInvalidPrologMarkup, !mayGrow);
    }
    if (next == '/') {
      // Without a ">" or a space after it, the name may be cut short: "</a" could go on as "</ab"
      // and change the message, so the error is not yet certain.
      size_t end = i + 2;
      while (end < doc.size() && doc[end] != '>' && !IsXmlSpace(doc[end])) ++end;
      return fail(lineAt(i), Format(tx::kUnexpectedEndElement, {doc.substr(i + 2, end - i - 2)}),
                  end < doc.size());
    }
    r.rootStart = i;  // expat checks the name itself
    return r;
  }
}

}  // namespace lr::decode_detail
