// The generated seeds of the two typed-service fuzz targets
// (fuzz/corpus/mms_request, fuzz/corpus/mms_response), made with the
// encoders: each committed seed must be what the encoders write today and
// must decode. OSTREL_WRITE_CORPUS=1 writes them afresh instead.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn1/decoder.hpp"
#include "mms/errors.hpp"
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

using typed::contentOf;
using typed::encoded;

// The name doubles as the file name in the corpus directory and as the label in a failure message.
// The helpers below only record the decode result in the seed; checkOrWrite is what turns a false
// into a test failure.
struct Seed {
  std::string name;
  std::vector<uint8_t> bytes;
  // The seed decodes as the fuzz target reads it.
  bool decodes = false;
};

// A request seed: the service number, then the request's content.
template <class T>
Seed requestSeed(std::string name, const T& r) {
  // The wire holds the whole service element, tag and length included, but the seed replaces that
  // header with one octet. ReadJournal is service 65, whose tag takes more than one octet in BER,
  // so the number comes from the decoded tag and not from wire[0].
  const std::vector<uint8_t> wire = encoded(r);
  asn1::Decoder d(wire);
  auto tlv = d.ReadTLV();
  Seed s{std::move(name), {static_cast<uint8_t>(tlv->tag.number)}, false};
  const std::vector<uint8_t> content = contentOf(wire);
  s.bytes.insert(s.bytes.end(), content.begin(), content.end());
  T back;
  // Decoding gets the content without the leading service octet. A successful decode is not
  // enough: the result must also equal the request that was encoded, so a field lost on the way
  // shows up here.
  s.decodes = DecodeRequest(content, back).has_value() && back == r;
  return s;
}

// Unlike a request seed, this keeps the complete encoding with its own tag, since DecodeResponse
// is handed the element as a whole.
template <class T>
Seed responseSeed(std::string name, const T& r) {
  Seed s{std::move(name), encoded(r), false};
  T back;
  s.decodes = DecodeResponse(s.bytes, back).has_value() && back == r;
  return s;
}

// Every value here is a fixed literal, times included, because the committed files are compared
// octet for octet. Changing a value or a name means writing the corpus afresh.
std::vector<Seed> requestSeeds() {
  std::vector<std::string> items = {"GGIO1$ST$Ind1$stVal", "LLN0$ST$Mod"};
  std::vector<std::string> ctl = {"CTRL1$CO$SPCSO1$Oper", "GGIO1$MX$AnIn1$mag$f"};
  std::vector<Value> values = {Value::NewStructure({Value::NewBool(true), Value::NewUint64(1)}), Value::NewFloat32(2.5f)};
  return {
      requestSeed("gen_identify", IdentifyRequest{}),
      requestSeed("gen_namelist", GetNameListRequest{kObjectClassNamedVariable, "IED1LD0", "GGIO1$ST"}),
      requestSeed("gen_domains", GetNameListRequest{kObjectClassDomain, "", std::nullopt}),
      requestSeed("gen_read", *ReadItems("IED1LD0", items)),
      requestSeed("gen_read_list", ReadList("IED1LD0", "LLN0$Events")),
      requestSeed("gen_write", *WriteItems("IED1LD0", ctl, values)),
      requestSeed("gen_varattrs", GetVariableAccessAttributesRequest{{"IED1LD0", "GGIO1$MX$AnIn1"}}),
      requestSeed("gen_define", DefineNamedVariableListRequest{{"IED1LD0", "LLN0$Dyn"},
                                                               {{"IED1LD0", "GGIO1$ST$Ind1$stVal"}, {"", "X"}}}),
      requestSeed("gen_listattrs", GetNamedVariableListAttributesRequest{{"IED1LD0", "LLN0$Events"}}),
      requestSeed("gen_delete", DeleteNamedVariableListRequest{0, {{"IED1LD0", "LLN0$Dyn"}}, {}}),
      requestSeed("gen_journal", ReadJournalByTime("IED1LD0", "LLN0$LG$Log", Time::Unix(1'700'000'000),
                                                   Time::Unix(1'700'003'600))),
      requestSeed("gen_initjournal", InitializeJournalRequest{{"IED1LD0", "LLN0$LG$Log"}, Time::Unix(1'700'000'000), {1}}),
      requestSeed("gen_fileopen", FileOpenRequest{"a.txt", 0}),
      requestSeed("gen_fileread", FileReadRequest{1}),
      requestSeed("gen_fileclose", FileCloseRequest{1}),
      requestSeed("gen_filedir", FileDirectoryRequest{"sub", "b.bin"}),
  };
}

// The access results mix success, failure and success again, so both outcomes appear in one list.
// The checks are EXPECT because gtest's ASSERT macros need a function returning void.
std::vector<Seed> responseSeeds() {
  AccessResults results;
  EXPECT_TRUE(results.Add(Value::NewVisibleString("rpt")));
  results.AddFailure(DataAccessError::ObjectNonExistent);
  EXPECT_TRUE(results.Add(Value::NewStructure({Value::NewFloat32(1.0f), Value::NewBitString(13)})));
  InformationReport report;
  report.variableAccessSpecification.listOfVariable = {ObjectName{"IED1LD0", "CTRL1$CO$SPCSO1$Oper"}};
  report.listOfAccessResult = results;
  std::vector<Seed> seeds = {
      responseSeed("gen_namelist", GetNameListResponse{{"LLN0", "LLN0$ST"}, true, {}}),
      responseSeed("gen_read", ReadResponse{results}),
      responseSeed("gen_write", WriteResponse{{std::nullopt, DataAccessError::ObjectAccessDenied}}),
      responseSeed("gen_define", DefineNamedVariableListResponse{}),
      responseSeed("gen_delete", DeleteNamedVariableListResponse{2, 1}),
      responseSeed("gen_initjournal", InitializeJournalResponse{3}),
      responseSeed("gen_fileclose", FileCloseResponse{}),
      responseSeed("gen_fileopen", FileOpenResponse{1, 100, Time::Unix(1'704'164'645)}),
      responseSeed("gen_journal",
                   ReadJournalResponse{{JournalEntry{{0, 1}, Time::Unix(1'700'000'000), {{"stVal", Value::NewBool(true)}}}},
                                       false}),
  };
  // An information report is unconfirmed, so it goes through DecodeUnconfirmed and cannot use
  // responseSeed.
  Seed termination{"gen_termination", encoded(report), false};
  InformationReport back;
  termination.decodes = DecodeUnconfirmed(termination.bytes, back).has_value() && back == report;
  seeds.push_back(std::move(termination));
  // The content of a confirmed-ErrorPDU after its invoke identifier.
  const std::vector<uint8_t> error = EncodeErrorPDU(1, ServiceError{ErrorClassAccess, 2, false, {}}).Encode();
  // Opens the outer PDU, then steps over its first element, the invoke identifier 1. What remains
  // is the form DecodeServiceError reads, so that identifier never reaches the seed.
  asn1::Decoder d(error);
  auto outer = d.ReadTLV();
  asn1::Decoder in(outer->content);
  (void)in.Skip();
  Seed e{"gen_error", {in.Rest().begin(), in.Rest().end()}, false};
  // The expected error repeats the literal encoded above; the two must be changed together.
  e.decodes = DecodeServiceError(e.bytes) == ServiceError{ErrorClassAccess, 2, false, {}};
  seeds.push_back(std::move(e));
  return seeds;
}

// A file that cannot be opened reads as empty. As no seed is empty, a missing one surfaces as a
// mismatch in checkOrWrite.
std::vector<uint8_t> readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Only the seeds in the list are read or written; other files in the directory are left alone.
void checkOrWrite(const std::string& target, const std::vector<Seed>& seeds) {
  const std::filesystem::path dir = std::filesystem::path(OSTREL_SOURCE_DIR) / "fuzz" / "corpus" / target;
  const char* write = std::getenv("OSTREL_WRITE_CORPUS");
  for (const Seed& s : seeds) {
    // Checked in both modes. EXPECT does not stop the loop, so when writing, a seed that fails
    // here is still stored while the test fails.
    EXPECT_TRUE(s.decodes) << target << "/" << s.name;
    // The null test must come first, as a std::string cannot be built from a null pointer. Values
    // other than exactly "1" leave the test comparing.
    if (write != nullptr && std::string(write) == "1") {
      std::filesystem::create_directories(dir);
      // Opening truncates an older seed, and the temporary stream closes the file at the end of
      // the statement.
      std::ofstream(dir / s.name, std::ios::binary)
          .write(reinterpret_cast<const char*>(s.bytes.data()), static_cast<std::streamsize>(s.bytes.size()));
      continue;
    }
    // Comparing as hex makes a failure print both encodings readably.
    EXPECT_EQ(testing::ToHex(readFile(dir / s.name)), testing::ToHex(s.bytes)) << target << "/" << s.name;
  }
}

TEST(FuzzCorpus, RequestSeedsAreTheEncodersOutput) { checkOrWrite("mms_request", requestSeeds()); }

TEST(FuzzCorpus, ResponseSeedsAreTheEncodersOutput) { checkOrWrite("mms_response", responseSeeds()); }

}  // namespace
}  // namespace ostrel::mms
