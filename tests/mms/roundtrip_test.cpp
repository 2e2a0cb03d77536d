// Every confirmed service, both directions: a request decoded from the
// content of its encoding, and a response decoded from its encoding, is the
// message that was encoded; so is an information report. One table per
// direction, a few messages per service that together use every field and
// every alternative the codecs know.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "mms/report.hpp"
#include "mms/services.hpp"
#include "mms/services_file.hpp"
#include "mms/services_journal.hpp"
#include "mms/services_var.hpp"
#include "support/hex.hpp"
#include "typed.hpp"
#include "value/value.hpp"

namespace ostrel::mms {
namespace {

using testing::ToHex;
using typed::contentOf;
using typed::encoded;

// decode(encode(x)) == x for one message; what failed otherwise.
using Check = std::function<std::string()>;

// Builds a deferred check that owns its message, so the temporaries in the tables may go away. An
// empty string means success; otherwise the text holds the reason and the encoding in hex. As
// std::function needs a copyable callable, T must be copyable, and also default-constructible and
// comparable with ==.
template <class T>
Check request(T x) {
  return [x = std::move(x)]() -> std::string {
    const std::vector<uint8_t> wire = encoded(x);
    const std::vector<uint8_t> content = contentOf(wire);
    // A field the decoder fails to set keeps its default here, so a row proves a field only if it
    // gives that field some other value.
    T back;
    if (auto st = DecodeRequest(content, back); !st) return "decode: " + st.error().Text() + " of " + ToHex(wire);
    if (!(back == x)) return "changed: " + ToHex(wire);
    return "";
  };
}

// Same contract as request(), but DecodeResponse takes the encoding whole, so contentOf is not
// applied.
template <class T>
Check response(T x) {
  return [x = std::move(x)]() -> std::string {
    const std::vector<uint8_t> wire = encoded(x);
    T back;
    if (auto st = DecodeResponse(wire, back); !st) return "decode: " + st.error().Text() + " of " + ToHex(wire);
    if (!(back == x)) return "changed: " + ToHex(wire);
    return "";
  };
}

// A table row. The check runs in the test's loop and not while the table is built; the name is
// used just to label a failure.
struct Case {
  const char* name;
  Check check;
};

// Splits milliseconds into seconds and nanoseconds: 1'700'000'000'123 becomes 1'700'000'000 s and
// 123 * 1'000'000 = 123'000'000 ns. Fractions in the tables stay at whole milliseconds.
Time at(int64_t unixMillis) { return Time::Unix(unixMillis / 1000, unixMillis % 1000 * 1'000'000); }

// The structure {true, {3, "op"}, 7}: one value that takes the codecs through nesting, a boolean,
// an octet string, and signed as well as unsigned integers.
Value oper() {
  std::vector<Value> origin;
  origin.push_back(Value::NewInt64(3));
  origin.push_back(Value::NewOctetString("op"));
  std::vector<Value> v;
  v.push_back(Value::NewBool(true));
  v.push_back(Value::NewStructure(std::move(origin)));
  v.push_back(Value::NewUint64(7));
  return Value::NewStructure(std::move(v));
}

DataList data(std::initializer_list<Value> values) {
  DataList l;
  // The result of Add matters: a value it refused could be missing on both sides of the
  // comparison, and the round trip would pass without it. EXPECT is used because gtest's ASSERT
  // macros do not compile in a function that returns a value.
  for (const Value& v : values) EXPECT_TRUE(l.Add(v));
  return l;
}

// The counterpart of data() for results. A data access error can be passed as a Value too, as the
// "read" row does; the report test uses AddFailure instead.
AccessResults results(std::initializer_list<Value> values) {
  AccessResults r;
  for (const Value& v : values) EXPECT_TRUE(r.Add(v));
  return r;
}

// Eight octets with leading zeros, which must survive as octets and not be shortened like an
// integer. It serves as journal entry ID and as file content.
const std::vector<uint8_t> kEntry8 = {0, 0, 0, 0, 0, 0, 0, 9};

TEST(RoundTrip, Requests) {
  // Optional fields appear both set and empty, and an empty name stands for the missing domain. A
  // nullopt in a variable list must keep its place among the others. Some numbers sit at encoding
  // edges: 70000 takes three octets (01 11 70), -5 is negative, and 1LL << 31 is one more than a
  // signed 32-bit integer holds, so it needs five octets with a leading 00.
  const Case cases[] = {
      {"identify", request(IdentifyRequest{})},
      {"names of a domain", request(GetNameListRequest{kObjectClassNamedVariable, "LD0", std::nullopt})},
      {"domains after a name", request(GetNameListRequest{kObjectClassDomain, "", "LD0"})},
      {"lists, class 2", request(GetNameListRequest{kObjectClassNamedVariableList, "LD0", "LLN0$A"})},
      {"read of variables",
       request(ReadRequest{false, {{ObjectName{"LD0", "GGIO1$ST$Ind1$stVal"}, ObjectName{"", "X"}, std::nullopt}, {}}})},
      {"read with result", request(ReadRequest{true, {{ObjectName{"LD0", "LLN0$ST$Mod"}}, {}}})},
      {"read of a list", request(ReadList("LD0", "LLN0$Events"))},
      {"read of no variable", request(ReadRequest{false, {}})},
      {"write",
       request(WriteRequest{{ObjectName{"LD0", "CTRL1$CO$SPCSO1$Oper"}, std::nullopt},
                            data({oper(), Value::NewVisibleString("x")})})},
      {"write of nothing", request(WriteRequest{})},
      {"variable attributes", request(GetVariableAccessAttributesRequest{{"LD0", "GGIO1$MX$AnIn1"}})},
      {"variable attributes, vmd", request(GetVariableAccessAttributesRequest{{"", "X"}})},
      {"define list",
       request(DefineNamedVariableListRequest{{"LD0", "LLN0$Dyn"},
                                              {{"LD0", "GGIO1$ST$Ind1$stVal"}, {"LD1", "MMXU1$MX$A"}, {"", "V"}}})},
      {"define empty list", request(DefineNamedVariableListRequest{{"", "Dyn"}, {}})},
      {"list attributes", request(GetNamedVariableListAttributesRequest{{"LD0", "LLN0$Events"}})},
      {"delete lists", request(DeleteNamedVariableListRequest{0, {{"LD0", "LLN0$A"}, {"", "B"}}, {}})},
      {"delete by domain", request(DeleteNamedVariableListRequest{2, {}, "LD0"})},
      {"read journal by time", request(ReadJournalByTime("LD0", "LLN0$LG$Log", at(1'700'000'000'123), at(1'700'003'600'000)))},
      {"read journal by entry",
       request(ReadJournalRequest{{"LD0", "LLN0$LG$Log"}, std::nullopt, kEntry8, std::nullopt, 50, std::nullopt, {}})},
      {"read journal after an entry",
       request(ReadJournalRequest{
           {"LD0", "J"}, at(1'600'000'000'000), std::nullopt, std::nullopt, std::nullopt, at(1'600'000'001'000), kEntry8})},
      {"initialize journal", request(InitializeJournalRequest{{"LD0", "J"}, std::nullopt, {}})},
      {"initialize journal to a limit", request(InitializeJournalRequest{{"LD0", "J"}, at(1'650'000'000'500), kEntry8})},
      {"open", request(FileOpenRequest{"COMTRADE/a.cfg", 0})},
      {"open at a position", request(FileOpenRequest{"b.dat", 70000})},
      {"read file", request(FileReadRequest{-5})},
      {"close file", request(FileCloseRequest{1LL << 31})},
      {"directory", request(FileDirectoryRequest{"", std::nullopt})},
      {"directory of a folder after a name", request(FileDirectoryRequest{"sub", "b.bin"})},
  };
  // EXPECT lets the remaining rows run after a failure, and comparing with "" makes gtest print
  // the check's own explanation.
  for (const auto& c : cases) EXPECT_EQ(c.check(), "") << c.name;
}

TEST(RoundTrip, Responses) {
  // A structure within a structure beside plain components, so the type codec has to recurse and
  // then carry on with the next component. The bit string size -13 must come back with its sign.
  TypeSpec mv = TypeSpec::StructOf(
      {Component("mag", TypeSpec::StructOf({Component("f", TypeSpec::Of(Type::Float32))})),
       Component("q", TypeSpec::Of(Type::BitString, -13)), Component("t", TypeSpec::Of(Type::UTCTime))});
  // Flags such as "more follow" and "deletable" appear as true and as false, so a decoder stuck at
  // one value fails. In the write row the error sits between two empty entries, which shows that
  // results keep their positions. Empty responses check that missing lists decode as empty, and
  // Time() that an absent time stays absent. The journal row mixes an eight-octet and a one-octet
  // entry ID, and has a variable with an empty Value.
  const Case cases[] = {
      {"identify", response(IdentifyResponse{"vendor", "model", "1.0"})},
      {"identify, empty", response(IdentifyResponse{})},
      {"names, more follow", response(GetNameListResponse{{"LLN0", "LLN0$ST"}, true, {}})},
      {"names, last page", response(GetNameListResponse{{"a"}, false, {}})},
      {"no names", response(GetNameListResponse{{}, false, {}})},
      {"read",
       response(ReadResponse{results({Value::NewBool(true), Value::NewDataAccessError(DataAccessError::ObjectNonExistent),
                                      oper(), Value::NewFloat32(1.5f)})})},
      {"read, no results", response(ReadResponse{})},
      {"write", response(WriteResponse{{std::nullopt, DataAccessError::ObjectAccessDenied, std::nullopt}})},
      {"variable attributes", response(GetVariableAccessAttributesResponse{false, mv})},
      {"variable attributes, deletable", response(GetVariableAccessAttributesResponse{true, TypeSpec::Of(Type::Boolean)})},
      {"define list", response(DefineNamedVariableListResponse{})},
      {"list attributes",
       response(GetNamedVariableListAttributesResponse{false, {{"LD0", "GGIO1$ST$Ind1"}, {"", "X"}}, {}})},
      {"list attributes, deletable", response(GetNamedVariableListAttributesResponse{true, {}, {}})},
      {"delete lists", response(DeleteNamedVariableListResponse{3, 2})},
      {"read journal",
       response(ReadJournalResponse{{JournalEntry{kEntry8, at(1'700'000'000'250),
                                                  {{"stVal", Value::NewBool(true)}, {"q", Value::NewBitString(13)}}},
                                     JournalEntry{{1}, at(1'700'000'001'000), {{"note", Value()}}}},
                                    true})},
      {"read journal, nothing", response(ReadJournalResponse{})},
      {"initialize journal", response(InitializeJournalResponse{70000})},
      {"open", response(FileOpenResponse{12, 20000, at(1'704'164'645'123)})},
      {"open without time", response(FileOpenResponse{-1, 0, Time()})},
      {"read file", response(FileReadResponse{kEntry8, false, {}})},
      {"read file, more", response(FileReadResponse{{}, true, {}})},
      {"close file", response(FileCloseResponse{})},
      {"directory",
       response(FileDirectoryResponse{{FileEntry{"a.txt", 5, at(1'704'164'645'000)}, FileEntry{"sub", 0, Time()}}, true})},
      {"empty directory", response(FileDirectoryResponse{})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(), "") << c.name;
}

TEST(RoundTrip, InformationReports) {
  // A report names its variables either by a list name or one by one; this one uses the list name
  // and leaves listOfVariable empty.
  InformationReport byName;
  byName.variableAccessSpecification.variableListName = ObjectName{"", "RPT"};
  byName.listOfAccessResult = results({Value::NewVisibleString("rpt1"), Value::NewBitString(10), oper()});
  InformationReport byVariables;
  // Two entries, the second without a name, matched by two results below: a value and then a
  // failure.
  byVariables.variableAccessSpecification.listOfVariable = {ObjectName{"LD0", "CTRL1$CO$SPCSO1$Oper"}, std::nullopt};
  byVariables.listOfAccessResult = results({oper()});
  byVariables.listOfAccessResult.AddFailure(DataAccessError::ObjectAccessDenied);
  // The default report, with neither form of variable specification and no results, must survive
  // as well.
  for (const InformationReport& r : {byName, byVariables, InformationReport{}}) {
    const std::vector<uint8_t> wire = encoded(r);
    // Fresh for each report, so nothing decoded from the previous one can make the comparison
    // pass.
    InformationReport back;
    // Like a response, a report is decoded from its full encoding. ASSERT ends the test here,
    // since comparing a report that failed to decode would say nothing.
    ASSERT_TRUE(DecodeUnconfirmed(wire, back)) << ToHex(wire);
    EXPECT_EQ(back, r) << ToHex(wire);
  }
}

}  // namespace
}  // namespace ostrel::mms
