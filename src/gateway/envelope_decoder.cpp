// The decoder proper: expat does the XML work (well-formedness, the five
// predefined entities, character data, byte positions); this layer adds what
// the records need:
//   - the prolog is scanned first (envelope_prolog.h), so expat starts at the first
//     start tag and never sees a DTD: every entity reference other than the
//     predefined five is an error;
//   - parsing stops at the document element's end tag, so whatever follows
//     it is never read (but for a RESPONSE, Tally's classic import reply,
//     which is read for its counters and must be well-formed to its end);
//   - prefixes are resolved here, not by expat's namespace mode, because
//     Tally writes "UDF:" without declaring it: an undeclared prefix stands
//     for a namespace of that very name;
//   - each child element of a record goes where its record type's table
//     (envelope_records.h) sends its local name; elements no table names
//     are skipped whole, without any work beyond expat's own.
// The text comes in pieces as it arrives. A VOUCHER's inner XML (for the
// key's pattern search) is kept only while that voucher is open; the rest of
// the text only until expat has read it.
#include "gateway/envelope_decoder.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "gateway/envelope_ascii.h"
#include "gateway/envelope_numbers.h"
#include "gateway/envelope_prolog.h"
#include "gateway/envelope_records.h"
#include "gateway/envelope_voucher.h"
#include "gateway/reply_limits.h"
#include "gateway/reply_names.h"
#include "gateway/texts.h"

namespace lr {

namespace {

using namespace decode_detail;  // NOLINT: the decoder's own helpers
namespace tx = gateway_texts;

static_assert(std::is_same_v<XML_Char, char>, "expat must be built for UTF-8 (char) names");
// expat's byte positions must not wrap within a reply of any size (a 32-bit
// XML_Index would past 2 GiB): expat must be built with XML_LARGE_SIZE where
// long is 32 bits.
static_assert(sizeof(XML_Index) >= 8, "expat must be built with XML_LARGE_SIZE");

// expat 2.6 (and distributions' backports of it into older versions) may
// defer reparsing a token cut by a piece's end until more text has come, so
// that its events arrive in a later call and point at text the window has
// already let go. The decoder bounds that cost itself (a long token is fed
// at least as much again at once), so deferral is turned off where the
// library has it. This stand-in takes the call where it does not: the
// library's own declaration, an exact match, wins overload resolution.
namespace no_reparse_deferral {
template <class Parser, class Bool>
XML_Bool XML_SetReparseDeferralEnabled(Parser, Bool) {
  return XML_FALSE;
}
}  // namespace no_reparse_deferral

void DisableReparseDeferral(XML_Parser parser) {
  using namespace no_reparse_deferral;  // NOLINT: the stand-in above
  XML_SetReparseDeferralEnabled(parser, XML_FALSE);
}

// Parsers that read a small reply without an error, for the replies that
// follow: resetting one costs less than making a parser and freeing it. A
// parser keeps what it grew (its buffers, its string pools) across a reset,
// so one that read a large reply, or stopped at an error (a hostile reply's
// caps are met that way), is freed instead. Few are kept, and they are
// shared by the process's threads, since a decoding may end on a thread
// other than the one that starts the next. Never destroyed: nothing of it
// runs when a thread or the process ends.
class ParserPool {
 public:
  // A parser as XML_ParserCreate("UTF-8") makes it. Throws std::bad_alloc.
  XML_Parser Take() {
    XML_Parser parser = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (count_ != 0) parser = kept_[--count_];
    }
    if (parser != nullptr) {
      // The encoding is set apart from the reset, so that a failure to keep
      // its name shows as it does when a parser is made.
      if (XML_ParserReset(parser, nullptr) == XML_TRUE &&
          XML_SetEncoding(parser, "UTF-8") == XML_STATUS_OK) {
        return parser;
      }
      XML_ParserFree(parser);
    }
    parser = XML_ParserCreate("UTF-8");
    if (parser == nullptr) throw std::bad_alloc();
    return parser;
  }

  // Takes a parser back once its reading is over; frees it when the pool is
  // full.
  void Give(XML_Parser parser) noexcept {
    try {
      std::lock_guard<std::mutex> lock(mu_);
      if (count_ < kept_.size()) {
        kept_[count_++] = parser;
        return;
      }
    } catch (...) {  // the lock failed: the parser is freed
    }
    XML_ParserFree(parser);
  }

 private:
  std::mutex mu_;
  std::array<XML_Parser, 16> kept_{};
  size_t count_ = 0;
};

ParserPool& Parsers() {
  static ParserPool& pool = *new ParserPool();
  return pool;
}

// A parser goes back to the pool only after a reply of at most this many
// bytes (from the document element on): what it then keeps is small, and
// past it, making a parser costs little beside the reading.
constexpr size_t kPooledParserBytes = size_t{64} << 10;

struct Frame {
  RecordKind kind;
  void* target;
  size_t nsMark;       // size of the binding stack before this element's declarations
  VoucherGroup group;  // for DATA and what is in it: where its vouchers stand
};

struct Binding {
  std::string prefix;  // "" for the default namespace
  std::string uri;
};

}  // namespace

class EnvelopeDecoder::Impl {
 public:
  Impl(Envelope& env, VoucherSink* sink, const ReplyLimits& limits, const DecodeOptions& options)
      : pieceBytes_(options.PieceBytes != 0 ? options.PieceBytes : kDefaultPieceBytes),
        limits_(limits),
        probe_(options.Probe),
        expatReads_(options.ExpatReads),
        env_(env),
        sink_(sink),
        names_(limits_.distinctNameBytes, limits_.nameBytes) {}

  ~Impl() {
    if (parser_ == nullptr) return;
    if (readWell_ && parseEnd_ - base_ <= kPooledParserBytes) {
      Parsers().Give(parser_);
    } else {
      XML_ParserFree(parser_);
    }
  }

  bool Settled() const { return settled_; }

  void AcceptUtf16Declaration() { utf16_ = true; }

  void Feed(std::string_view cleaned) {
    if (settled_) return;
    window_.append(cleaned);
    Fed();
  }

  // The text not yet fed, to append the next piece to (then Fed).
  std::string& Input() { return window_; }

  void Fed() {
    if (settled_) return;
    if (parser_ == nullptr) {
      // The prolog is scanned once it may be whole: from the first piece,
      // and again only when what is left of it has doubled since, so that a
      // long construct costs no more than twice its reading.
      if (window_.size() < nextPrologScan_) return;
      if (!StartAfterProlog(false)) return;
    }
    Pump(false);
  }

  std::optional<std::string> Finish() {
    if (!settled_ && parser_ == nullptr) StartAfterProlog(true);
    if (!settled_) Pump(true);
    if (!settled_) {
      // expat reports an unclosed document element itself; this is a guard.
      Settle(SyntaxError(static_cast<size_t>(XML_GetCurrentLineNumber(parser_)) + prologLines_,
                         tx::kUnexpectedEOF));
    }
    return result_;
  }

  void Abandon() {
    settled_ = true;
    readWell_ = false;
    DeliverOpen();
  }

 private:
  void Settle(std::optional<std::string> result) {
    settled_ = true;
    readWell_ = !result;
    if (responseRoot_) {
      // A RESPONSE document never decodes. Read to its end without a fault,
      // without text of its own, with a counter or a line error, it is the
      // classic import reply.
      if (!result && (classic_.HasCounters || classic_.LineError)) {
        env_.Classic = std::move(classic_);
      }
      result = Format(tx::kExpectedEnvelope, {tx::kResponseName});
    }
    result_ = std::move(result);
    if (result_) DeliverOpen();
  }

  // A decoding cut short: the records still open go to the sink as far as
  // they were filled, as the envelope would hold them.
  void DeliverOpen() {
    if (sink_ == nullptr) return;
    for (const Frame& f : frames_) {
      if (f.kind == RecordKind::Message) sink_->Voucher(f.group, std::move(message_.Voucher));
      if (f.kind == RecordKind::Voucher && f.target == &collected_) {
        sink_->Voucher(f.group, std::move(collected_));
      }
    }
    frames_.clear();
  }

  // Scans the prolog and sets expat up after it. Before the end of the text,
  // a prolog that does not end in what has come, or whose error the rest may
  // still mend, waits for more: the text it has passed is dropped (its line
  // breaks counted), the construct it is in kept, up to the cap.
  bool StartAfterProlog(bool last) {
    const PrologScan prolog = ScanProlog(window_, prologLines_, utf16_);
    if (prolog.error && (prolog.certain || last)) {
      Settle(prolog.error);
      return false;
    }
    if (prolog.error || prolog.rootStart == std::string_view::npos) {
      const size_t passed = std::min(prolog.passed, window_.size());
      prologLines_ += LineBreaks(std::string_view(window_).substr(0, passed));
      window_.erase(0, passed);
      windowStart_ += passed;
      if (window_.size() > limits_.openItemBytes) {
        Settle(TooLarge(prologLines_ + LineBreaks(window_) + 1, tx::kItemProlog));
        return false;
      }
      nextPrologScan_ = window_.size() * 2;
      return false;
    }
    base_ = windowStart_ + prolog.rootStart;
    prologLines_ += LineAt(window_, prolog.rootStart) - 1;
    fed_ = base_;
    // Everything below is set again on a parser from the pool, which a reset
    // left as a new one.
    parser_ = Parsers().Take();
    XML_SetHashSalt(parser_, static_cast<unsigned long>(ParserHashSalt()));
    DisableReparseDeferral(parser_);
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Impl::OnStart, &Impl::OnEnd);
    XML_SetCharacterDataHandler(parser_, &Impl::OnText);
    XML_SetCommentHandler(parser_, &Impl::OnMarkup);
    XML_SetProcessingInstructionHandler(parser_, &Impl::OnInstruction);
    XML_SetStartCdataSectionHandler(parser_, &Impl::OnCdataStart);
    return true;
  }

  // Gives expat what the window holds beyond what it has had. The window
  // keeps the cleaned text from the open voucher's start (its inner XML is
  // cut from it), else only what expat has not had yet. expat itself keeps
  // a token cut by a piece's end and reads it again from its start with the
  // next piece: while it holds part of one, it is given nothing until at
  // least as much again has come, so that the reading costs at most twice
  // the text however small the pieces. A token is stopped as soon as expat
  // holds the cap's worth of it unfinished, and never given the chance to
  // finish past the cap, whatever the pieces: a token of the cap's length
  // reads, one a byte longer fails, and the same reply always fails the
  // same way.
  void Pump(bool last) {
    const size_t end = windowStart_ + window_.size();
    const size_t cap = limits_.markupTokenBytes;
    while (true) {
      size_t want = std::max(pieceBytes_, held_);
      want = std::min(want, cap - held_);
      if (!last && end - fed_ < std::min(held_, want)) break;
      const size_t n = std::min(want, end - fed_);
      const bool final = last && fed_ + n == end;
      if (n == 0 && !final) break;
      if (expatReads_ != nullptr) *expatReads_ += held_ + n;
      parseEnd_ = fed_ + n;
      const XML_Status st =
          XML_Parse(parser_, window_.data() + WindowIndex(fed_, windowStart_, window_.size()),
                    static_cast<int>(n), final);
      if (fault_) std::rethrow_exception(fault_);
      if (error_) return Settle(error_);
      if (rootClosed_ && !responseRoot_) return Settle(std::nullopt);
      if (st != XML_STATUS_OK) {
        const XML_Error code = XML_GetErrorCode(parser_);
        return Settle(SyntaxError(CurrentLine(), XML_ErrorString(code)));
      }
      fed_ += n;
      if (final) {
        if (rootClosed_) Settle(std::nullopt);  // a RESPONSE read to the end
        return;
      }
      // What expat holds of a token not yet whole: within the cap.
      const XML_Index at = XML_GetCurrentByteIndex(parser_);
      const size_t from = at < 0 ? fed_ : std::min(fed_, TextPosition(base_, at));
      held_ = fed_ - from;
      if (held_ >= cap) return Settle(TooLarge(CurrentLine(), tx::kItemMarkup, cap));
    }
    Slide();
  }

 private:
  // expat may still deliver the rest of the current token (the end of an
  // empty element) after a stop; the decoder is done by then.
  bool Stopped() const { return stopped_; }

  // An open voucher's inner XML is kept whole: at each event within it, it
  // must still be within the cap. Returns false once it is not.
  bool VoucherWithinCap() {
    // No event of this call can stand further than the end of what expat
    // was given: only near the cap is expat asked where the event is.
    if (!voucher_ || parseEnd_ - voucherInnerStart_ <= limits_.openItemBytes) return true;
    return VoucherWithinCapAtEvent();
  }

  [[gnu::noinline]] bool VoucherWithinCapAtEvent() noexcept {
    try {
      if (ByteIndex() - voucherInnerStart_ <= limits_.openItemBytes) return true;
      Fail(TooLarge(CurrentLine(), tx::kItemVoucher));
    } catch (...) {
      Faulted();
    }
    return false;
  }

  // Comments and processing instructions are events too, for the cap.
  // Within a voucher, their text, like a CDATA section's, may hold anything
  // the key's pattern search could find.
  static void XMLCALL OnMarkup(void* ud, const XML_Char*) {
    auto* d = static_cast<Impl*>(ud);
    if (d->Stopped() || !d->VoucherWithinCap()) return;
    if (d->voucher_) d->voucher_->MayHoldKeyTag = true;
  }
  static void XMLCALL OnInstruction(void* ud, const XML_Char*, const XML_Char*) {
    OnMarkup(ud, nullptr);
  }
  static void XMLCALL OnCdataStart(void* ud) {
    auto* d = static_cast<Impl*>(ud);
    if (!d->Stopped() && d->voucher_) d->voucher_->MayHoldKeyTag = true;
  }

  static void XMLCALL OnStart(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* d = static_cast<Impl*>(ud);
    if (d->Stopped() || !d->VoucherWithinCap() || !d->WithinParserCaps(name, atts)) return;
    if (d->voucher_ && !d->voucher_->MayHoldKeyTag && MayStartKeyTag(name)) {
      d->voucher_->MayHoldKeyTag = true;
    }
    // Inside a skipped element, or a child of a text or number: most
    // elements of a register, passed with nothing more.
    if (d->skipDepth_ != 0 || d->leafActive_) {
      ++d->skipDepth_;
      return;
    }
    try {
      d->Start(name, atts);
    } catch (...) {
      d->Faulted();
    }
  }

  static void XMLCALL OnEnd(void* ud, const XML_Char*) {
    auto* d = static_cast<Impl*>(ud);
    if (d->Stopped() || !d->VoucherWithinCap()) return;
    --d->depth_;
    if (d->skipDepth_ != 0) {
      --d->skipDepth_;  // the end of a skipped element, or one inside it
      return;
    }
    try {
      d->End();
    } catch (...) {
      d->Faulted();
    }
  }

  // What expat keeps of a start tag, within the caps: the elements open, and
  // every distinct name for the parser's life. Returns false once not.
  bool WithinParserCaps(const XML_Char* name, const XML_Char** atts) noexcept {
    try {
      if (++depth_ > limits_.nestingDepth) {
        Fail(Format(tx::kTooDeep,
                    {std::to_string(CurrentLine()), std::to_string(limits_.nestingDepth)}));
        return false;
      }
      ReplyNames::Met met = names_.Element(name);
      for (size_t i = 0; met == ReplyNames::Met::kWithin && atts[2 * i] != nullptr; ++i) {
        met = names_.Attribute(i, atts[2 * i]);
      }
      if (met == ReplyNames::Met::kWithin) return true;
      if (met == ReplyNames::Met::kTooLong) {
        Fail(TooLarge(CurrentLine(), tx::kItemName, limits_.nameBytes));
      } else {
        Fail(Format(tx::kTooManyNames,
                    {std::to_string(CurrentLine()), std::to_string(limits_.distinctNameBytes)}));
      }
    } catch (...) {
      Faulted();
    }
    return false;
  }

  static void XMLCALL OnText(void* ud, const XML_Char* s, int len) {
    auto* d = static_cast<Impl*>(ud);
    if (d->Stopped() || !d->VoucherWithinCap()) return;
    // Most text is between elements, or in elements no field takes.
    if (d->skipDepth_ == 0) {
      if (d->leafActive_) {
        d->TakeLeafText(s, static_cast<size_t>(len));
      } else if (d->responseRoot_) {
        d->ResponseText(std::string_view(s, static_cast<size_t>(len)));
      }
    }
  }

  // The classic import reply holds elements only: a RESPONSE with text of
  // its own is a message, and the reading ends (the decoding fails as for
  // any RESPONSE), however long the rest.
  void ResponseText(std::string_view text) noexcept {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
    try {
      Fail(Format(tx::kExpectedEnvelope, {tx::kResponseName}));
    } catch (...) {
      Faulted();
    }
  }

  [[gnu::noinline]] void TakeLeafText(const XML_Char* s, size_t len) noexcept {
    try {
      if (leafText_.size() + len > limits_.openItemBytes) {
        Fail(TooLarge(CurrentLine(), tx::kItemText));
        return;
      }
      leafText_.append(s, len);
    } catch (...) {
      Faulted();
    }
  }

  void Fail(std::string message) {
    error_ = std::move(message);
    stopped_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  // A handler threw: the fault is rethrown once expat has returned.
  void Faulted() {
    fault_ = std::current_exception();
    stopped_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  size_t ByteIndex() const { return TextPosition(base_, XML_GetCurrentByteIndex(parser_)); }

  size_t CurrentLine() const {
    return static_cast<size_t>(XML_GetCurrentLineNumber(parser_)) + prologLines_;
  }

  std::string TooLarge(size_t line, std::string_view what) const {
    return TooLarge(line, what, limits_.openItemBytes);
  }
  static std::string TooLarge(size_t line, std::string_view what, size_t cap) {
    return Format(tx::kItemTooLarge, {std::to_string(line), what, std::to_string(cap)});
  }

  // Drops the cleaned text nothing needs any more from the window's front:
  // all that expat has had, but an open voucher's inner XML.
  void Slide() {
    const size_t keep = voucher_ ? std::min(fed_, voucherInnerStart_) : fed_;
    if (keep <= windowStart_) return;
    // Erasing moves what is kept to the front: only once it is little
    // beside what goes.
    if (keep - windowStart_ < window_.size() - (keep - windowStart_)) return;
    window_.erase(0, keep - windowStart_);
    windowStart_ = keep;
  }

  // Pushes the namespace declarations among the attributes.
  void DeclareNamespaces(const XML_Char** atts) {
    for (const XML_Char** a = atts; *a != nullptr; a += 2) {
      if (a[0][0] != 'x') continue;  // most attributes: no declaration
      const std::string_view name(a[0]);
      if (name == "xmlns") {
        bindings_.push_back({std::string(), std::string(a[1])});
        continue;
      }
      const QName q = SplitName(name);
      if (q.prefix == "xmlns") bindings_.push_back({std::string(q.local), std::string(a[1])});
    }
  }

  std::string ResolveSpace(std::string_view prefix) const {
    if (prefix == "xmlns") return std::string(prefix);
    if (prefix == "xml") return std::string(tx::kXmlNamespace);
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
      if (it->prefix == prefix) return it->uri;
    }
    return std::string(prefix);  // undeclared: the prefix names the namespace
  }

 public:
  // What the record tables (envelope_records.h) act through.
  void BeginLeaf(LeafKind kind, void* target) {
    leafActive_ = true;
    leafKind_ = kind;
    leafTarget_ = target;
    leafText_.clear();
  }

  void OpenRecord(RecordKind kind, void* target, const ChildElement& child, VoucherGroup group) {
    PushRecord(kind, target, child.nsMark, group);
  }

  void StartMessage(std::vector<TallyMessage>& list, const ChildElement& child,
                    VoucherGroup group) {
    // With a sink, a message's voucher goes to it at the message's end (a
    // message with no VOUCHER gives an empty one, as in the envelope).
    auto& m = sink_ != nullptr ? (message_ = TallyMessage()) : list.emplace_back();
    m.XMLName = {ResolveSpace(child.name.prefix), std::string(child.name.local)};
    PushRecord(RecordKind::Message, &m, child.nsMark, group);
  }

  void StartCollectionVoucher(Collection& collection, const ChildElement& child) {
    if (sink_ != nullptr) {
      collected_ = TallyVoucher();
      StartVoucher(collected_, child);
    } else {
      StartVoucher(collection.Vouchers.emplace_back(), child);
    }
  }

  void StartVoucher(TallyVoucher& target, const ChildElement& child) {
    voucher_.emplace();
    voucher_->MayHoldKeyTag = false;  // until its markup says otherwise
    for (const XML_Char** a = child.atts; *a != nullptr; a += 2) {
      const std::string_view local = SplitName(a[0]).local;
      if (local == "REMOTEID") {
        voucher_->RemoteIDAttr = a[1];
      } else if (local == "OBJVIEW") {
        voucher_->ObjView = a[1];
      } else if (local == "ACTION") {
        voucher_->Action = a[1];
      }
    }
    voucherInnerStart_ = ByteIndex() + static_cast<size_t>(XML_GetCurrentByteCount(parser_));
    PushRecord(RecordKind::Voucher, &target, child.nsMark, child.group);
  }

 private:
  void PushRecord(RecordKind kind, void* target, size_t nsMark,
                  VoucherGroup group = VoucherGroup::kDataCollection) {
    frames_.push_back({kind, target, nsMark, group});
  }

  // An element whose parent is a record (or the document element).
  void Start(std::string_view rawName, const XML_Char** atts) {
    const size_t nsMark = bindings_.size();
    DeclareNamespaces(atts);
    const QName name = SplitName(rawName);
    if (probe_ != nullptr) probe_(name.local);
    if (frames_.empty()) return StartDocument(name, nsMark);

    const Frame& top = frames_.back();
    // The voucher's children fill its raw record, not the voucher itself.
    void* record = top.kind == RecordKind::Voucher ? static_cast<void*>(&*voucher_) : top.target;
    const ChildElement child{name, atts, nsMark, top.group};
    const ChildHandler<Impl> take = FindChildRule<Impl>(top.kind, name.local);
    const bool taken = take != nullptr && take(*this, record, child);
    if (!taken) skipDepth_ = 1;
    // Only a record reads further elements, so only its declarations stay
    // in scope (until its end tag).
    if (!taken || leafActive_) bindings_.resize(nsMark);
  }

  void StartDocument(const QName& name, size_t nsMark) {
    if (name.local == tx::kResponseName) {
      // Read on for the classic import reply's counters; whatever follows
      // the document element must be well-formed too, so expat reads on to
      // the end of the text.
      responseRoot_ = true;
      PushRecord(RecordKind::Response, &classic_, nsMark);
      return;
    }
    if (name.local != tx::kEnvelopeName) {
      Fail(Format(tx::kExpectedEnvelope, {name.local}));
      return;
    }
    env_.XMLName = {ResolveSpace(name.prefix), std::string(name.local)};
    PushRecord(RecordKind::Envelope, &env_, nsMark);
  }

  // The end of a record or a field.
  void End() {
    if (leafActive_) {
      leafActive_ = false;
      FinishLeaf();
      return;
    }
    const Frame top = frames_.back();
    frames_.pop_back();
    bindings_.resize(top.nsMark);
    if (top.kind == RecordKind::Voucher) {
      const size_t end = ByteIndex();
      const size_t from = WindowIndex(voucherInnerStart_, windowStart_, window_.size());
      voucher_->InnerXML = std::string_view(window_).substr(
          from, WindowIndex(end, windowStart_, window_.size()) - from);
      ApplyVoucherStep(std::move(*voucher_), *static_cast<TallyVoucher*>(top.target));
      voucher_.reset();
      if (top.target == &collected_) sink_->Voucher(top.group, std::move(collected_));
    }
    if (top.kind == RecordKind::Message && sink_ != nullptr) {
      sink_->Voucher(top.group, std::move(message_.Voucher));
    }
    if (frames_.empty()) {
      rootClosed_ = true;
      if (responseRoot_) return;  // read on: see Start
      // Nothing after the document element is read.
      stopped_ = true;
      XML_StopParser(parser_, XML_FALSE);
    }
  }

  void FinishLeaf() {
    switch (leafKind_) {
      case LeafKind::Text:
        *static_cast<std::string*>(leafTarget_) = std::move(leafText_);
        break;
      case LeafKind::OptText:
        *static_cast<std::optional<std::string>*>(leafTarget_) = std::move(leafText_);
        break;
      case LeafKind::FirstText: {
        auto& first = *static_cast<std::optional<std::string>*>(leafTarget_);
        if (!first && !TrimView(leafText_).empty()) first = std::move(leafText_);
        break;
      }
      case LeafKind::Int:
      case LeafKind::OptInt: {
        int64_t v = 0;
        if (!leafText_.empty()) {
          if (auto err = ParseInt64(TrimView(leafText_), v)) {
            Fail(std::move(*err));
            return;
          }
        }
        if (leafKind_ == LeafKind::Int) {
          *static_cast<int64_t*>(leafTarget_) = v;
        } else {
          *static_cast<std::optional<int64_t>*>(leafTarget_) = v;
        }
        break;
      }
      case LeafKind::Float: {
        double v = 0;
        if (!leafText_.empty()) {
          if (auto err = ParseFloat64(TrimView(leafText_), v)) {
            Fail(std::move(*err));
            return;
          }
        }
        *static_cast<double*>(leafTarget_) = v;
        break;
      }
    }
    leafText_.clear();
  }

  // Pieces of this size: large enough that the cost of a call is nothing,
  // small enough to stay in the cache.
  static constexpr size_t kDefaultPieceBytes = size_t{64} << 10;
  const size_t pieceBytes_;
  const ReplyLimits limits_;
  const DecodeProbe probe_;
  size_t* const expatReads_;

  Envelope& env_;
  VoucherSink* sink_;
  TallyMessage message_;    // with a sink: the message open
  TallyVoucher collected_;  // with a sink: the collection's voucher open
  XML_Parser parser_ = nullptr;
  size_t fed_ = 0;             // offset in the cleaned text of what expat has next
  size_t nextPrologScan_ = 0;  // the window's size at which to scan the prolog again
  std::string window_;         // cleaned text from windowStart_ on
  size_t windowStart_ = 0;     // offsets are in the whole cleaned text
  size_t base_ = 0;            // offset of the document element
  size_t prologLines_ = 0;     // line breaks before it (while scanning: before the window)
  size_t held_ = 0;            // what expat holds of a token not yet whole
  size_t parseEnd_ = 0;        // offset of the end of what expat was last given
  bool utf16_ = false;         // the reply was UTF-16: its declaration may say so

  std::vector<Frame> frames_;
  std::vector<Binding> bindings_;
  size_t skipDepth_ = 0;
  size_t depth_ = 0;  // elements open, the document element included
  ReplyNames names_;

  bool leafActive_ = false;
  LeafKind leafKind_ = LeafKind::Text;
  void* leafTarget_ = nullptr;
  std::string leafText_;

  // A VOUCHER has no child that is itself read as a voucher, so one raw
  // record at a time suffices.
  std::optional<VoucherFields> voucher_;
  size_t voucherInnerStart_ = 0;

  bool rootClosed_ = false;
  // The document element is RESPONSE: its counters are read into classic_.
  bool responseRoot_ = false;
  ClassicResponse classic_;
  bool stopped_ = false;  // an error, a fault or the document element closed
  std::optional<std::string> error_;
  std::exception_ptr fault_;

  bool settled_ = false;
  std::optional<std::string> result_;
  // The text was read to the outcome without an error or a fault: the parser
  // may serve another reply.
  bool readWell_ = false;
};

EnvelopeDecoder::EnvelopeDecoder(Envelope& target, VoucherSink* sink, const ReplyLimits& limits,
                                 const DecodeOptions& options)
    : impl_(std::make_unique<Impl>(target, sink, limits, options)) {}
EnvelopeDecoder::~EnvelopeDecoder() = default;
void EnvelopeDecoder::Feed(std::string_view cleaned) { impl_->Feed(cleaned); }
std::string& EnvelopeDecoder::Input() { return impl_->Input(); }
void EnvelopeDecoder::Fed() { impl_->Fed(); }
std::optional<std::string> EnvelopeDecoder::Finish() { return impl_->Finish(); }
bool EnvelopeDecoder::Settled() const { return impl_->Settled(); }
void EnvelopeDecoder::AcceptUtf16Declaration() { impl_->AcceptUtf16Declaration(); }
void EnvelopeDecoder::Abandon() { impl_->Abandon(); }

namespace decode_detail {

size_t TextPosition(size_t base, int64_t expatIndex) {
  if (expatIndex < 0) throw std::out_of_range("negative byte index from expat");
  const auto index = static_cast<uint64_t>(expatIndex);
  if (index > std::numeric_limits<size_t>::max() - base) {
    throw std::out_of_range("byte index from expat past the text");
  }
  return base + static_cast<size_t>(index);
}

size_t WindowIndex(size_t position, size_t windowStart, size_t windowSize) {
  if (position < windowStart || position - windowStart > windowSize) {
    throw std::out_of_range("position outside the decoder's window");
  }
  return position - windowStart;
}

}  // namespace decode_detail

}  // namespace lr
