// Handler-level tests of dispatch, Identify, GetNameList, Read, Write and
// GetVariableAccessAttributes: requests as the client encoders (or a peer)
// build them, answers compared byte by byte.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "server/access.hpp"
#include "value/typespec.hpp"

namespace ostrel::server {
namespace {

using namespace testing;
using mms::DataAccessError;

std::vector<uint8_t> bytesOf(const asn1::Element& e) { return e.Encode(); }

// ---------------------------------------------------------------------------
// Dispatch and Identify

TEST(Dispatch, IdentifyAnswersTheDefaultIdentity) {
  Fixture f;
  auto r = f.Call(mms::Encode(mms::IdentifyRequest{}));
  ASSERT_TRUE(r);
  auto id = decoded<mms::IdentifyResponse>(*r);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->vendor, "ostrel");
  EXPECT_EQ(id->model, "IED1");
  EXPECT_EQ(id->revision, kVersion);
  EXPECT_FALSE(kVersion.empty());
}

TEST(Dispatch, IdentifyAnswersTheConfiguredIdentity) {
  Fixture f(testModel(), {.identity = Identity{"ACME", "Box", "2"}});
  auto r = f.Call(mms::Encode(mms::IdentifyRequest{}));
  ASSERT_TRUE(r);
  auto id = decoded<mms::IdentifyResponse>(*r);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->vendor, "ACME");
  EXPECT_EQ(id->model, "Box");
  EXPECT_EQ(id->revision, "2");
}

TEST(Dispatch, UnsupportedServicesAreRejectedAndTheNextRequestIsServed) {
  // Unknown services, and the file services of a server without a file store.
  Fixture f;
  for (uint32_t service : {3u, 7u, 72u, 73u, 74u, 77u, 1000u}) {
    auto r = f.Call(service, FromHex("80 01 00"));
    ASSERT_FALSE(r) << service;
    const auto* se = As<mms::ServiceError>(r.error());
    ASSERT_NE(se, nullptr) << service;
    EXPECT_EQ(se->cls, 1);
    EXPECT_EQ(se->code, 1);
    EXPECT_TRUE(se->rejected);
    EXPECT_TRUE(f.Call(mms::Encode(mms::IdentifyRequest{}))) << service;
  }
}

TEST(Dispatch, LogsEachRequestAtDebugLevel) {
  Fixture f;
  ASSERT_TRUE(f.Call(mms::Encode(mms::GetNameListRequest{9, "", std::nullopt})));
  auto lines = f.logs->With("server: request");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Debug);
  EXPECT_EQ(lines[0].Attr("service"), "1");
  EXPECT_EQ(lines[0].Attr("bytes"), "9");  // A0 03 80 01 09 A1 02 80 00
}

// ---------------------------------------------------------------------------
// GetNameList

std::shared_ptr<model::Model> ggioModel() {
  auto m = std::make_shared<model::Model>();
  m->name = "X";
  auto& ld = addDevice(*m, "LD");
  auto& ln = addNode(ld, "GGIO1");
  ln.objects.push_back(
      object("Mod", {leaf("ctlModel", FC::CF, Value::NewInt64(1)), leaf("stVal", FC::ST, Value::NewInt64(1))}));
  ln.objects.push_back(object("Ind1", {leaf("stVal", FC::ST, Value::NewBool(false)), leaf("q", FC::ST, quality()),
                                       leaf("t", FC::ST, utcZero())}));
  return m;
}

mms::Page<std::string> page(Fixture& f, int cls, std::string_view domain, std::optional<std::string_view> after = {}) {
  auto r = f.Call(mms::Encode(mms::GetNameListRequest{cls, domain, after}));
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return {};
  auto p = namePage(*r);
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : mms::Page<std::string>{};
}

TEST(GetNameList, ListsNodeThenFCGroupsInFCOrderInModelOrder) {
  Fixture f(ggioModel());
  auto p = page(f, 0, "LD");
  EXPECT_EQ(p.items, (std::vector<std::string>{"GGIO1", "GGIO1$ST", "GGIO1$ST$Mod", "GGIO1$ST$Mod$stVal",
                                               "GGIO1$ST$Ind1", "GGIO1$ST$Ind1$stVal", "GGIO1$ST$Ind1$q",
                                               "GGIO1$ST$Ind1$t", "GGIO1$CF", "GGIO1$CF$Mod",
                                               "GGIO1$CF$Mod$ctlModel"}));
  EXPECT_FALSE(p.moreFollows);
}

TEST(GetNameList, ListsSubObjectsAndChildAttributesDepthFirst) {
  Fixture f;
  auto p = page(f, 0, "IED1LD0");
  auto at = [&](std::string_view name) {
    return std::find(p.items.begin(), p.items.end(), name) - p.items.begin();
  };
  // GGIO1$MX holds AnIn1 and PhV with their trees, in this order.
  auto mx = at("GGIO1$MX");
  ASSERT_LT(static_cast<size_t>(mx) + 12, p.items.size());
  EXPECT_EQ(std::vector<std::string>(p.items.begin() + mx, p.items.begin() + mx + 13),
            (std::vector<std::string>{"GGIO1$MX", "GGIO1$MX$AnIn1", "GGIO1$MX$AnIn1$mag", "GGIO1$MX$AnIn1$mag$f",
                                      "GGIO1$MX$AnIn1$q", "GGIO1$MX$PhV", "GGIO1$MX$PhV$phsA",
                                      "GGIO1$MX$PhV$phsA$cVal", "GGIO1$MX$PhV$phsA$cVal$mag",
                                      "GGIO1$MX$PhV$phsA$cVal$mag$f", "GGIO1$MX$PhV$phsB",
                                      "GGIO1$MX$PhV$phsB$cVal", "GGIO1$MX$PhV$phsB$cVal$mag"}));
}

// A domain of exactly 250 names: the node, LN$ST and 124 objects of one attribute each.
std::shared_ptr<model::Model> names250() {
  auto m = std::make_shared<model::Model>();
  m->name = "P";
  auto& ld = addDevice(*m, "LD");
  auto& ln = addNode(ld, "GGIO1");
  for (int i = 0; i < 124; ++i) {
    ln.objects.push_back(object(fmt::format("Ind{:03}", i), {leaf("stVal", FC::ST, Value::NewBool(false))}));
  }
  return m;
}

TEST(GetNameList, PagesOfAHundredWithContinueAfter) {
  Fixture f(names250());
  auto all = namesForDomain(*f.model->devices[0]);
  ASSERT_EQ(all.size(), 250u);

  auto p1 = page(f, 0, "LD");
  EXPECT_EQ(p1.items, std::vector<std::string>(all.begin(), all.begin() + 100));
  EXPECT_TRUE(p1.moreFollows);
  auto p2 = page(f, 0, "LD", all[99]);
  EXPECT_EQ(p2.items, std::vector<std::string>(all.begin() + 100, all.begin() + 200));
  EXPECT_TRUE(p2.moreFollows);
  auto p3 = page(f, 0, "LD", all[199]);
  EXPECT_EQ(p3.items, std::vector<std::string>(all.begin() + 200, all.end()));
  EXPECT_FALSE(p3.moreFollows);
  // A name that is not in the list starts again from the beginning.
  auto again = page(f, 0, "LD", "GGIO1$ST$Nope");
  EXPECT_EQ(again.items, p1.items);
  EXPECT_TRUE(again.moreFollows);
  // After the last name: nothing more.
  auto end = page(f, 0, "LD", all.back());
  EXPECT_TRUE(end.items.empty());
  EXPECT_FALSE(end.moreFollows);
  // The client's collector gets all of them in order.
  auto collected = mms::CollectNameList([&](std::optional<std::string_view> after) -> Result<mms::Page<std::string>> {
    return page(f, 0, "LD", after);
  });
  ASSERT_TRUE(collected);
  EXPECT_EQ(*collected, all);
}

// A name that occurs twice (two nodes of one name) continues after its
// first occurrence, in the domain's list and in a list of datasets.
TEST(GetNameList, ContinueAfterARepeatedNameStartsAfterItsFirstPlace) {
  auto m = std::make_shared<model::Model>();
  m->name = "R";
  auto& ld = addDevice(*m, "LD");
  for (int n = 0; n < 2; ++n) {
    auto& ln = addNode(ld, "GGIO1");
    ln.objects.push_back(object("Ind", {leaf("stVal", FC::ST, Value::NewBool(false))}));
    ln.dataSets.push_back(model::DataSet{.name = "DS", .entries = {}});
  }
  Fixture f(m);
  const std::vector<std::string> vars = {"GGIO1", "GGIO1$ST", "GGIO1$ST$Ind", "GGIO1$ST$Ind$stVal"};
  std::vector<std::string> all = vars;
  all.insert(all.end(), vars.begin(), vars.end());
  EXPECT_EQ(page(f, 0, "LD").items, all);
  EXPECT_EQ(page(f, 0, "LD", "GGIO1$ST$Ind").items, std::vector<std::string>(all.begin() + 3, all.end()));
  EXPECT_EQ(page(f, 2, "LD").items, (std::vector<std::string>{"GGIO1$DS", "GGIO1$DS"}));
  EXPECT_EQ(page(f, 2, "LD", "GGIO1$DS").items, (std::vector<std::string>{"GGIO1$DS"}));
}

TEST(GetNameList, ExactPageOfAHundredHasNoMore) {
  auto m = names250();
  // 1 + 1 + 2 * 49 = 100 names.
  m->devices[0]->nodes[0]->objects.resize(49);
  Fixture f(m);
  auto p = page(f, 0, "LD");
  EXPECT_EQ(p.items.size(), 100u);
  EXPECT_FALSE(p.moreFollows);
}

TEST(GetNameList, ClassesAndScopes) {
  Fixture f;
  struct Case {
    std::string name;
    asn1::Element request;
    std::string want;
  };
  // Domains whatever the scope; datasets of a domain; an empty list otherwise.
  std::vector<Case> cases;
  cases.push_back({"domains, vmd scope", mms::Encode(mms::GetNameListRequest{9, "", std::nullopt}),
                   "A1 17 A0 12 1A 07 49 45 44 31 4C 44 30 1A 07 49 45 44 31 4C 44 31 81 01 00"});
  cases.push_back({"domains, domain scope", mms::Encode(mms::GetNameListRequest{9, "IED1LD0", std::nullopt}),
                   "A1 17 A0 12 1A 07 49 45 44 31 4C 44 30 1A 07 49 45 44 31 4C 44 31 81 01 00"});
  cases.push_back({"domains after the first", mms::Encode(mms::GetNameListRequest{9, "", "IED1LD0"}),
                   "A1 0E A0 09 1A 07 49 45 44 31 4C 44 31 81 01 00"});
  cases.push_back({"variables, vmd scope", mms::Encode(mms::GetNameListRequest{0, "", std::nullopt}), "A1 05 A0 00 81 01 00"});
  cases.push_back({"variables, unknown domain", mms::Encode(mms::GetNameListRequest{0, "Nope", std::nullopt}),
                   "A1 05 A0 00 81 01 00"});
  cases.push_back({"variable lists", mms::Encode(mms::GetNameListRequest{2, "IED1LD0", std::nullopt}),
                   "A1 1E A0 19 1A 0B 4C 4C 4E 30 24 45 76 65 6E 74 73 1A 0A 4C 4C 4E 30 24 45 6D 70 74 79 81 01 00"});
  cases.push_back({"variable lists, no datasets", mms::Encode(mms::GetNameListRequest{2, "IED1LD1", std::nullopt}),
                   "A1 05 A0 00 81 01 00"});
  cases.push_back({"variable lists, unknown domain", mms::Encode(mms::GetNameListRequest{2, "Nope", std::nullopt}),
                   "A1 05 A0 00 81 01 00"});
  cases.push_back({"journals", mms::Encode(mms::GetNameListRequest{8, "IED1LD0", std::nullopt}), "A1 05 A0 00 81 01 00"});
  for (const auto& c : cases) EXPECT_EQ(hexOr(f.Call(c.request)), c.want) << c.name;
}

TEST(GetNameList, MalformedRequestsFailWithTheDecoderError) {
  Fixture f;
  // No object class; an object class without the basic class; an empty
  // class number; a truncated continue-after.
  for (std::string_view hex : {"", "A1 02 80 00", "A0 00", "A0 02 80 00", "A0 03 80 01 00 82 05 41"}) {
    auto r = f.Call(kServiceGetNameList, FromHex(hex));
    EXPECT_FALSE(r) << hex;
  }
  // A scope other than domain-specific leaves the domain empty.
  EXPECT_EQ(f.CallHex(kServiceGetNameList, "A0 03 80 01 00 A1 02 82 00"), "A1 05 A0 00 81 01 00");
}

TEST(GetNameList, ByteExactAnswer) {
  Fixture f(ggioModel());
  // The last page after GGIO1$CF: two names, no more.
  EXPECT_EQ(hexOr(f.Call(mms::Encode(mms::GetNameListRequest{0, "LD", "GGIO1$CF"}))),
            "A1 2A A0 25 1A 0C 47 47 49 4F 31 24 43 46 24 4D 6F 64 1A 15 47 47 49 4F 31 24 43 46 24 4D 6F 64 24 63"
            " 74 6C 4D 6F 64 65 6C 81 01 00");
}

// ---------------------------------------------------------------------------
// Read

TEST(Read, OneVariableByteExact) {
  Fixture f;
  struct Case {
    std::string item;
    std::string want;
  };
  const std::vector<Case> cases = {
      // A boolean leaf.
      {"GGIO1$ST$Ind1$stVal", "A4 05 A1 03 83 01 FF"},
      // A leaf without a value reads as false.
      {"GGIO1$ST$NoVal$stVal", "A4 05 A1 03 83 01 00"},
      // A data object: its ST attributes in model order.
      {"GGIO1$ST$Ind1", "A4 16 A1 14 A2 12 83 01 FF 84 03 03 00 00 91 08 00 00 00 00 00 00 00 00"},
      // A structured attribute and its child.
      {"GGIO1$MX$AnIn1$mag", "A4 0B A1 09 A2 07 87 05 08 3F 00 00 00"},
      {"GGIO1$MX$AnIn1$mag$f", "A4 09 A1 07 87 05 08 3F 00 00 00"},
      // An FC group without any attribute of the FC: an empty structure.
      {"LLN0$MX", "A4 04 A1 02 A2 00"},
      // An array value.
      {"GGIO1$ST$Arr$vals", "A4 0D A1 0B A1 09 85 01 01 85 01 02 85 01 03"},
      // The FC text is read as ParseFC reads it (case ignored).
      {"GGIO1$st$Ind1$stVal", "A4 05 A1 03 83 01 FF"},
      // Failures: object-non-existent (10).
      {"GGIO1$MX$Ind1", "A4 05 A1 03 80 01 0A"},          // no MX attribute below Ind1
      {"GGIO1", "A4 05 A1 03 80 01 0A"},                  // a logical node alone
      {"GGIO1$XX$Ind1$stVal", "A4 05 A1 03 80 01 0A"},    // not an FC
      {"GGIO1$ST$Nope", "A4 05 A1 03 80 01 0A"},          // no such object
      {"GGIO1$ST$Ind1$nope", "A4 05 A1 03 80 01 0A"},     // no such attribute
      {"GGIO1$MX$Ind1$stVal", "A4 05 A1 03 80 01 0A"},    // attribute of another FC
      {"GGIO1$MX$AnIn1$mag$g", "A4 05 A1 03 80 01 0A"},   // no such child
      {"GGIO9$ST$Ind1$stVal", "A4 05 A1 03 80 01 0A"},    // no such node
      {"", "A4 05 A1 03 80 01 0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexOr(f.Read("IED1LD0", {c.item})), c.want) << c.item;
  EXPECT_EQ(hexOr(f.Read("Nope", {"GGIO1$ST$Ind1$stVal"})), "A4 05 A1 03 80 01 0A");
}

TEST(Read, StructuresOfFCGroupsAndSubObjects) {
  Fixture f;
  auto v = f.ReadValues("IED1LD0", {"GGIO1$MX", "GGIO1$MX$PhV", "GGIO1$MX$PhV$phsB$cVal$mag$f", "LLN0$ST"});
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].String(), "{{{0.5}, 0000000000000}, {{{{1}}}, {{{2}}}}}");
  EXPECT_EQ(v[1].String(), "{{{{1}}}, {{{2}}}}");
  EXPECT_EQ(v[2].String(), "2");
  EXPECT_EQ(v[3].String(), "{{1}, {0, 0}}");
}

TEST(Read, ResolveReadGivesTheSameDataAsTheEncodedRead) {
  // Reports will send resolveRead values; Read encodes from the model.
  auto m = testModel();
  const model::LogicalNode& ggio = *m->devices[0]->nodes[1];
  for (std::string item : {"GGIO1$ST", "GGIO1$MX", "GGIO1$CF", "GGIO1$ST$Ind1", "GGIO1$MX$PhV",
                           "GGIO1$ST$NoVal$stVal", "GGIO1$ST$Arr", "GGIO1$MX$AnIn1$mag"}) {
    auto v = resolveRead(ggio, item);
    ASSERT_TRUE(v) << item;
    auto t = resolveTarget(ggio, item);
    ASSERT_TRUE(t) << item;
    auto want = mms::DataElement(*v);
    ASSERT_TRUE(want);
    EXPECT_EQ(ToHex(bytesOf(targetElement(ggio, t))), ToHex(bytesOf(*want))) << item;
  }
  EXPECT_FALSE(resolveRead(ggio, "GGIO1$MX$Ind1"));
  EXPECT_FALSE(resolveRead(ggio, "GGIO1"));
}

TEST(Read, ManyVariablesEachGetTheirResult) {
  Fixture f;
  // Domain-specific, a vmd-specific name (no domain: 10), an aa-specific
  // name (no variable has one: 10), a variable specification that is not a name
  // (10), then a good one again.
  const std::string hex =
      "A1 5B A0 59"
      " 30 1E A0 1C A1 1A 1A 07 49 45 44 31 4C 44 30 1A 0F 47 47 49 4F 31 24 53 54 24 49 6E 64 31 24 71"  // GGIO1$ST$Ind1$q
      " 30 06 A0 04 80 02 58 58"                                                                        // vmd "XX"
      " 30 06 A0 04 82 02 58 58"                                                                        // aa-specific
      " 30 03 81 01 00"                                                                                 // address
      " 30 22 A0 20 A1 1E 1A 07 49 45 44 31 4C 44 30 1A 13 47 47 49 4F 31 24 53 54 24 49 6E 64 31 24 73 74 56 61 6C";
  EXPECT_EQ(f.CallHex(kServiceRead, hex),
            "A4 13 A1 11 84 03 03 00 00 80 01 0A 80 01 0A 80 01 0A 83 01 FF");
}

TEST(Read, SpecificationWithResultIsAccepted) {
  Fixture f;
  EXPECT_EQ(f.CallHex(kServiceRead,
                      "80 01 00 A1 26 A0 24 30 22 A0 20 A1 1E 1A 07 49 45 44 31 4C 44 30 1A 13 47 47 49 4F 31 24 53"
                      " 54 24 49 6E 64 31 24 73 74 56 61 6C"),
            "A4 05 A1 03 83 01 FF");
}

TEST(Read, ByVariableListName) {
  Fixture f;
  auto r = f.Call(mms::Encode(mms::ReadList("IED1LD0", "LLN0$Events")));
  ASSERT_TRUE(r) << r.error().Text();
  auto v = readValues(*r);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ((*v)[0].String(), "true");                      // GGIO1.Ind1.stVal [ST]
  EXPECT_EQ((*v)[1].String(), "{{0.5}, 0000000000000}");    // GGIO1.AnIn1 [MX], a data object
  EXPECT_EQ((*v)[2].AccessError(), DataAccessError::ObjectNonExistent);  // GGIO1.Nope.stVal
  // Missing datasets, nodes, devices and datasets without entries: no results.
  for (auto [domain, item] : std::vector<std::pair<std::string, std::string>>{
           {"IED1LD0", "LLN0$Nope"}, {"IED1LD0", "LLN0$Empty"}, {"IED1LD0", "GGIO9$Events"},
           {"Nope", "LLN0$Events"}, {"IED1LD0", "LLN0"}}) {
    EXPECT_EQ(hexOr(f.Call(mms::Encode(mms::ReadList(domain, item)))), "A4 02 A1 00") << domain << " " << item;
  }
}

TEST(Read, MalformedRequestsFail) {
  Fixture f;
  struct Case {
    std::string hex;
    std::string err;  // empty: any decoder error
  };
  const std::vector<Case> cases = {
      {"", ""},                                              // no access specification
      {"A1 00", "mms: unsupported variable access specification"},
      {"A1 02 82 00", "mms: unsupported variable access specification"},
      {"A1 04 A0 02 02 00", ""},                             // list element that is no SEQUENCE
      {"A1 04 A1 02 83 00", "mms: unexpected ObjectName tag [CONTEXT 3 primitive]"},  // list name of another form
      {"A1 04 A0 04 30 05", ""},                             // truncated
  };
  for (const auto& c : cases) {
    auto r = f.Call(kServiceRead, FromHex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().Text(), c.err) << c.hex;
    }
  }
}

// ---------------------------------------------------------------------------
// Write

TEST(Write, FailuresPerVariable) {
  Fixture f;
  struct Case {
    std::string domain, item;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"IED1LD0", "GGIO1$ST$Ind1", "A5 03 80 01 09"},            // a data object
      {"IED1LD0", "GGIO1$ST", "A5 03 80 01 09"},                 // fewer than four parts
      {"IED1LD0", "GGIO1$XX$Ind1$stVal", "A5 03 80 01 09"},      // not an FC
      {"IED1LD0", "GGIO1$MX$Ind1$stVal", "A5 03 80 01 09"},      // attribute of another FC
      {"IED1LD0", "GGIO1$ST$Ind1$stVal$x", "A5 03 80 01 09"},    // below a leaf
      {"IED1LD0", "GGIO9$ST$Ind1$stVal", "A5 03 80 01 0A"},      // no such node
      {"Nope", "GGIO1$ST$Ind1$stVal", "A5 03 80 01 0A"},         // no such domain
      // Found, through a sub-object and into a structure, but measured values
      // are not written.
      {"IED1LD0", "GGIO1$MX$AnIn1$mag", "A5 03 80 01 03"},
      {"IED1LD0", "GGIO1$MX$PhV$phsA$cVal$mag$f", "A5 03 80 01 03"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexOr(f.Write(c.domain, {c.item}, {Value::NewBool(false)})), c.want) << c.domain << " " << c.item;
  }
  EXPECT_EQ(f.Get("IED1LD0/GGIO1.Ind1.stVal", FC::ST), Value::NewBool(true));
  EXPECT_EQ(f.Get("IED1LD0/GGIO1.PhV.phsA.cVal.mag.f", FC::MX), Value::NewFloat32(1));
}

// The content of a Write request: the variables (encoded SEQUENCEs) and
// the data (encoded Data elements) as given.
std::vector<uint8_t> writeContent(const std::vector<std::vector<uint8_t>>& vars,
                                  const std::vector<std::vector<uint8_t>>& data) {
  asn1::Element lv = asn1::ConsEmpty(asn1::Tag::Context(0, true));
  for (const auto& v : vars) lv.Add(asn1::Verbatim(v));
  asn1::Element ld = asn1::ConsEmpty(asn1::Tag::Context(0, true));
  for (const auto& d : data) ld.Add(asn1::Verbatim(d));
  auto out = lv.Encode();
  auto tail = ld.Encode();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}
std::vector<uint8_t> var(std::string_view domain, std::string_view item) {
  return variableEntry(domain, item).Encode();
}
const std::vector<uint8_t> kU5 = FromHex("86 01 05");
const std::vector<uint8_t> kU7 = FromHex("86 01 07");
const std::vector<uint8_t> kTrue = FromHex("83 01 FF");

TEST(Write, ResultsFollowTheData) {
  Fixture f;
  auto db = var("IED1LD0", "GGIO1$CF$AnIn1$db");
  auto ind1 = var("IED1LD0", "GGIO1$ST$Ind1$stVal");
  // Three variables, two data: two results.
  EXPECT_EQ(hexOr(f.Call(kServiceWrite, writeContent({db, ind1, db}, {kU5, kTrue}))), "A5 05 81 00 80 01 03");
  EXPECT_EQ(f.Get("IED1LD0/GGIO1.AnIn1.db", FC::CF), Value::NewUint32(5));
  // Two variables, three data: the third datum has no variable (10).
  EXPECT_EQ(hexOr(f.Call(kServiceWrite, writeContent({db, db}, {kU7, kTrue, kTrue}))),
            "A5 08 81 00 80 01 07 80 01 0A");
  EXPECT_EQ(f.Get("IED1LD0/GGIO1.AnIn1.db", FC::CF), Value::NewUint32(7));
  // A variable with an aa-specific name (no variable has one), a
  // vmd-specific one and one that is not a name each answer 10; the others
  // are written.
  auto aa = FromHex("30 06 A0 04 82 02 58 58");
  auto vmd = FromHex("30 06 A0 04 80 02 58 58");
  auto address = FromHex("30 03 81 01 00");
  EXPECT_EQ(hexOr(f.Call(kServiceWrite, writeContent({aa, vmd, address, db}, {kU5, kU5, kU5, kU5}))),
            "A5 0B 80 01 0A 80 01 0A 80 01 0A 81 00");
  EXPECT_EQ(f.Get("IED1LD0/GGIO1.AnIn1.db", FC::CF), Value::NewUint32(5));
  // No data at all: an empty answer.
  EXPECT_EQ(hexOr(f.Call(kServiceWrite, writeContent({db}, {}))), "A5 00");
}

TEST(Write, MalformedRequests) {
  Fixture f;
  // No list of data; nothing; a variable list name instead of a list; an
  // element of the list that is not a SEQUENCE.
  for (std::string_view hex : {"A0 00", "", "A1 06 80 04 58 58 58 58 A0 03 83 01 00", "A0 02 02 00 A0 03 83 01 00"}) {
    EXPECT_FALSE(f.Call(kServiceWrite, FromHex(hex))) << hex;
  }
  // A malformed Data element ends the request with its error, and nothing
  // of the request is written.
  auto db = var("IED1LD0", "GGIO1$CF$AnIn1$db");
  auto r = f.Call(kServiceWrite, writeContent({db, db}, {kU7, FromHex("83 02")}));
  EXPECT_FALSE(r);
  EXPECT_EQ(f.Get("IED1LD0/GGIO1.AnIn1.db", FC::CF), Value::NewUint32(500));
}

TEST(Write, HookSeesTheAcceptedWriteAndMayRefuseIt) {
  Fixture f;
  std::vector<std::string> seen;
  f.srv->OnWrite([&](const model::DataAttribute& a, const Value& v) -> Status {
    seen.push_back(a.name + "=" + v.String());
    if (v == Value::NewUint32(11)) return Fail(Wrapf(mms::ToError(DataAccessError::ObjectValueInvalid), "app"));
    if (v == Value::NewUint32(3)) return Fail(Error("app: no"));
    return {};
  });
  EXPECT_EQ(hexOr(f.Write("IED1LD0", {"GGIO1$CF$AnIn1$db", "GGIO1$CF$AnIn1$db", "GGIO1$CF$AnIn1$db"},
                          {Value::NewUint32(1), Value::NewUint32(11), Value::NewUint32(3)})),
            "A5 08 81 00 80 01 0B 80 01 03");
  EXPECT_EQ(seen, (std::vector<std::string>{"db=1", "db=11", "db=3"}));
  EXPECT_EQ(f.Get("IED1LD0/GGIO1.AnIn1.db", FC::CF), Value::NewUint32(1));
  // Not called for writes that the server refuses itself: no attribute, a
  // status value, a value of another type.
  EXPECT_EQ(hexOr(f.Write("IED1LD0", {"GGIO1$ST$Ind1", "GGIO1$ST$Ind1$stVal", "GGIO1$CF$AnIn1$db"},
                          {Value::NewInt64(1), Value::NewBool(false), Value::NewInt64(1)})),
            "A5 09 80 01 09 80 01 03 80 01 07");
  EXPECT_EQ(seen.size(), 3u);
}

// ---------------------------------------------------------------------------
// GetVariableAccessAttributes

TEST(GetVariableAccessAttributes, LeafTypesByteExact) {
  Fixture f;
  struct Case {
    std::string item;
    std::string want;
  };
  const std::vector<Case> cases = {
      // A bit string of 13 bits: size -13.
      {"GGIO1$ST$Ind1$q", "A6 08 80 01 00 A2 03 84 01 F3"},
      {"GGIO1$ST$Ind1$stVal", "A6 07 80 01 00 A2 02 83 00"},
      {"GGIO1$ST$NoVal$stVal", "A6 07 80 01 00 A2 02 83 00"},  // no value: boolean
      {"GGIO1$ST$Ind1$t", "A6 07 80 01 00 A2 02 91 00"},
      {"LLN0$ST$Mod$stVal", "A6 08 80 01 00 A2 03 85 01 20"},     // integer 32
      {"GGIO1$CF$AnIn1$db", "A6 08 80 01 00 A2 03 86 01 20"},     // unsigned 32
      {"GGIO1$MX$AnIn1$mag$f", "A6 0D 80 01 00 A2 08 A7 06 02 01 20 02 01 08"},
      {"CTRL1$CO$SPCSO1$Oper$origin$orIdent", "A6 08 80 01 00 A2 03 89 01 40"},  // octet string 64
      {"CTRL1$CO$SPCSO2$SBO", "A6 09 80 01 00 A2 04 8A 02 00 81"},              // visible string 129
      // An array leaf: its length and the type of its first element.
      {"GGIO1$ST$Arr$vals", "A6 0F 80 01 00 A2 0A A1 08 81 01 03 A2 03 85 01 20"},
      // An empty array: of booleans.
      {"GGIO1$ST$EmptyArr$vals", "A6 0E 80 01 00 A2 09 A1 07 81 01 00 A2 02 83 00"},
      // A structured attribute.
      {"GGIO1$MX$AnIn1$mag",
       "A6 18 80 01 00 A2 13 A2 11 A1 0F 30 0D 80 01 66 A1 08 A7 06 02 01 20 02 01 08"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexOr(f.Call(mms::Encode(mms::GetVariableAccessAttributesRequest{{"IED1LD0", c.item}}))), c.want) << c.item;
  }
}

std::vector<std::string> componentNames(const mms::TypeSpec& t) {
  std::vector<std::string> out;
  for (const auto& c : t.components) out.push_back(c.name);
  return out;
}

mms::TypeSpec typeOf(Fixture& f, std::string_view domain, std::string_view item) {
  auto r = f.Call(mms::Encode(mms::GetVariableAccessAttributesRequest{{domain, item}}));
  EXPECT_TRUE(r) << item << ": " << r.error().Text();
  if (!r) return {};
  auto t = typeSpecOf(*r);
  EXPECT_TRUE(t) << t.error().Text();
  return t ? *t : mms::TypeSpec{};
}

TEST(GetVariableAccessAttributes, StructuresOfNodesGroupsAndObjects) {
  Fixture f;
  // A logical node alone: one component per FC, in FC order.
  auto ln = typeOf(f, "IED1LD0", "GGIO1");
  EXPECT_EQ(ln.kind, Type::Structure);
  EXPECT_EQ(componentNames(ln), (std::vector<std::string>{"ST", "MX", "CF"}));
  EXPECT_EQ(componentNames(*ln.components[1].type), (std::vector<std::string>{"AnIn1", "PhV"}));
  auto ctrl = typeOf(f, "IED1LD0", "CTRL1");
  EXPECT_EQ(componentNames(ctrl), (std::vector<std::string>{"ST", "CO", "CF"}));

  auto st = typeOf(f, "IED1LD0", "GGIO1$ST");
  EXPECT_EQ(componentNames(st), (std::vector<std::string>{"Mod", "Ind1", "NoVal", "Arr", "EmptyArr"}));
  auto ind1 = typeOf(f, "IED1LD0", "GGIO1$ST$Ind1");
  EXPECT_EQ(componentNames(ind1), (std::vector<std::string>{"stVal", "q", "t"}));
  EXPECT_EQ(ind1.components[1].type->kind, Type::BitString);
  EXPECT_EQ(ind1.components[1].type->size, -13);
  auto phv = typeOf(f, "IED1LD0", "GGIO1$MX$PhV");
  EXPECT_EQ(componentNames(phv), (std::vector<std::string>{"phsA", "phsB"}));
  EXPECT_EQ(componentNames(*phv.components[0].type), (std::vector<std::string>{"cVal"}));
  // An FC group without objects: a structure without components.
  EXPECT_EQ(hexOr(f.Call(mms::Encode(mms::GetVariableAccessAttributesRequest{{"IED1LD0", "LLN0$MX"}}))),
            "A6 09 80 01 00 A2 04 A2 02 A1 00");
  // The type describes what Read answers.
  auto v = f.ReadValues("IED1LD0", {"GGIO1$MX"});
  auto mx = typeOf(f, "IED1LD0", "GGIO1$MX");
  EXPECT_EQ(mx.DefaultValue().Len(), v[0].Len());
}

TEST(GetVariableAccessAttributes, UnresolvableNamesFailWithObjectNonExistent) {
  Fixture f;
  for (auto [domain, item] : std::vector<std::pair<std::string, std::string>>{{"Nope", "GGIO1"},
                                                                              {"IED1LD0", "GGIO9"},
                                                                              {"IED1LD0", "GGIO1$XX"},
                                                                              {"IED1LD0", "GGIO1$MX$Ind1"},
                                                                              {"IED1LD0", "GGIO1$ST$Ind1$x"},
                                                                              {"", "GGIO1"}}) {
    auto r = f.Call(mms::Encode(mms::GetVariableAccessAttributesRequest{{domain, item}}));
    ASSERT_FALSE(r) << item;
    const auto* code = As<DataAccessError>(r.error());
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(*code, DataAccessError::ObjectNonExistent);
  }
  // Malformed requests fail with the decoder's (or the name's) error.
  EXPECT_FALSE(f.Call(kServiceGetVariableAccessAttributes, FromHex("")));
  EXPECT_FALSE(f.Call(kServiceGetVariableAccessAttributes, FromHex("A1 00")));
  auto r = f.Call(kServiceGetVariableAccessAttributes, FromHex("A0 04 83 02 58 58"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mms: unexpected ObjectName tag [CONTEXT 3 primitive]");
}

}  // namespace
}  // namespace ostrel::server
