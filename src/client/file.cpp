// Files (IEC 61850-7-2 clause 23 over the MMS file services of ISO 9506-2):
// reading a file as a stream, reading it whole, and the directory.
#include "client/file.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.hpp"
#include "client/client.hpp"
#include "net/net.hpp"

namespace ostrel::client {

// Moves files from the server in chunks. A FileReader holds the last chunk and an offset into it,
// and asks for another only once those bytes are handed out. Download pulls one reader through a
// fixed buffer into a sink under two size checks, and ReadFile is Download with a vector as the
// sink. After a successful open, Download sends FileClose before it returns, while OpenFile leaves
// closing to its caller.
Result<size_t> FileReader::Read(std::span<uint8_t> buf) {
  int empty = 0;
  for (;;) {
    if (off_ < buf_.size()) {
      // An empty buf gets 0 here while bytes are waiting, so a count of 0 does not mean the end;
      // only ErrEOF does.
      const size_t n = std::min(buf.size(), buf_.size() - off_);
      if (n > 0) std::memcpy(buf.data(), buf_.data() + off_, n);
      off_ += n;
      return n;
    }
    // Must follow the buffer test: the last chunk sets done_ as it arrives, and its bytes still
    // have to go out before the end is reported.
    if (done_) return Fail(net::ErrEOF);
    // A device that answers nothing, for ever, with "more follows" holds
    // the reader no longer than this.
    if (empty == kMaxEmptyChunks) return Fail(Errorf("client: file read: {} empty chunks in a row", empty));
    auto chunk = mc_->FileRead(ctx_, frsm_);
    if (!chunk) return Fail(std::move(chunk).error());
    buf_ = std::move(chunk->data);
    off_ = 0;
    if (!chunk->moreFollows) done_ = true;
    if (buf_.empty()) ++empty;
  }
}

Status FileReader::Close() { return mc_->FileClose(ctx_, frsm_); }

Result<std::unique_ptr<FileReader>> Client::OpenFile(const Context& ctx, std::string_view name) {
  auto r = mc_->FileOpen(ctx, name);
  if (!r) return Fail(std::move(r).error());
  return std::make_unique<FileReader>(ctx, *mc_, r->frsmID);
}

Result<uint64_t> Client::Download(const Context& ctx, std::string_view name, const DownloadSink& sink,
                                  const DownloadLimits& limits) {
  auto opened = mc_->FileOpen(ctx, name);
  if (!opened) return Fail(std::move(opened).error());
  FileReader f(ctx, *mc_, opened->frsmID);
  // A size given by the caller takes precedence over the one in the server's answer to the open.
  const uint64_t announced = limits.announced.value_or(opened->sizeOfFile);
  const uint64_t grown = announced + DownloadMargin(announced);
  const std::string shown = Printable(name);
  uint64_t total = 0;
  std::vector<uint8_t> buf(64 * 1024);
  // The result of Close is dropped so that the caller sees the error that ended the transfer.
  auto fail = [&](Error e) -> Result<uint64_t> {
    (void)f.Close();
    return Fail(std::move(e));
  };
  for (;;) {
    auto n = f.Read(buf);
    if (!n) {
      // The end of the file is the one successful way out. A file shorter than announced also ends
      // here, and total tells its real length.
      if (!Is(n.error(), net::ErrEOF)) return fail(std::move(n).error());
      (void)f.Close();
      return total;
    }
    // Checked before the bytes go anywhere: the sink never receives more
    // than the limits allow.
    if (*n > limits.maxBytes - std::min(total, limits.maxBytes)) {
      return fail(Error(fmt::format("client: file {} is larger than the limit of {} bytes", shown, limits.maxBytes),
                        ErrLimit));
    }
    if (total + *n > grown) {
      return fail(
          Error(fmt::format("client: file {} goes on past the {} bytes announced for it", shown, announced), ErrLimit));
    }
    if (auto st = sink(std::span<const uint8_t>(buf.data(), *n)); !st) return fail(std::move(st).error());
    total += *n;
  }
}

Result<std::vector<uint8_t>> Client::ReadFile(const Context& ctx, std::string_view name) {
  std::vector<uint8_t> out;
  auto n = Download(ctx, name, [&out](std::span<const uint8_t> chunk) -> Status {
    out.insert(out.end(), chunk.begin(), chunk.end());
    return {};
  });
  // Bytes collected before a failure are discarded with out.
  if (!n) return Fail(std::move(n).error());
  return out;
}

Result<std::vector<FileEntry>> Client::FileDirectory(const Context& ctx, std::string_view pattern) {
  auto entries = mc_->FileDirectory(ctx, pattern, kMaxDirectoryEntries);
  if (!entries) {
    // Only the paging limit is translated, to ErrLimit; other errors pass unchanged.
    if (!Is(entries.error(), mms::ErrPagingLimit)) return Fail(std::move(entries).error());
    return Fail(
        Error(fmt::format("client: the file directory has more than {} entries", kMaxDirectoryEntries), ErrLimit));
  }
  std::vector<FileEntry> out;
  out.reserve(entries->size());
  for (mms::FileEntry& e : *entries) {
    // Tells the caller that the name in the entry is an escaped form, not the name the server
    // sent.
    const bool escaped = !IsPrintable(e.name);
    out.push_back(FileEntry{escaped ? Escape(e.name) : std::move(e.name), e.size, e.lastModified, escaped});
  }
  return out;
}

}  // namespace ostrel::client
