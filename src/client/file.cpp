// Files (IEC 61850-7-2 clause 23 over the MMS file services of ISO 9506-2):
// reading a file as a stream, reading it whole, and the directory.
#include "client/file.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "client/client.hpp"
#include "net/net.hpp"

namespace ostrel::client {

Result<size_t> FileReader::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (off_ < buf_.size()) {
      const size_t n = std::min(buf.size(), buf_.size() - off_);
      if (n > 0) std::memcpy(buf.data(), buf_.data() + off_, n);
      off_ += n;
      return n;
    }
    if (done_) return Fail(net::ErrEOF);
    auto chunk = mc_->FileRead(ctx_, frsm_);
    if (!chunk) return Fail(std::move(chunk).error());
    buf_ = std::move(chunk->data);
    off_ = 0;
    if (!chunk->moreFollows) done_ = true;
  }
}

Status FileReader::Close() { return mc_->FileClose(ctx_, frsm_); }

Result<std::unique_ptr<FileReader>> Client::OpenFile(const Context& ctx, std::string_view name) {
  auto r = mc_->FileOpen(ctx, name);
  if (!r) return Fail(std::move(r).error());
  return std::make_unique<FileReader>(ctx, *mc_, r->frsmID);
}

Result<std::vector<uint8_t>> Client::ReadFile(const Context& ctx, std::string_view name) {
  auto f = OpenFile(ctx, name);
  if (!f) return Fail(std::move(f).error());
  std::vector<uint8_t> out;
  std::array<uint8_t, 8192> buf;
  for (;;) {
    auto n = (*f)->Read(buf);
    if (!n) {
      (void)(*f)->Close();
      if (Is(n.error(), net::ErrEOF)) return out;
      return Fail(std::move(n).error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

Result<std::vector<FileEntry>> Client::FileDirectory(const Context& ctx, std::string_view pattern) {
  return mc_->FileDirectory(ctx, pattern);
}

}  // namespace ostrel::client
