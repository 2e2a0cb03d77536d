// Reading one file of a server as a byte stream over the MMS file services
// (ISO 9506-2 FileRead, FileClose).
//
// Open one with Client::OpenFile (client.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ostrel::mms {
class Conn;
}  // namespace ostrel::mms

namespace ostrel::client {

// The byte stream of one open file. Every request uses the Context given
// when the file was opened. Refers to the connection without owning it:
// the Client must outlive it. Not synchronised: one reader at a time.
class FileReader {
 public:
  FileReader(Context ctx, mms::Conn& mc, int32_t frsmID) : ctx_(std::move(ctx)), mc_(&mc), frsm_(frsmID) {}

  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Copies the next bytes into buf and returns their count. Bytes already
  // received are handed out first; otherwise the next chunk is asked for
  // (FileRead; empty chunks that say more follows are skipped, but more
  // than kMaxEmptyChunks of them in a row fail with "client: file read:
  // <n> empty chunks in a row"). A chunk without moreFollows is the last.
  // At the end of the file: net::ErrEOF, without another request. A
  // failing FileRead returns its error; the file stays open.
  [[nodiscard]] Result<size_t> Read(std::span<uint8_t> buf);

  // Sends FileClose and returns its result. Every call sends it again. Not
  // called by the destructor: close what you opened.
  [[nodiscard]] Status Close();

  // The server's file-read state machine identifier.
  [[nodiscard]] int32_t FrsmID() const { return frsm_; }

  // Empty chunks that say more follows accepted in a row.
  static constexpr int kMaxEmptyChunks = 64;

 private:
  Context ctx_;
  mms::Conn* mc_;  // not owned
  int32_t frsm_;
  std::vector<uint8_t> buf_;  // the last chunk; buf_[off_...] not yet handed out
  size_t off_ = 0;
  bool done_ = false;  // the server said no more data follows
};

}  // namespace ostrel::client
