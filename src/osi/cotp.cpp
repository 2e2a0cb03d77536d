/*
 * Sets up a transport connection with one CR/CC exchange and then carries messages as runs of DTs,
 * each in its own TPKT. Connect and Accept fill in the references, selectors and TPDU size of a
 * Conn before returning it; the size then decides how AppendDTs and Send cut a message. Receive
 * joins DTs until one has the end mark, and the two buffer queries predict from the reader's
 * buffered octets whether it would have to wait. Sending uses its own buffer and receiving its own
 * reader, reassembly buffer and stored error, so the two directions share no changing state.
 */
#include "osi/cotp.hpp"

#include <algorithm>

namespace ostrel::osi::cotp {

namespace {

// A received TPDU after the length-indicator check.
struct TPDU {
  std::span<const uint8_t> bytes;  // the whole TPDU
  uint8_t li;                      // length indicator
  uint8_t code;                    // TPDU code, credit bits cleared
};

// LI counts the header octets after itself, so LI 2 needs at least 3 octets. Once this has passed,
// bytes[0] to bytes[li] can be read and li is at least 1; callers still compare li with the fields
// they want.
Result<TPDU> checkTPDU(std::span<const uint8_t> p) {
  if (p.size() < 2) return Fail(Error("cotp: truncated TPDU"));
  uint8_t li = p[0];
  if (li == 0 || size_t{li} + 1 > p.size()) return Fail(Errorf("cotp: bad LI {} (len {})", li, p.size()));
  return TPDU{p, li, static_cast<uint8_t>(p[1] & 0xF0)};
}

// Shifting a 64-bit value by 64 or more is undefined, so such codes give 0, which MaxDTData turns
// into its fallback.
uint64_t sizeOf(uint8_t code) { return code < 64 ? uint64_t{1} << code : 0; }

// Walks the CR/CC parameters (from the octet after the class octet to the
// end of the header), stopping at one whose length runs past the header.
template <class F>
void walkParams(const TPDU& t, F&& f) {
  size_t end = size_t{t.li} + 1;
  // Octets 0 to 6 are LI, code, two references and class. With LI 9 the header ends at 10, so a
  // parameter at 7 with length 1 has its value at 9 and just fits. A header without parameters
  // never enters the loop.
  size_t i = 7;
  while (i + 2 <= end) {
    uint8_t code = t.bytes[i];
    size_t len = t.bytes[i + 1];
    if (i + 2 + len > end) break;
    f(code, t.bytes.subspan(i + 2, len));
    i += 2 + len;
  }
}

void putParam(std::vector<uint8_t>& out, uint8_t code, std::span<const uint8_t> v) {
  out.push_back(code);
  out.push_back(static_cast<uint8_t>(v.size()));
  out.insert(out.end(), v.begin(), v.end());
}

// Builds a CR or CC: LI, code, DST-REF, SRC-REF, class 0, then params.
class ConnectTPDU {
 public:
  ConnectTPDU(uint8_t code, uint16_t dstRef, uint16_t srcRef) {
    b_ = {0, code, static_cast<uint8_t>(dstRef >> 8), static_cast<uint8_t>(dstRef),
          static_cast<uint8_t>(srcRef >> 8), static_cast<uint8_t>(srcRef), 0x00};
  }
  ConnectTPDU& Param(uint8_t code, std::span<const uint8_t> v) {
    // The length octet written by putParam would wrap for such a value, so the builder remembers
    // the fact and Done refuses the TPDU.
    if (v.size() > 255) tooLong_ = true;
    putParam(b_, code, v);
    return *this;
  }
  // The finished TPDU; its LI is computed last, as total length − 1.
  Result<std::vector<uint8_t>> Done() {
    // With the size parameter and two default selectors the TPDU has 7 + 3 + 4 + 4 = 18 octets, so
    // LI is 17. The buffer is moved out, so Done is for one call per builder.
    size_t li = b_.size() - 1;
    // LI 255 is reserved; longer headers cannot be expressed.
    if (tooLong_ || li > 254) return Fail(Errorf("cotp: TPDU header of {} octets too long", li));
    b_[0] = static_cast<uint8_t>(li);
    return std::move(b_);
  }

 private:
  std::vector<uint8_t> b_;
  bool tooLong_ = false;
};

}  // namespace

Result<Conn> Connect(net::Stream& s, std::span<const uint8_t> calling, std::span<const uint8_t> called,
                     uint8_t sizeCode) {
  // The CC is read through the Conn's own reader, so octets buffered beyond it stay with the
  // connection that is returned.
  Conn c(s);
  if (calling.empty()) calling = DefaultTSAP;
  if (called.empty()) called = DefaultTSAP;
  if (sizeCode == 0) sizeCode = DefaultSizeCode;
  c.srcRef_ = 1;
  c.srcTSAP_.assign(calling.begin(), calling.end());
  c.dstTSAP_.assign(called.begin(), called.end());
  c.maxTPDU_ = sizeOf(sizeCode);

  const uint8_t size[] = {sizeCode};
  auto cr = ConnectTPDU(CR, 0x0000, c.srcRef_)
                .Param(ParamTPDUSize, size)
                .Param(ParamCallingTSAP, calling)
                .Param(ParamCalledTSAP, called)
                .Done();
  if (!cr) return Fail(cr.error());
  if (auto st = tpkt::WritePacket(s, *cr); !st) return Fail(st.error());

  auto p = c.reader_.Next();
  if (!p) return Fail(p.error());
  auto t = checkTPDU(*p);
  if (!t) return Fail(t.error());
  if (t->code != CC) {
    if (t->code == DR) return Fail(Error("cotp: connection refused (DR)"));
    return Fail(Errorf("cotp: expected CC, got type 0x{:02x}", t->code));
  }
  // LI 6 covers the fixed part up to the class octet, so the reference at octets 4 and 5 is
  // present.
  if (t->li < 6) return Fail(Error("cotp: short CC"));
  c.dstRef_ = static_cast<uint16_t>(t->bytes[4] << 8 | t->bytes[5]);
  walkParams(*t, [&](uint8_t code, std::span<const uint8_t> v) {
    if (code == ParamTPDUSize && v.size() == 1 && v[0] < 64) {
      // The responder may only lower the size.
      uint64_t offered = uint64_t{1} << v[0];
      // After proposing 1024, an offer of code 9 lowers the size to 512 and code 13 (8192) is
      // ignored. A CC without the parameter leaves the proposal in force.
      if (offered < c.maxTPDU_) c.maxTPDU_ = offered;
    }
  });
  return c;
}

Result<Conn> Accept(net::Stream& s) {
  Conn c(s);
  auto p = c.reader_.Next();
  if (!p) return Fail(p.error());
  auto t = checkTPDU(*p);
  if (!t) return Fail(t.error());
  if (t->code != CR) return Fail(Errorf("cotp: expected CR, got type 0x{:02x}", t->code));

  c.srcRef_ = 1;
  // Matches DefaultSizeCode on the next line, so a CR without a size parameter is answered with
  // code 10 and the connection works with the same 1024 octets.
  c.maxTPDU_ = 1024;
  uint8_t sizeCode = DefaultSizeCode;
  // Flags rather than a test for empty vectors: a selector that was sent with length 0 is still
  // echoed, and one that was not sent is left out.
  bool hasCalling = false, hasCalled = false;
  // li is at least 1 here, so this cannot wrap. A value of 4 covers both references, and 6 means
  // there is something after the class octet; a shorter CR is still answered, with the reference
  // left at 0.
  size_t after = size_t{t->li} - 1;  // header octets after the code
  if (after >= 4) c.dstRef_ = static_cast<uint16_t>(t->bytes[4] << 8 | t->bytes[5]);
  if (after >= 6) {
    walkParams(*t, [&](uint8_t code, std::span<const uint8_t> v) {
      switch (code) {
        case ParamTPDUSize:
          if (v.size() == 1) {
            // A proposal of code 5 (32 octets) becomes 7, and both the stored size and the echoed
            // code follow the raised value.
            sizeCode = std::max(v[0], MinSizeCode);
            c.maxTPDU_ = sizeOf(sizeCode);
          }
          break;
        case ParamCallingTSAP:
          c.dstTSAP_.assign(v.begin(), v.end());
          hasCalling = true;
          break;
        case ParamCalledTSAP:
          c.srcTSAP_.assign(v.begin(), v.end());
          hasCalled = true;
          break;
        default: break;
      }
    });
  }

  const uint8_t size[] = {sizeCode};
  ConnectTPDU cc(CC, c.dstRef_, c.srcRef_);
  cc.Param(ParamTPDUSize, size);
  // The CC names the called side's selector under C1, the caller's under C2.
  if (hasCalled) cc.Param(ParamCallingTSAP, c.srcTSAP_);
  if (hasCalling) cc.Param(ParamCalledTSAP, c.dstTSAP_);
  auto out = cc.Done();
  if (!out) return Fail(out.error());
  if (auto st = tpkt::WritePacket(s, *out); !st) return Fail(st.error());
  return c;
}

namespace {

constexpr size_t dtHeader = DTHeaderLen - tpkt::HeaderLen;  // LI 02, F0, EOT octet

// Appends one DT in its TPKT: data, marked end of transport unit when last.
void appendDT(std::vector<uint8_t>& out, std::span<const uint8_t> data, bool last) {
  size_t at = out.size();
  // Growing may move the storage, so the write position is kept as an offset and data must not
  // point into out.
  out.resize(at + DTHeaderLen + data.size());
  PutDTHeader(out.data() + at, data.size(), last);
  std::copy(data.begin(), data.end(), out.begin() + static_cast<ptrdiff_t>(at + DTHeaderLen));
}

}  // namespace

// Needs DTHeaderLen writable octets at p. The length handed to the TPKT header counts the DT
// header and data, and LI 2 covers the code and the end-mark octet.
void PutDTHeader(uint8_t* p, size_t dataLen, bool last) {
  tpkt::PutHeader(p, dtHeader + dataLen);
  p[4] = 0x02;
  p[5] = DT;
  p[6] = last ? 0x80 : 0x00;
}

size_t Conn::MaxDTData() const {
  // Signed arithmetic keeps a small size from wrapping: 1024 gives 1021, while 0 gives -3 and so
  // falls back to 1021. The cap leaves at most 65528 octets of data, which with 7 header octets
  // fills a packet of 65535.
  int64_t chunk = static_cast<int64_t>(std::min<uint64_t>(maxTPDU_, MaxSendTPDU)) - int64_t{dtHeader};
  return chunk < 1 ? 1021 : static_cast<size_t>(chunk);
}

void Conn::AppendDTs(std::vector<uint8_t>& out, std::span<const uint8_t> message) const {
  const size_t max = MaxDTData();
  size_t off = 0;
  // The body runs once even for an empty message, which must still produce a DT with the end mark.
  // With 1021 octets per DT, a message of 2500 is cut into 1021, 1021 and 458.
  do {
    size_t n = std::min(max, message.size() - off);
    appendDT(out, message.subspan(off, n), off + n == message.size());
    off += n;
  } while (off < message.size());
}

bool Conn::MessageBuffered() const {
  std::span<const uint8_t> b = reader_.Buffered();
  // Only the first buffered packet is examined, so a message split over several DTs gives false
  // even when all of it is buffered; UnitBuffered follows such a chain.
  if (b.size() < DTHeaderLen || !readBuf_.empty()) return false;
  size_t length = size_t{b[2]} << 8 | b[3];
  return b.size() >= length && (b[5] & 0xF0) == DT && (b[6] & 0x80) != 0;
}

bool Conn::UnitBuffered() const {
  std::span<const uint8_t> b = reader_.Buffered();
  while (b.size() >= tpkt::HeaderLen) {
    const size_t length = size_t{b[2]} << 8 | b[3];
    if (b[0] != tpkt::Version || length < tpkt::HeaderLen) return true;  // an error Receive meets
    if (b.size() < length) return false;
    // A packet too short for a DT header, or another TPDU type, makes Receive return an error, and
    // an end mark completes a message; in each case it needs no further octets. Other DTs are
    // stepped over, and their length of at least 7 guarantees progress.
    if (length < DTHeaderLen || (b[5] & 0xF0) != DT || (b[6] & 0x80) != 0) return true;
    b = b.subspan(length);
  }
  return false;
}

Status Conn::Send(std::span<const uint8_t> message) {
  const size_t max = MaxDTData();
  // All data units of the message go out in as few writes as possible (one
  // per 64 KiB or so): a system call per DT would dominate large transfers.
  constexpr size_t batchLimit = 64 * 1024;
  size_t off = 0;
  // Drops what an earlier Send left behind when its write failed; clearing keeps the capacity for
  // reuse.
  sendBuf_.clear();
  do {
    size_t n = std::min(max, message.size() - off);
    bool last = off + n == message.size();
    appendDT(sendBuf_, message.subspan(off, n), last);
    off += n;
    // The limit is tested after a DT is added, so a batch may pass it by part of one packet. With
    // full DTs of 1028 octets a write goes out after 64 of them, at 65792 octets.
    if (last || sendBuf_.size() >= batchLimit) {
      if (auto st = rw_->Write(sendBuf_); !st) return st;
      sendBuf_.clear();
    }
  } while (off < message.size());
  return {};
}

Result<std::vector<uint8_t>> Conn::Receive() {
  if (recvErr_) return Fail(*recvErr_);
  // Stores the error for later calls and drops the partial message. Failures in the loop below
  // must leave through here, or the next call would go on reading in the middle of a broken
  // message.
  auto fail = [&](Error e) -> Result<std::vector<uint8_t>> {
    recvErr_ = e;
    readBuf_.clear();
    return Fail(std::move(e));
  };
  readBuf_.clear();
  for (;;) {
    auto p = reader_.Next();
    if (!p) return fail(p.error());
    auto t = checkTPDU(*p);
    if (!t) return fail(t.error());
    switch (t->code) {
      case DT: break;
      case ER: return fail(Error("cotp: received ER TPDU"));
      case DR: return fail(net::ErrEOF);  // the peer ended the connection
      default: return fail(Errorf("cotp: unexpected TPDU type 0x{:02x}", t->code));
    }
    // The end mark is octet 2, which lies inside the header only when LI is at least 2.
    if (t->li < 2) return fail(Error("cotp: short DT"));
    bool eot = (t->bytes[2] & 0x80) != 0;
    // Data starts after the header as LI gives it, so a DT with a header longer than the usual
    // three octets is still cut at the right place.
    auto data = t->bytes.subspan(size_t{t->li} + 1);
    // Tested before the octets are added, so the reassembly buffer never grows beyond MaxMessage;
    // a message of exactly that size passes.
    if (readBuf_.size() + data.size() > MaxMessage) {
      return fail(Errorf("cotp: message exceeds {} bytes", MaxMessage));
    }
    // A message held in one DT is copied straight into the result and bypasses the reassembly
    // buffer.
    if (eot && readBuf_.empty()) return std::vector<uint8_t>(data.begin(), data.end());
    readBuf_.insert(readBuf_.end(), data.begin(), data.end());
    // Hands over the joined message and leaves the buffer empty, which MessageBuffered relies on
    // between calls.
    if (eot) return std::exchange(readBuf_, {});
  }
}

}  // namespace ostrel::osi::cotp
