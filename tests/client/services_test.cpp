// Datasets, setting groups, files and logs against a scripted server.
#include <gtest/gtest.h>

#include "client/scripted.hpp"
#include "net/net.hpp"

namespace ostrel::client {
namespace {

using namespace testing;
using model::FC;
using model::ObjectReference;

// ---------------------------------------------------------------------------
// Datasets

TEST(ReadDataSet, MembersWithTheirValues) {
  // The names are in MMS form, item parts joined by $ with the functional constraint as the second
  // part. The last one has an empty domain and no constraint, so it checks that an incomplete name
  // still yields a member instead of failing the whole call.
  const std::vector<mms::VarRef> members = {{"IED1LD0", "GGIO1$ST$Ind1"},
                                            {"IED1LD0", "GGIO1$ST$Nope$stVal"},
                                            {"IED1LD1", "MMXU1$MX$PhV$phsA$cVal$mag$f"},
                                            {"", "LLN0$Health"}};
  struct Case {
    const char* name;
    std::vector<Value> values;
  };
  const std::vector<Case> cases = {
      {"second member unreadable",
       {Value::NewBool(true), Value::NewDataAccessError(mms::DataAccessError::ObjectNonExistent),
        Value::NewFloat32(1.5f), Value::NewInt64(1)}},
      {"fewer values than members", {Value::NewBool(true)}},
  };
  // Each case builds its own device, server and connection, so the request log checked at the end
  // holds the traffic of that case alone.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedIED ied;
    ied.lists["IED1LD0/LLN0$Events"] = members;
    ied.listValues["IED1LD0/LLN0$Events"] = k.values;
    ScriptedServer s(ied);
    auto c = dial(s);
    ASSERT_TRUE(c);
    auto ds = c->ReadDataSet(deadline(), ObjectReference("IED1LD0/LLN0.Events"));
    ASSERT_TRUE(ds) << ds.error().Text();
    EXPECT_EQ(ds->ref.String(), "IED1LD0/LLN0.Events");
    // The constraint moves out of the name into its own field and the remaining $ become dots:
    // GGIO1$ST$Ind1 turns into GGIO1.Ind1 with ST. A name without a constraint gives FC::None, and
    // an empty domain leaves the reference starting with a slash.
    const std::vector<std::pair<std::string, FC>> want = {{"IED1LD0/GGIO1.Ind1", FC::ST},
                                                          {"IED1LD0/GGIO1.Nope.stVal", FC::ST},
                                                          {"IED1LD1/MMXU1.PhV.phsA.cVal.mag.f", FC::MX},
                                                          {"/LLN0.Health", FC::None}};
    ASSERT_EQ(ds->members.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(ds->members[i].ref.String(), want[i].first) << i;
      EXPECT_EQ(ds->members[i].fc, want[i].second) << i;
      // Values pair with members by position. An unreadable member keeps its access error as its
      // value, so later members do not shift. When the answer is short, as with one value for four
      // members, members 1 to 3 hold a default Value and the call still succeeds.
      EXPECT_EQ(ds->members[i].value, i < k.values.size() ? k.values[i] : Value()) << i;
    }
    // Two requests serve any number of members: first the attributes of the list, which give the
    // names, then one read addressed by the list name, which gives the values.
    auto seen = ied.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].service, kListAttributes);
    EXPECT_EQ(seen[0].name, "IED1LD0/LLN0$Events");
    EXPECT_EQ(seen[1].service, kRead);
    EXPECT_TRUE(seen[1].byListName);
    EXPECT_EQ(seen[1].name, "IED1LD0/LLN0$Events");
  }
}

// The device has no list by this name, so the first request fails. The exact text shows that the
// client puts no prefix of its own before the service error.
TEST(ReadDataSet, ErrorsPassUnchanged) {
  ScriptedIED ied;
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto ds = c->ReadDataSet(deadline(), ObjectReference("IED1LD0/LLN0.Nope"));
  ASSERT_FALSE(ds);
  EXPECT_EQ(ds.error().Text(), "mms: service error: access(2)");
  EXPECT_EQ(ied.Requests().size(), 1u);  // no read after the failed attributes request
}

// ---------------------------------------------------------------------------
// Setting groups

constexpr const char* kSGCB = "IED1PROT/LLN0$SP$SGCB";

TEST(SettingGroups, ReadsTheNumbers) {
  struct Case {
    const char* name;
    std::function<void(ScriptedIED&)> script;
    uint8_t num, act, edit;
  };
  // NumOfSG must be readable, while ActSG and EditSG fall back to 0. The three rows cover a full
  // block, a block without EditSG, and one where both optional numbers fail in different ways.
  const std::vector<Case> cases = {
      {"all three",
       [](ScriptedIED& f) {
         f.reads[std::string(kSGCB) + "$NumOfSG"] = {Value::NewUint8(4)};
         f.reads[std::string(kSGCB) + "$ActSG"] = {Value::NewUint8(2)};
         f.reads[std::string(kSGCB) + "$EditSG"] = {Value::NewUint8(3)};
       },
       4, 2, 3},
      {"no EditSG",
       [](ScriptedIED& f) {
         // A signed 64-bit integer is accepted as well as the unsigned 8-bit one in the row above;
         // the type the device chose does not matter here.
         f.reads[std::string(kSGCB) + "$NumOfSG"] = {Value::NewInt64(2)};
         f.reads[std::string(kSGCB) + "$ActSG"] = {Value::NewInt64(1)};
       },
       2, 1, 0},
      {"ActSG unreadable, EditSG empty, numbers cut to 8 bits",
       [](ScriptedIED& f) {
         // 258 is 256 + 2, so keeping the low 8 bits leaves 2, the number this row expects. The
         // read does not fail on a value that is too large.
         f.reads[std::string(kSGCB) + "$NumOfSG"] = {Value::NewUint32(258)};
         f.readErrors.emplace(std::string(kSGCB) + "$ActSG",
                              mms::ToError(mms::ServiceError{mms::ErrorClassAccess, 2, false, ""}));
         // An answer without a value counts like the failed ActSG read above: the field stays 0
         // and the call succeeds.
         f.reads[std::string(kSGCB) + "$EditSG"] = {};
       },
       2, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedIED ied;
    k.script(ied);
    ScriptedServer s(ied);
    auto c = dial(s);
    ASSERT_TRUE(c);
    auto sg = c->SettingGroups(deadline(), ObjectReference("IED1PROT/LLN0.SP.SGCB"));
    ASSERT_TRUE(sg) << sg.error().Text();
    EXPECT_EQ((*sg)->ref.String(), "IED1PROT/LLN0.SP.SGCB");
    EXPECT_EQ((*sg)->numOfSG, k.num);
    EXPECT_EQ((*sg)->actSG, k.act);
    EXPECT_EQ((*sg)->editSG, k.edit);
    // The attributes are read one by one in this order, and a failed ActSG does not stop the read
    // of EditSG. This holds for every row, also where attributes are absent.
    EXPECT_EQ(ied.Names(kRead), (std::vector<std::string>{std::string(kSGCB) + "$NumOfSG",
                                                           std::string(kSGCB) + "$ActSG",
                                                           std::string(kSGCB) + "$EditSG"}));
  }
}

TEST(SettingGroups, NumOfSGIsRequired) {
  struct Case {
    const char* name;
    std::function<void(ScriptedIED&)> script;
    std::string text;
  };
  // The three failures keep different texts. A device error passes through as it came, but an
  // answer that succeeds without a value carries no error, so the client makes its own, naming the
  // attribute.
  const std::vector<Case> cases = {
      {"missing", [](ScriptedIED&) {}, "mms: object-non-existent"},
      {"empty answer", [](ScriptedIED& f) { f.reads[std::string(kSGCB) + "$NumOfSG"] = {}; },
       "client: SGCB attribute NumOfSG missing"},
      {"read fails",
       [](ScriptedIED& f) {
         f.readErrors.emplace(std::string(kSGCB) + "$NumOfSG",
                              mms::ToError(mms::ServiceError{mms::ErrorClassAccess, 2, false, ""}));
       },
       "mms: service error: access(2)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedIED ied;
    k.script(ied);
    ScriptedServer s(ied);
    auto c = dial(s);
    ASSERT_TRUE(c);
    auto sg = c->SettingGroups(deadline(), ObjectReference("IED1PROT/LLN0.SP.SGCB"));
    ASSERT_FALSE(sg);
    EXPECT_EQ(sg.error().Text(), k.text);
    // The call stops at NumOfSG: ActSG and EditSG are not requested once the required number is
    // unavailable.
    EXPECT_EQ(ied.Requests().size(), 1u);
  }
}

TEST(SettingGroups, SelectActiveSGSelectEditSGAndConfirmEdit) {
  ScriptedIED ied;
  ied.reads[std::string(kSGCB) + "$NumOfSG"] = {Value::NewUint8(2)};
  ied.reads[std::string(kSGCB) + "$ActSG"] = {Value::NewUint8(1)};
  ied.reads[std::string(kSGCB) + "$EditSG"] = {Value::NewUint8(2)};
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto sg = c->SettingGroups(deadline(), ObjectReference("IED1PROT/LLN0.SP.SGCB"));
  ASSERT_TRUE(sg) << sg.error().Text();
  ASSERT_TRUE((*sg)->SelectActiveSG(deadline(), 2));
  // The local number follows the accepted write. The list of writes below, together with the
  // scripted ActSG still being 1, shows that the 2 is not read back from the device.
  EXPECT_EQ((*sg)->actSG, 2);
  // Not checked against NumOfSG: the server decides.
  ASSERT_TRUE((*sg)->SelectActiveSG(deadline(), 9));
  ASSERT_TRUE((*sg)->SelectEditSG(deadline(), 1));
  EXPECT_EQ((*sg)->editSG, 1);
  ASSERT_TRUE((*sg)->ConfirmEdit(deadline()));
  // Confirming ends the edit, so the local edit group returns to 0, the same value as for a block
  // without EditSG.
  EXPECT_EQ((*sg)->editSG, 0);
  auto w = ied.Writes();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].name, std::string(kSGCB) + "$ActSG");
  // The bytes are tag, length and value: 86 is the unsigned integer of MMS data, 01 the length, 02
  // the group. CnfEdit below uses 83, the boolean, with FF for true.
  EXPECT_EQ(w[0].dataHex, "86 01 02");
  EXPECT_EQ(w[1].dataHex, "86 01 09");
  EXPECT_EQ(w[2].name, std::string(kSGCB) + "$EditSG");
  EXPECT_EQ(w[2].dataHex, "86 01 01");
  EXPECT_EQ(w[3].name, std::string(kSGCB) + "$CnfEdit");
  EXPECT_EQ(w[3].dataHex, "83 01 FF");
}

TEST(SettingGroups, RefusedWritesKeepTheNumbers) {
  ScriptedIED ied;
  ied.reads[std::string(kSGCB) + "$NumOfSG"] = {Value::NewUint8(2)};
  ied.reads[std::string(kSGCB) + "$ActSG"] = {Value::NewUint8(1)};
  ied.reads[std::string(kSGCB) + "$EditSG"] = {Value::NewUint8(2)};
  // Only ActSG and CnfEdit are refused. Both numbers start out non-zero and differ from what a
  // successful call would leave (2 for ActSG, 0 for EditSG), so a wrong update would show.
  ied.writeRefusals[std::string(kSGCB) + "$ActSG"] = mms::DataAccessError::ObjectValueInvalid;
  ied.writeRefusals[std::string(kSGCB) + "$CnfEdit"] = mms::DataAccessError::ObjectAccessDenied;
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto sg = c->SettingGroups(deadline(), ObjectReference("IED1PROT/LLN0.SP.SGCB"));
  ASSERT_TRUE(sg) << sg.error().Text();
  auto st = (*sg)->SelectActiveSG(deadline(), 2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "client: SGCB write ActSG: mms: object-value-invalid");
  // The text gains a prefix naming the attribute, but the original code must stay reachable
  // through As, so that callers can branch on it without parsing text.
  const auto* code = As<mms::DataAccessError>(st.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(*code, mms::DataAccessError::ObjectValueInvalid);
  EXPECT_EQ((*sg)->actSG, 1);
  auto cnf = (*sg)->ConfirmEdit(deadline());
  ASSERT_FALSE(cnf);
  EXPECT_EQ(cnf.error().Text(), "client: SGCB write CnfEdit: mms: object-access-denied");
  EXPECT_EQ((*sg)->editSG, 2);

  // A context canceled beforehand gives the plain cancel error, without the prefix that refused
  // writes get.
  Context dead = Context::WithCancel(Context());
  dead.Cancel();
  auto canceled = (*sg)->SelectActiveSG(dead, 2);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().Text(), "context canceled");
}

// ---------------------------------------------------------------------------
// Files

ScriptedFile::Chunk chunk(std::string_view data, bool more) {
  // The flag tells the client whether another read is needed after this chunk; the data's length
  // does not decide that.
  return {std::vector<uint8_t>(data.begin(), data.end()), more};
}

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Requests as "Open name", "Read id", "Close id".
std::vector<std::string> fileTraffic(const ScriptedIED& ied) {
  std::vector<std::string> out;
  for (const Seen& s : ied.Requests()) {
    // Any service other than open and read is printed as Close, so this helper fits only tests
    // whose traffic consists of file services.
    const char* what = s.service == kFileOpen ? "Open " : s.service == kFileRead ? "Read " : "Close ";
    out.push_back(what + s.name);
  }
  return out;
}

TEST(ReadFile, WholeFileInChunks) {
  struct Case {
    const char* name;
    std::vector<ScriptedFile::Chunk> chunks;
    std::string content;
    int reads;
  };
  // The number of reads equals the number of chunks in each row. An empty chunk ends the file only
  // when its flag says that nothing follows; taking emptiness as the end would lose "xyz" in the
  // fourth row.
  const std::vector<Case> cases = {
      {"three chunks", {chunk("abc", true), chunk("defg", true), chunk("hi", false)}, "abcdefghi", 3},
      {"one chunk", {chunk("abc", false)}, "abc", 1},
      {"empty last chunk ends the file", {chunk("abc", true), chunk("", false)}, "abc", 2},
      {"empty chunk with more following", {chunk("", true), chunk("", true), chunk("xyz", false)}, "xyz", 3},
      {"empty file", {chunk("", false)}, "", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedIED ied;
    ied.files["dir/a.txt"] = ScriptedFile{k.chunks, std::nullopt};
    ScriptedServer s(ied);
    auto c = dial(s);
    ASSERT_TRUE(c);
    auto data = c->ReadFile(deadline(), "dir/a.txt");
    ASSERT_TRUE(data) << data.error().Text();
    EXPECT_EQ(text(*data), k.content);
    std::vector<std::string> want = {"Open dir/a.txt"};
    // The 1 is the identifier the device gave the open file, not a counter, so it is the same in
    // every read and in the close.
    for (int i = 0; i < k.reads; ++i) want.push_back("Read 1");
    want.push_back("Close 1");
    EXPECT_EQ(fileTraffic(ied), want);
  }
}

TEST(ReadFile, MissingFileSendsNoClose) {
  ScriptedIED ied;
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto data = c->ReadFile(deadline(), "nope.txt");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().Text(), "mms: service error: access(2)");
  // A failed open yields no file identifier, so there is nothing a close could name.
  EXPECT_EQ(fileTraffic(ied), std::vector<std::string>{"Open nope.txt"});
}

TEST(ReadFile, FailedReadStillCloses) {
  ScriptedIED ied;
  // The 1 after the chunks makes the read at index 1 fail: "abc" arrives, the second request is
  // refused. The caller gets the error and not the partial content, and the file is still closed
  // on the device.
  ied.files["a"] = ScriptedFile{{chunk("abc", true), chunk("def", false)}, 1};
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto data = c->ReadFile(deadline(), "a");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().Text(), "mms: service error: file(2)");
  EXPECT_EQ(fileTraffic(ied), (std::vector<std::string>{"Open a", "Read 1", "Read 1", "Close 1"}));
}

TEST(OpenFile, StreamsInPiecesOfTheCallersSize) {
  ScriptedIED ied;
  ied.files["a"] = ScriptedFile{{chunk("abc", true), chunk("defg", true), chunk("hi", false)}, std::nullopt};
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto f = c->OpenFile(deadline(), "a");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ((*f)->FrsmID(), 1);
  std::vector<std::string> pieces;
  std::array<uint8_t, 2> buf{};
  for (;;) {
    auto n = (*f)->Read(buf);
    if (!n) {
      EXPECT_TRUE(Is(n.error(), net::ErrEOF)) << n.error().Text();
      break;
    }
    // The buffer is reused, so only the first n bytes belong to this read. After "ab" the next
    // read returns 1 byte, "c", and the second byte of the buffer has no meaning.
    pieces.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // A read does not cross from one chunk into the next: "abc" gives "ab" and then "c" alone,
  // rather than "cd". A short count therefore does not mean the end of the file; only ErrEOF does.
  EXPECT_EQ(pieces, (std::vector<std::string>{"ab", "c", "de", "fg", "hi"}));
  // After the end: end of stream again, without another request.
  auto again = (*f)->Read(buf);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), net::ErrEOF));
  // Six calls that returned data or the end, and the one after them, cost three requests, one per
  // chunk. The last chunk's flag already tells the stream that the file is over.
  EXPECT_EQ(ied.Names(kFileRead).size(), 3u);
  // Every Close sends FileClose.
  EXPECT_TRUE((*f)->Close());
  EXPECT_TRUE((*f)->Close());
  EXPECT_EQ(fileTraffic(ied), (std::vector<std::string>{"Open a", "Read 1", "Read 1", "Read 1", "Close 1", "Close 1"}));
}

// The stream's requests run under the context given when it was opened.
TEST(OpenFile, StreamUsesTheOpeningContext) {
  ScriptedIED ied;
  ied.files["a"] = ScriptedFile{{chunk("abc", false)}, std::nullopt};
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  Context ctx = Context::WithCancel(Context());
  auto f = c->OpenFile(ctx, "a");
  ASSERT_TRUE(f) << f.error().Text();
  // Read and Close take no context of their own, so canceling the opening one stops both. The
  // traffic below shows that not even the close reaches the device; a caller must keep the context
  // alive until Close has returned.
  ctx.Cancel();
  std::array<uint8_t, 8> buf{};
  auto n = (*f)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrCanceled));
  auto cl = (*f)->Close();
  ASSERT_FALSE(cl);
  EXPECT_TRUE(Is(cl.error(), ErrCanceled));
  EXPECT_EQ(fileTraffic(ied), std::vector<std::string>{"Open a"});
}

// ---------------------------------------------------------------------------
// Logs

// A journal entry: entryIdentifier, optionally an originatingApplication
// (skipped by the client), and entryContent { occurrenceTime, data {
// listOfVariables { { variableTag, valueSpecification { Data } }... } } }.
asn1::Element journalEntry(std::span<const uint8_t> id, const Value& when,
                           const std::vector<std::pair<std::string, Value>>& vars, bool withApplication) {
  asn1::Element list = asn1::ConsEmpty(Tag::Context(1, true));
  for (const auto& [tag, v] : vars) {
    auto data = mms::DataElement(v);
    list.Add(Cons(asn1::TagSequence, asn1::Prim(Tag::Context(0), tag), Cons(Tag::Context(1, true), std::move(*data))));
  }
  asn1::Element entry = Cons(asn1::TagSequence, asn1::Prim(Tag::Context(0), id));
  if (withApplication) entry.Add(asn1::ConsEmpty(Tag::Context(1, true)));
  // Context tag 2 occurs twice at different levels: outside as the entry content, inside as the
  // data that wraps the variable list. The time sits before the inner one as tag 0.
  entry.Add(Cons(Tag::Context(2, true), asn1::Prim(Tag::Context(0), when.Bytes()),
                 Cons(Tag::Context(2, true), std::move(list))));
  return entry;
}

// The log is read page by page: while the device says that more follow,
// the next ReadJournal continues after the last entry received.
TEST(QueryLogByTime, ReadsTheJournalOfTheLogToTheEnd) {
  // 1984-01-01T00:00:00Z, the epoch of TimeOfDay.
  const Time epoch1984 = Time::Unix(441'763'200);
  // The quarter second checks that the fraction survives the encoding, which counts milliseconds
  // since midnight plus days since 1984.
  const Time t1 = Time::Unix(1'700'000'000, 250'000'000);
  const Time t2 = Time::Unix(1'700'000'060);
  const Value when1 = Value::NewBinaryTime(t1), when2 = Value::NewBinaryTime(t2);
  const std::vector<uint8_t> id1 = {0, 0, 0, 0, 0, 0, 0, 1}, id2 = {0, 0, 0, 0, 0, 0, 0, 2},
                             id3 = {0, 0, 0, 0, 0, 0, 0, 3};
  const Value q = Value::NewBitStringBits(std::vector<uint8_t>{0x40, 0x00}, 13);

  // Elements reference what they encode: the variables outlive every answer.
  const std::vector<std::pair<std::string, Value>> vars1 = {{"stVal", Value::NewBool(true)}, {"q", q}};
  const std::vector<std::pair<std::string, Value>> vars2 = {{"stVal", Value::NewBool(false)}};
  // Guards the request list, which the device callback fills and the test body reads. Both are
  // declared before the device and the server, so they are destroyed after them and the callback's
  // references stay valid.
  std::mutex mu;
  std::vector<std::string> requests;
  ScriptedIED ied;
  ied.other = [&](const mms::Request& r) -> Result<std::vector<uint8_t>> {
    size_t n = 0;
    {
      std::lock_guard lk(mu);
      requests.push_back(fmt::format("{} {}", r.service, ToHex(r.content)));
      // The page number is taken under the lock and decides the answer: request 1 gets two entries
      // and the flag that more follow, any later one gets a single entry and no such flag, which
      // ends the loop.
      n = requests.size();
    }
    asn1::Element entries = asn1::ConsEmpty(Tag::Context(0, true));
    if (n == 1) {
      entries.Add(journalEntry(id1, when1, vars1, false));
      entries.Add(journalEntry(id2, when2, vars2, true));
    } else {
      entries.Add(journalEntry(id3, when2, vars2, true));
    }
    return Cons(Tag::Context(65, true), std::move(entries), asn1::BoolElem(Tag::Context(1), n == 1)).Encode();
  };
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  // The range is chosen for easy bytes. The start encodes as six zeros; the end, one day and one
  // second later, as 00 00 03 E8 (1000 ms) and 00 01 (day 1).
  auto got = c->QueryLogByTime(deadline(), ObjectReference("IED1LD0/LLN0.LG.Log1"), epoch1984,
                               epoch1984.Add(std::chrono::hours(24) + std::chrono::seconds(1)));
  ASSERT_TRUE(got) << got.error().Text();
  // The leading 65 is the service number printed by the callback, not part of the content. The two
  // 1A strings are the domain IED1LD0 (7 bytes) and the item LLN0$LG$Log1 (12 bytes), followed by
  // the start and end times.
  const std::string first =
      "65 A0 19 A1 17 1A 07 49 45 44 31 4C 44 30 1A 0C 4C 4C 4E 30 24 4C 47 24 4C 6F 67 31 "
      "A1 08 80 06 00 00 00 00 00 00 A2 08 80 06 00 00 03 E8 00 01";
  {
    // The second request repeats the whole range and adds the position. In it 04 C5 9E 60 is
    // 80,060,000 ms, or 22:14:20, and 38 E2 is day 14562, which together are t2; the last eight
    // bytes are id2.
    std::lock_guard lk(mu);
    // The second page starts after (t2, id2): entryToStartAfter [5].
    EXPECT_EQ(requests, (std::vector<std::string>{
                            first, first + " A5 12 80 06 04 C5 9E 60 38 E2 81 08 00 00 00 00 00 00 00 02"}));
  }
  EXPECT_EQ(got->pages, 2u);
  ASSERT_EQ(got->entries.size(), 3u);
  const mms::JournalEntry& e1 = got->entries[0];
  EXPECT_EQ(e1.entryID, id1);
  EXPECT_EQ(e1.occurrenceTime, t1);
  ASSERT_EQ(e1.variables.size(), 2u);
  EXPECT_EQ(e1.variables[0].tag, "stVal");
  EXPECT_EQ(e1.variables[0].value, Value::NewBool(true));
  EXPECT_EQ(e1.variables[1].tag, "q");
  EXPECT_EQ(e1.variables[1].value, q);
  const mms::JournalEntry& e2 = got->entries[1];
  EXPECT_EQ(e2.entryID, id2);
  EXPECT_EQ(e2.occurrenceTime, t2);
  ASSERT_EQ(e2.variables.size(), 1u);
  EXPECT_EQ(e2.variables[0].value, Value::NewBool(false));
  // Entries of later pages are appended in the order received, so the single entry of page two
  // comes last.
  EXPECT_EQ(got->entries[2].entryID, id3);
}

TEST(QueryLogByTime, ErrorsPassUnchanged) {
  ScriptedIED ied;  // answers ReadJournal with a reject
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto got = c->QueryLogByTime(deadline(), ObjectReference("IED1LD0/LLN0.LG.Log1"), Time::Unix(0), Time::Unix(1));
  ASSERT_FALSE(got);
  // The typed error must survive the call, so that a caller can tell a reject from an ordinary
  // service error by its flag.
  const auto* se = As<mms::ServiceError>(got.error());
  ASSERT_NE(se, nullptr);
  EXPECT_TRUE(se->rejected);
  EXPECT_EQ(se->detail, "unrecognized-service");
}

}  // namespace
}  // namespace ostrel::client
