// Interoperability against an independent decoder: the bytes of a whole
// association with our called side (COTP CR/CC, session CONNECT/ACCEPT,
// presentation CP/CPA with AARQ/AARE and the Initiate exchange, confirmed
// requests with their responses, a confirmed-ErrorPDU, a reject, an
// information report and the conclude) are captured as TCP payloads, turned
// into a capture file with text2pcap and dissected by tshark. No decoder of
// ours judges the result: tshark must find no malformed packet and no
// error-level expert info, and must name the MMS PDUs and services it saw.
#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "caller.hpp"
#include "mms/services_journal.hpp"
#include "value/value.hpp"

namespace ostrel::mms {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The client's end of the connection, recording what it writes and reads.
class RecordingStream final : public net::Stream {
 public:
  struct Segment {
    bool fromClient;
    std::vector<uint8_t> bytes;
  };
  explicit RecordingStream(std::unique_ptr<net::Stream> inner) : inner_(std::move(inner)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = inner_->Read(buf);
    if (n && *n > 0) record(false, buf.first(*n));
    return n;
  }
  Status Write(std::span<const uint8_t> data) override {
    auto st = inner_->Write(data);
    if (st) record(true, data);
    return st;
  }
  Status Close() override { return inner_->Close(); }
  void SetReadDeadline(net::Deadline t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(net::Deadline t) override { inner_->SetWriteDeadline(t); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }

  std::vector<Segment> Segments() {
    std::lock_guard lk(mu_);
    return segments_;
  }

 private:
  void record(bool fromClient, std::span<const uint8_t> b) {
    std::lock_guard lk(mu_);
    segments_.push_back({fromClient, std::vector<uint8_t>(b.begin(), b.end())});
  }
  std::unique_ptr<net::Stream> inner_;
  std::mutex mu_;
  std::vector<Segment> segments_;
};

// text2pcap input: per segment a direction line ("I" towards port 102,
// "O" from it) and an offset-prefixed hex dump.
std::string hexdump(const std::vector<RecordingStream::Segment>& segs) {
  std::string out;
  for (const auto& s : segs) {
    out += s.fromClient ? "I\n" : "O\n";
    for (size_t off = 0; off < s.bytes.size(); off += 16) {
      out += fmt::format("{:06x}", off);
      for (size_t i = off; i < std::min(off + 16, s.bytes.size()); ++i) out += fmt::format(" {:02x}", s.bytes[i]);
      out += '\n';
    }
  }
  return out;
}

bool haveTool(const char* name) { return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0; }

// Runs a shell command and returns its standard output.
std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One element with a short definite length.
std::vector<uint8_t> tlv(uint8_t tag, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> v;
  v.reserve(2 + content.size());
  v.push_back(tag);
  v.push_back(static_cast<uint8_t>(content.size()));
  for (uint8_t c : content) v.push_back(c);
  return v;
}

std::vector<uint8_t> visible(std::string_view s) { return tlv(0x1A, std::vector<uint8_t>(s.begin(), s.end())); }

// Runs the association and returns what went over the wire.
std::vector<RecordingStream::Segment> captureAssociation() {
  osi::testing::LoopbackPair pair;
  auto rec = std::make_unique<RecordingStream>(std::move(pair.client));
  RecordingStream* recorder = rec.get();
  Caller caller(std::move(rec));

  FnHandler handler;
  handler.fn = [](const Request& r) -> Result<std::vector<uint8_t>> {
    switch (r.service) {
      case 1:  // getNameList: one domain, no more follows
        return FromHex("A1 0A A0 05 1A 03 4C 44 30 81 01 00");
      case 2:  // identify
        return FromHex("A2 11 80 06 6F 73 74 72 65 6C 81 04 74 65 73 74 82 01 31");
      case 4:  // read: the first item exists, others do not
        if (r.invokeID == 2) return FromHex("A4 05 A1 03 85 01 01");
        return Fail(ToError(DataAccessError::ObjectNonExistent));
      default:  // not offered: rejected as an unrecognized service
        return Fail(ToError(ServiceError{1, 1, true, ""}));
    }
  };

  auto accept = std::async(std::launch::async, [&] { return AcceptConn(std::move(pair.server), "secret"); });
  EXPECT_TRUE(caller.Connect());
  auto a = caller.Associate("secret");
  EXPECT_TRUE(a && a->accepted);
  auto conn = accept.get();
  EXPECT_TRUE(conn) << conn.error().Text();
  if (!conn) return {};
  auto serve = std::async(std::launch::async, [&] { return (*conn)->Serve(handler); });

  auto readItem = [](uint8_t invoke, std::string_view item) {
    // Read { variableAccessSpecification listOfVariable { { name domain-specific { LD0, item } } } }
    auto name = tlv(0xA1, concat({visible("LD0"), visible(item)}));
    auto read = tlv(0xA4, tlv(0xA1, tlv(0xA0, tlv(0x30, tlv(0xA0, name)))));
    return tlv(0xA0, concat({{0x02, 0x01, invoke}, read}));
  };

  // getNameList of the domains (objectClass domain 9, scope vmd-specific).
  EXPECT_TRUE(caller.Send("A0 0E 02 01 01 A1 09 A0 03 80 01 09 A1 02 80 00"));
  EXPECT_TRUE(caller.Recv());
  EXPECT_TRUE(caller.Send(readItem(2, "LLN0$ST$Mod")));
  EXPECT_TRUE(caller.Recv());
  EXPECT_TRUE(caller.Send(readItem(3, "LLN0$ST$Nope")));
  EXPECT_TRUE(caller.Recv());
  EXPECT_TRUE(caller.Send("A0 05 02 01 04 82 00"));  // identify
  EXPECT_TRUE(caller.Recv());
  EXPECT_TRUE(caller.Send("A0 06 02 01 05 80 01 00"));  // status: rejected
  EXPECT_TRUE(caller.Recv());
  // informationReport { variableListName vmd-specific "RPT", listOfAccessResult { integer 1 } }
  std::vector<uint8_t> rpt = {'R', 'P', 'T'};
  (*conn)->SendUnconfirmed(asn1::Cons(asn1::Tag::Context(0, true),
                                      asn1::Cons(asn1::Tag::Context(1, true), asn1::Prim(asn1::Tag::Context(0), rpt)),
                                      asn1::Cons(asn1::Tag::Context(0, true), asn1::IntElem(asn1::Tag::Context(5), 1))));
  EXPECT_TRUE(caller.Recv());
  EXPECT_TRUE(caller.Send("8B 00"));  // conclude
  EXPECT_TRUE(caller.Recv());
  EXPECT_TRUE(Is(serve.get().error(), net::ErrClosed));
  (void)(*conn)->Close();
  return recorder->Segments();
}

// What tshark made of a capture.
struct Dissection {
  std::string summary;  // one line per frame
  std::string detail;   // -V
  std::string expert;   // -z expert
  fs::path dir;         // kept when the test fails
};

// Writes the segments as a capture and runs tshark on it with a private
// configuration directory.
Dissection dissect(const std::vector<RecordingStream::Segment>& segs) {
  Dissection d;
  char tmpl[] = "/tmp/ostrel-interop-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return d;
  }
  d.dir = tmpl;
  std::ofstream(d.dir / "capture.txt") << hexdump(segs);
  // A private home: no user preferences or profiles take part.
  const std::string env = fmt::format("HOME='{0}' XDG_CONFIG_HOME='{0}' ", d.dir.string());
  const std::string pcap = (d.dir / "capture.pcapng").string();
  int status = 0;
  std::string t2p = run(fmt::format("{}text2pcap -q -D -T 40000,102 '{}' '{}' 2>&1", env,
                                    (d.dir / "capture.txt").string(), pcap),
                        &status);
  EXPECT_EQ(status, 0) << t2p;
  d.summary = run(fmt::format("{}tshark -n -r '{}' 2>/dev/null", env, pcap), &status);
  EXPECT_EQ(status, 0);
  d.detail = run(fmt::format("{}tshark -n -r '{}' -V 2>/dev/null", env, pcap), &status);
  EXPECT_EQ(status, 0);
  d.expert = run(fmt::format("{}tshark -n -q -r '{}' -z expert 2>/dev/null", env, pcap), &status);
  EXPECT_EQ(status, 0);
  std::ofstream(d.dir / "tshark-V.txt") << d.detail;
  return d;
}

// No malformed packet, no error-level expert info, and every expected text.
void checkDissection(const Dissection& d, std::initializer_list<const char*> texts) {
  SCOPED_TRACE("tshark summary:\n" + d.summary);
  EXPECT_FALSE(d.summary.empty());
  EXPECT_EQ(d.detail.find("Malformed Packet"), std::string::npos);
  EXPECT_EQ(d.detail.find("Expert Info (Error"), std::string::npos);
  EXPECT_EQ(d.expert.find("Errors ("), std::string::npos) << d.expert;
  for (const char* t : texts) EXPECT_NE(d.detail.find(t), std::string::npos) << "tshark does not mention " << t;
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTool("tshark") || !haveTool("text2pcap")) GTEST_SKIP() << "tshark or text2pcap not installed";
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (HasFailure()) {
      std::cerr << "capture and tshark output kept in " << dir_ << "\n";
    } else {
      fs::remove_all(dir_);
    }
  }
  Dissection Dissect(const std::vector<RecordingStream::Segment>& segs) {
    auto d = dissect(segs);
    dir_ = d.dir;
    return d;
  }

 private:
  fs::path dir_;
};

TEST_F(Interop, WholeAssociation) {
  auto segs = captureAssociation();
  ASSERT_FALSE(segs.empty());
  auto d = Dissect(segs);
  checkDissection(d, {
                         // COTP and session
                         "CR Connect Request", "CC Connect Confirm", "CONNECT (CN) SPDU", "ACCEPT (AC) SPDU",
                         "DATA TRANSFER (DT) SPDU",
                         // presentation
                         "CP-type", "CPA-PPDU", "abstract-syntax-name: 1.0.9506.2.1",
                         "presentation-context-identifier: 3 (mms-abstract-syntax-version1(1))",
                         // ACSE with the password
                         "aarq", "aSO-context-name: 1.0.9506.2.3 (MMS)", "mechanism-name: 2.2.3.1",
                         "charstring: secret", "aare", "result: accepted (0)",
                         // MMS
                         "initiate-RequestPDU", "initiate-ResponsePDU", "localDetailCalling: 65000",
                         "confirmedServiceRequest: getNameList (1)", "confirmedServiceResponse: getNameList (1)",
                         "Identifier: LD0", "confirmedServiceRequest: read (4)",
                         "confirmedServiceResponse: read (4)", "confirmedServiceRequest: identify (2)",
                         "vendorName: ostrel", "confirmed-ErrorPDU", "errorClass: access (7)",
                         "access: object-non-existent (2)", "rejectPDU",
                         "confirmed-requestPDU: unrecognized-service (1)",
                         "unconfirmedService: informationReport (0)", "vmd-specific: RPT", "conclude-RequestPDU",
                         "conclude-ResponsePDU",
                     });
}

TEST_F(Interop, RefusedPassword) {
  osi::testing::LoopbackPair pair;
  auto rec = std::make_unique<RecordingStream>(std::move(pair.client));
  RecordingStream* recorder = rec.get();
  Caller caller(std::move(rec));
  auto accept = std::async(std::launch::async, [&] { return AcceptConn(std::move(pair.server), "secret"); });
  ASSERT_TRUE(caller.Connect());
  auto a = caller.Associate("guess");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_FALSE(a->accepted);
  EXPECT_FALSE(accept.get());
  auto d = Dissect(recorder->Segments());
  checkDissection(d, {"charstring: guess", "aare", "result: rejected-permanent (1)",
                      "service-user: authentication-failure (13)"});
}

// A ReadJournal exchange as our server answers it: entries with an
// identifier, an occurrence time and their variables (the data reference
// with its value, then the reason code).
TEST_F(Interop, ReadJournal) {
  osi::testing::LoopbackPair pair;
  auto rec = std::make_unique<RecordingStream>(std::move(pair.client));
  RecordingStream* recorder = rec.get();
  Caller caller(std::move(rec));
  FnHandler handler;
  handler.fn = [](const Request&) -> Result<std::vector<uint8_t>> {
    ReadJournalResponse r;
    for (uint8_t n = 1; n <= 2; ++n) {
      Value reason = Value::NewBitString(7);
      reason.SetBit(1, true);
      r.listOfJournalEntry.push_back(JournalEntry{{0, 0, 0, 0, 0, 0, 0, n},
                                                  Time::Unix(1'700'000'000 + n),
                                                  {{"IED1LD0/GGIO1$ST$Ind1$stVal", Value::NewBool(n == 1)},
                                                   {"ReasonCode", std::move(reason)}}});
    }
    r.moreFollows = true;
    return Encode(r).Encode();
  };
  auto accept = std::async(std::launch::async, [&] { return AcceptConn(std::move(pair.server), ""); });
  ASSERT_TRUE(caller.Connect());
  ASSERT_TRUE(caller.Associate(""));
  auto conn = accept.get();
  ASSERT_TRUE(conn) << conn.error().Text();
  auto serve = std::async(std::launch::async, [&] { return (*conn)->Serve(handler); });
  auto req = Encode(ReadJournalByTime("IED1LD0", "LLN0$EventLog", Time::Unix(1'700'000'000), Time::Unix(1'700'000'100)))
                 .Encode();
  ASSERT_TRUE(caller.Send(tlv(0xA0, concat({{0x02, 0x01, 0x05}, req}))));
  auto resp = caller.Recv();
  ASSERT_TRUE(resp) << resp.error().Text();
  (void)(*conn)->Close();
  (void)serve.get();

  auto d = Dissect(recorder->Segments());
  checkDissection(d, {"confirmedServiceRequest: readJournal (65)", "confirmedServiceResponse: readJournal (65)",
                      "listOfJournalEntry: 2 items", "variableTag: IED1LD0/GGIO1$ST$Ind1$stVal",
                      "variableTag: ReasonCode", "moreFollows: True", "itemId: LLN0$EventLog"});
}

// A long response over 128-octet TPDUs: tshark must reassemble it from its DTs.
TEST_F(Interop, SegmentedResponse) {
  osi::testing::LoopbackPair pair;
  auto rec = std::make_unique<RecordingStream>(std::move(pair.client));
  RecordingStream* recorder = rec.get();
  Caller caller(std::move(rec));
  FnHandler handler;
  // read response: 100 integers
  handler.fn = [](const Request&) -> Result<std::vector<uint8_t>> {
    std::vector<uint8_t> results;
    for (int i = 0; i < 100; ++i) results.insert(results.end(), {0x85, 0x01, static_cast<uint8_t>(i)});
    std::vector<uint8_t> list = {0xA1, 0x82, 0x01, 0x2C};
    list.insert(list.end(), results.begin(), results.end());
    std::vector<uint8_t> read = {0xA4, 0x82, 0x01, 0x30};
    read.insert(read.end(), list.begin(), list.end());
    return read;
  };
  auto accept = std::async(std::launch::async, [&] { return AcceptConn(std::move(pair.server), ""); });
  ASSERT_TRUE(caller.Connect(7));
  ASSERT_TRUE(caller.Associate(""));
  auto conn = accept.get();
  ASSERT_TRUE(conn) << conn.error().Text();
  auto serve = std::async(std::launch::async, [&] { return (*conn)->Serve(handler); });
  auto name = tlv(0xA1, concat({visible("LD0"), visible("MMXU1$MX$TotW")}));
  auto read = tlv(0xA4, tlv(0xA1, tlv(0xA0, tlv(0x30, tlv(0xA0, name)))));
  ASSERT_TRUE(caller.Send(tlv(0xA0, concat({{0x02, 0x01, 0x09}, read}))));
  auto resp = caller.Recv();
  ASSERT_TRUE(resp) << resp.error().Text();
  (void)(*conn)->Close();
  (void)serve.get();

  auto d = Dissect(recorder->Segments());
  checkDissection(d, {"TPDU size: 128", "confirmedServiceResponse: read (4)", "listOfAccessResult: 100 items",
                      "integer: 99"});
}

}  // namespace
}  // namespace ostrel::mms
