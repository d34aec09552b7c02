#include "config/gateway/reply.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>
#endif

#include "config/gateway/texts.h"
#include "config/gateway/transport.h"
#include "config/gateway/verdict.h"

namespace lr {
namespace {

namespace tx = gateway_texts;

// A file for the part of a body kept beyond the memory bound; the system
// removes it when it is closed.
std::FILE* OpenSpillFile() {
#ifdef _WIN32
  // The C runtime's tmpfile() makes its file in the root of the current
  // drive, where only administrators may create files, so console mode run
  // by anyone else could not keep a large reply. The temporary folder (the
  // user's, or the system's for the service) takes it instead. The name is
  // never reused and the file is created exclusively, so nothing put there
  // beforehand is ever opened; _O_TEMPORARY deletes it on close.
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return nullptr;
  std::random_device random;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::wstring name = L"ledger-relay-" + std::to_wstring(_getpid()) + L"-" +
                              std::to_wstring(counter.fetch_add(1)) + L"-" +
                              std::to_wstring(random()) + L".tmp";
    const int fd = _wopen(
        (dir / name).c_str(),
        _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_NOINHERIT | _O_TEMPORARY | _O_SHORT_LIVED,
        _S_IREAD | _S_IWRITE);
    if (fd != -1) {
      std::FILE* f = _fdopen(fd, "w+b");
      if (f == nullptr) _close(fd);
      return f;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
#else
  return std::tmpfile();
#endif
}

}  // namespace

PlainReplyWatch::PlainReplyWatch() = default;

PlainReplyWatch::~PlainReplyWatch() {
  if (spill_ == nullptr) return;
  // Closing a file of a gigabyte frees its pages, which takes a while: not
  // on the way to the reply.
  std::FILE* spill = spill_;
  try {
    std::thread([spill] { std::fclose(spill); }).detach();
  } catch (...) {
    std::fclose(spill);
  }
}

void PlainReplyWatch::Feed(std::string_view utf8) {
  if (utf8.empty()) return;
  if (!found_) {
    // The tag may be cut by the piece's end: the last bytes are searched
    // again with the next piece.
    std::string joined = tail_;
    joined.append(utf8.substr(0, std::min(utf8.size(), tx::kResponseOpen.size())));
    static const std::boyer_moore_horspool_searcher kOpen(tx::kResponseOpen.begin(),
                                                          tx::kResponseOpen.end());
    found_ = std::search(joined.begin(), joined.end(), kOpen) != joined.end() ||
             std::search(utf8.begin(), utf8.end(), kOpen) != utf8.end();
    const size_t keep = tx::kResponseOpen.size() - 1;
    if (utf8.size() >= keep) {
      tail_.assign(utf8.substr(utf8.size() - keep));
    } else {
      tail_.append(utf8);
      if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
    }
  }
  if (spillFailed_) return;
  if (spill_ == nullptr && kept_.size() + utf8.size() <= kKeptInMemory) {
    // Grown by hand: doubling alone could take twice the bound.
    const size_t need = kept_.size() + utf8.size();
    if (need > kept_.capacity()) {
      kept_.reserve(std::min(std::max(need, kept_.capacity() * 2), kKeptInMemory));
    }
    kept_.append(utf8);
    return;
  }
  if (spill_ == nullptr) {
    spill_ = OpenSpillFile();
    if (spill_ == nullptr || std::fwrite(kept_.data(), 1, kept_.size(), spill_) != kept_.size()) {
      spillFailed_ = true;
      return;
    }
    std::string().swap(kept_);
  }
  if (std::fwrite(utf8.data(), 1, utf8.size(), spill_) != utf8.size()) spillFailed_ = true;
}

std::optional<std::string> PlainReplyWatch::Text() const {
  if (!found_) return std::nullopt;
  if (spill_ == nullptr) return plainResponseText(kept_);
  if (spillFailed_) throw std::runtime_error("reply too large to keep");
  std::string body;
  std::fflush(spill_);
  std::rewind(spill_);
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, spill_)) > 0) body.append(buf, n);
  return plainResponseText(body);
}

ReplyReader::ReplyReader(VoucherSink* vouchers) : unmarshal_(envelope_, vouchers) {}

ReplyReader::~ReplyReader() = default;

void ReplyReader::Head(std::string_view contentType) {
  transcoder_.emplace(contentType);
  for (ReplySink* o : observers_) o->Head(contentType);
}

void ReplyReader::Pass(std::string_view utf8) {
  if (utf8.empty()) return;
  plain_.Feed(utf8);
  unmarshal_.Feed(utf8);
  for (ReplySink* o : observers_) o->Piece(utf8);
}

void ReplyReader::Piece(std::string_view bytes) {
  if (!transcoder_) transcoder_.emplace();
  // UTF-8, once known to be, passes without a copy.
  if (transcoder_->Passes()) return Pass(bytes);
  utf8_.clear();
  transcoder_->Feed(bytes, utf8_);
  Pass(utf8_);
}

void ReplyReader::Finish(std::optional<std::string> callError) {
  callError_ = std::move(callError);
  if (!transcoder_) transcoder_.emplace();
  utf8_.clear();
  transcoder_->Finish(utf8_);
  Pass(utf8_);
  std::string().swap(utf8_);
  unmarshal_.Finish();
}

std::optional<std::string> ReplyReader::PlainText() const { return plain_.Text(); }

std::optional<std::string> ReplyReader::Unmarshal() const { return unmarshal_.Result(); }

void ReadWholeReply(const TallyCallResult& result, ReplyReader& reader) {
  reader.Head(result.ContentType);
  const std::string_view body = result.Body;
  constexpr size_t kPiece = size_t{64} << 10;
  for (size_t at = 0; at < body.size(); at += kPiece) reader.Piece(body.substr(at, kPiece));
  reader.Finish(result.Err);
}

}  // namespace lr
