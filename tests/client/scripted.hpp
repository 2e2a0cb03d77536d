// A scripted MMS server for client tests: the called side of this library
// on 127.0.0.1 with a handler that answers reads, writes, named variable
// list attributes and the file services from hand-built tables, records
// every request (with the written values and their exact Data encodings),
// and sends information reports on demand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "asn1/decoder.hpp"
#include "asn1/element.hpp"
#include "asn1/primitives.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "client/client.hpp"
#include "mms/server_conn.hpp"
#include "mms/services.hpp"
#include "net/net.hpp"
#include "support/hex.hpp"
#include "support/poll.hpp"
#include "value/value_codec.hpp"

namespace ostrel::client::testing {

using namespace std::chrono_literals;
using asn1::Cons;
using asn1::Tag;
using mms::Value;
using ostrel::testing::FromHex;
using ostrel::testing::ToHex;

inline constexpr uint32_t kRead = 4;
inline constexpr uint32_t kWrite = 5;
inline constexpr uint32_t kListAttributes = 12;
inline constexpr uint32_t kFileOpen = 72;
inline constexpr uint32_t kFileRead = 73;
inline constexpr uint32_t kFileClose = 74;

// One request as the server saw it.
struct Seen {
  uint32_t service = 0;
  // "domain/item" of the (first) variable or list of a read, write or list
  // attributes request; the file name of a FileOpen; the frsmID of a
  // FileRead or FileClose as decimal text.
  std::string name;
  // Reads by list name are marked.
  bool byListName = false;
  // Writes: the written value and its Data element exactly as received.
  Value value;
  std::string dataHex;
};

// A file served in the chunks given; each chunk says whether more follow.
struct ScriptedFile {
  struct Chunk {
    std::vector<uint8_t> data;
    bool moreFollows = true;
    // False: the answer leaves moreFollows out.
    bool sendMoreFollows = true;
  };
  std::vector<Chunk> chunks;
  // The FileRead (counted from 0) that fails with a file service error.
  std::optional<size_t> failAt{};
  // After the chunks, this one again and again (a file without end).
  std::optional<Chunk> forever{};
  // The size FileOpen announces; absent: the chunks' total.
  std::optional<uint32_t> announce{};
};

class ScriptedIED final : public mms::Handler {
 public:
  // "domain/item" → the access results a read of it answers (a value of
  // kind data-access-error is sent as a failure); a name not in the table
  // answers object-non-existent.
  std::map<std::string, std::vector<Value>> reads;
  // "domain/item" → the error a read of it fails with (a service error).
  std::map<std::string, Error> readErrors;
  // "domain/item" → the DataAccessError a write of it is refused with.
  std::map<std::string, mms::DataAccessError> writeRefusals;
  // "domain/item" → the error a write of it fails with.
  std::map<std::string, Error> writeErrors;
  // Runs for every write before it is answered (on the serving thread).
  std::function<void(const Seen&, mms::ServerConn&)> onWrite;
  // "domain/list" → its members; a list not in the table answers object-non-existent.
  std::map<std::string, std::vector<mms::VarRef>> lists;
  // "domain/list" → the values a read by the list name answers.
  std::map<std::string, std::vector<Value>> listValues;
  // File name → content; a name not in the table fails to open with
  // object-non-existent.
  std::map<std::string, ScriptedFile> files;
  // Any other service.
  std::function<Result<std::vector<uint8_t>>(const mms::Request&)> other;

  Result<std::vector<uint8_t>> Handle(const mms::Request& r) override {
    switch (r.service) {
      case kRead: return read(r.content);
      case kWrite: return write(r.content, *r.conn);
      case kListAttributes: return listAttributes(r.content);
      case kFileOpen: return fileOpen(r.content);
      case kFileRead: return fileRead(r.content);
      case kFileClose: return fileClose(r.content);
      default:
        record(Seen{r.service, "", false, Value(), ""});
        if (other) return other(r);
        return Fail(mms::ToError(mms::ServiceError{mms::RejectConfirmedRequestPDU, 1, true, ""}));
    }
  }

  std::vector<Seen> Requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // The names of the requests of one service, in order.
  std::vector<std::string> Names(uint32_t service) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const Seen& s : seen_) {
      if (s.service == service) out.push_back(s.name);
    }
    return out;
  }
  std::vector<Seen> Writes() const {
    std::lock_guard lk(mu_);
    std::vector<Seen> out;
    for (const Seen& s : seen_) {
      if (s.service == kWrite) out.push_back(s);
    }
    return out;
  }
  void Forget() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }

 private:
  static std::string key(const mms::VarRef& v) { return v.domain + "/" + v.item; }

  void record(Seen s) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
  }

  // The ObjectName of the first entry of a listOfVariable [0].
  static Result<mms::VarRef> firstVariable(std::span<const uint8_t> list) {
    asn1::Decoder ld(list);
    auto seq = ld.Expect(asn1::TagSequence);
    if (!seq) return Fail(seq.error());
    asn1::Decoder sd(*seq);
    auto name = sd.Expect(Tag::Context(0, true));
    if (!name) return Fail(name.error());
    asn1::Decoder nd(*name);
    return objectName(nd);
  }

  static Result<mms::VarRef> objectName(asn1::Decoder& d) {
    auto n = mms::DecodeObjectName(d);
    if (!n) return Fail(n.error());
    return mms::VarRef::Of(*n);
  }

  static void addResult(asn1::Element& results, const Value& v) {
    if (auto code = v.AccessError()) {
      results.Add(asn1::UintElem(Tag::Context(0), static_cast<uint8_t>(*code)));
    } else {
      mms::AddData(results, v);
    }
  }

  Result<std::vector<uint8_t>> read(std::span<const uint8_t> content) {
    asn1::Decoder d(content);
    auto vars = d.Expect(Tag::Context(1, true));
    if (!vars) return Fail(vars.error());
    asn1::Decoder sd(*vars);
    auto tlv = sd.ReadTLV();
    if (!tlv) return Fail(tlv.error());
    const bool byList = tlv->tag == Tag::Context(1, true);
    Result<mms::VarRef> ref = mms::VarRef{};
    if (byList) {
      asn1::Decoder nd(tlv->content);
      ref = objectName(nd);
    } else {
      ref = firstVariable(tlv->content);
    }
    if (!ref) return Fail(ref.error());
    const std::string k = key(*ref);
    record(Seen{kRead, k, byList, Value(), ""});
    asn1::Element results = asn1::ConsEmpty(Tag::Context(1, true));
    if (byList) {
      if (auto it = listValues.find(k); it != listValues.end()) {
        for (const Value& v : it->second) addResult(results, v);
      }
    } else {
      if (auto e = readErrors.find(k); e != readErrors.end()) return Fail(e->second);
      if (auto it = reads.find(k); it != reads.end()) {
        for (const Value& v : it->second) addResult(results, v);
      } else {
        addResult(results, Value::NewDataAccessError(mms::DataAccessError::ObjectNonExistent));
      }
    }
    return Cons(Tag::Context(4, true), std::move(results)).Encode();
  }

  Result<std::vector<uint8_t>> write(std::span<const uint8_t> content, mms::ServerConn& conn) {
    asn1::Decoder d(content);
    auto list = d.Expect(Tag::Context(0, true));
    if (!list) return Fail(list.error());
    auto ref = firstVariable(*list);
    if (!ref) return Fail(ref.error());
    auto data = d.Expect(Tag::Context(0, true));
    if (!data) return Fail(data.error());
    asn1::Decoder dd(*data);
    auto v = mms::DecodeData(dd);
    if (!v) return Fail(v.error());
    Seen s{kWrite, key(*ref), false, *v, ToHex(*data)};
    record(s);
    if (onWrite) onWrite(s, conn);
    if (auto e = writeErrors.find(s.name); e != writeErrors.end()) return Fail(e->second);
    asn1::Element result = asn1::Prim(Tag::Context(1), std::span<const uint8_t>());
    if (auto it = writeRefusals.find(s.name); it != writeRefusals.end()) {
      result = asn1::UintElem(Tag::Context(0), static_cast<uint8_t>(it->second));
    }
    return Cons(Tag::Context(5, true), std::move(result)).Encode();
  }

  Result<std::vector<uint8_t>> listAttributes(std::span<const uint8_t> content) {
    asn1::Decoder d(content);
    auto ref = objectName(d);
    if (!ref) return Fail(ref.error());
    const std::string k = key(*ref);
    record(Seen{kListAttributes, k, false, Value(), ""});
    auto it = lists.find(k);
    if (it == lists.end()) return Fail(mms::ToError(mms::DataAccessError::ObjectNonExistent));
    asn1::Element members = asn1::ConsEmpty(Tag::Context(1, true));
    for (const mms::VarRef& m : it->second) {
      members.Add(Cons(asn1::TagSequence, Cons(Tag::Context(0, true), mms::ObjectNameElement(m.Name()))));
    }
    return Cons(Tag::Context(12, true), asn1::BoolElem(Tag::Context(0), false), std::move(members)).Encode();
  }

  struct openFile {
    const ScriptedFile* f;
    size_t next = 0;
  };

  Result<std::vector<uint8_t>> fileOpen(std::span<const uint8_t> content) {
    asn1::Decoder d(content);
    auto name = d.Expect(Tag::Context(0, true));
    if (!name) return Fail(name.error());
    asn1::Decoder nd(*name);
    auto text = nd.Expect(asn1::TagGraphicString);
    if (!text) return Fail(text.error());
    const std::string n(AsText(*text));
    record(Seen{kFileOpen, n, false, Value(), ""});
    auto it = files.find(n);
    if (it == files.end()) return Fail(mms::ToError(mms::DataAccessError::ObjectNonExistent));
    int32_t id = 0;
    size_t size = 0;
    for (const auto& c : it->second.chunks) size += c.data.size();
    if (it->second.announce) size = *it->second.announce;
    {
      std::lock_guard lk(mu_);
      id = nextFrsm_++;
      open_[id] = openFile{&it->second};
    }
    return Cons(Tag::Context(72, true), asn1::IntElem(Tag::Context(0), id),
                Cons(Tag::Context(1, true), asn1::UintElem(Tag::Context(0), size)))
        .Encode();
  }

  static Result<int32_t> frsmOf(std::span<const uint8_t> content) {
    auto id = asn1::DecodeInt(content);
    if (!id) return Fail(id.error());
    return static_cast<int32_t>(*id);
  }

  Result<std::vector<uint8_t>> fileRead(std::span<const uint8_t> content) {
    auto id = frsmOf(content);
    if (!id) return Fail(id.error());
    record(Seen{kFileRead, std::to_string(*id), false, Value(), ""});
    std::lock_guard lk(mu_);
    auto it = open_.find(*id);
    if (it == open_.end()) return Fail(mms::ToError(mms::DataAccessError::ObjectNonExistent));
    openFile& of = it->second;
    if (of.f->failAt && of.next == *of.f->failAt) {
      return Fail(mms::ToError(mms::ServiceError{mms::ErrorClassFile, 2, false, ""}));
    }
    ScriptedFile::Chunk c{{}, false};
    if (of.next < of.f->chunks.size()) {
      c = of.f->chunks[of.next++];
    } else if (of.f->forever) {
      c = *of.f->forever;
    }
    asn1::Element resp = Cons(Tag::Context(73, true), asn1::PrimCopy(Tag::Context(0), c.data));
    if (c.sendMoreFollows) resp.Add(asn1::BoolElem(Tag::Context(1), c.moreFollows));
    return resp.Encode();
  }

  Result<std::vector<uint8_t>> fileClose(std::span<const uint8_t> content) {
    auto id = frsmOf(content);
    if (!id) return Fail(id.error());
    record(Seen{kFileClose, std::to_string(*id), false, Value(), ""});
    {
      std::lock_guard lk(mu_);
      open_.erase(*id);
    }
    return asn1::Prim(Tag::Context(74), std::span<const uint8_t>()).Encode();
  }

  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  int32_t nextFrsm_ = 1;
  std::map<int32_t, openFile> open_;
};

// An IEC 61850 report as an information report: [0] { variableListName
// [1] { vmd-specific [0] "RPT" }, listOfAccessResult [0] { values } }.
inline asn1::Element reportElement(const std::vector<Value>& values) {
  asn1::Element results = asn1::ConsEmpty(Tag::Context(0, true));
  for (const Value& v : values) mms::AddData(results, v);
  return Cons(Tag::Context(0, true), Cons(Tag::Context(1, true), asn1::Prim(Tag::Context(0), std::string_view("RPT"))),
              std::move(results));
}

// Serves one association on 127.0.0.1 with the handler until destroyed.
class ScriptedServer {
 public:
  explicit ScriptedServer(mms::Handler& h) {
    auto ln = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().Text();
    ln_ = std::move(*ln);
    thread_ = std::jthread([this, &h] {
      auto s = ln_->Accept();
      if (!s) return;
      auto sc = mms::AcceptConn(std::move(*s), "");
      if (!sc) return;
      mms::ServerConn* c = sc->get();
      {
        std::lock_guard lk(mu_);
        conn_ = std::move(*sc);
      }
      cv_.notify_all();
      (void)c->Serve(h);
    });
  }
  ~ScriptedServer() {
    (void)ln_->Close();
    {
      std::lock_guard lk(mu_);
      if (conn_) (void)conn_->Close();
    }
    thread_.join();
  }

  std::string Addr() const { return fmt::format("127.0.0.1:{}", ln_->Port()); }

  // Sends an information report carrying the values to the client.
  void SendReport(const std::vector<Value>& values) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 10s, [this] { return conn_ != nullptr; }));
    conn_->SendUnconfirmed(reportElement(values));
  }

 private:
  std::unique_ptr<net::TCPListener> ln_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<mms::ServerConn> conn_;
  std::jthread thread_;
};

inline Context deadline() { return Context::WithTimeout(Context(), 20s); }

inline std::unique_ptr<Client> dial(ScriptedServer& s) {
  auto c = Dial(Context(), s.Addr(), {.connectTimeout = 10s, .logger = log::Logger(log::Discard())});
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

// Waits (at most 10 s) until pred holds.
template <class P>
bool eventually(P pred) {
  return ostrel::testing::PollUntil(pred, 10s, 2ms);
}

// The hex of the Data encoding of a value.
inline std::string dataHex(const Value& v) {
  auto e = mms::DataElement(v);
  if (!e) return "";
  auto enc = e->Encode();
  return ToHex(enc);
}

}  // namespace ostrel::client::testing
