// Datasets as named variable lists: DefineNamedVariableList,
// GetNamedVariableListAttributes and DeleteNamedVariableList at handler
// level (byte-exact answers, refusals, malformed requests) and over real
// associations of the MMS client connection, with reads by list name and
// GetNameList class 2 seeing the changes.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "asn1/primitives.hpp"
#include "base/text.hpp"
#include "fixture.hpp"
#include "mms/services.hpp"
#include "scl/model.hpp"

namespace ostrel::server {
namespace {

using namespace testing;
using asn1::Tag;

using Members = std::vector<std::pair<std::string_view, std::string_view>>;

// defineNamedVariableList [11] { ObjectName, listOfVariable [0] { SEQUENCE
// { [0] { ObjectName } }... } }. The texts are referenced.
asn1::Element defineRequest(mms::ObjectName name, const Members& members) {
  // The list element is created before any member is known, so a dataset without members is sent
  // as an empty [0] rather than with the list left out. Because the texts are referenced, the
  // strings behind name and members have to outlive the encoding of the returned element.
  asn1::Element list = asn1::ConsEmpty(Tag::Context(0, true));
  for (const auto& [d, i] : members) list.Add(variableEntry(d, i));
  return asn1::Cons(Tag::Context(11, true), mms::ObjectNameElement(name), std::move(list));
}
// Shorthand for a domain-specific list name. Tests that need another form, such as an aa-specific
// name, build the ObjectName themselves and call the overload above.
asn1::Element defineRequest(std::string_view domain, std::string_view item, const Members& members) {
  return defineRequest(mms::ObjectName{domain, item}, members);
}

// deleteNamedVariableList [13] { scopeOfDelete [0] specific (0),
// listOfVariableListName [1] { ObjectName... } }.
asn1::Element deleteRequest(const Members& names) {
  // One request can name several lists, which lets a test mix names that exist, names that don't
  // and names that may not be deleted.
  asn1::Element list = asn1::ConsEmpty(Tag::Context(1, true));
  for (const auto& [d, i] : names) list.Add(mms::ObjectNameElement({d, i}));
  return asn1::Cons(Tag::Context(13, true), asn1::IntElem(Tag::Context(0), 0), std::move(list));
}

// Gives text in the spaced hex form of the expected answers: "IED1LD0" becomes 49 45 44 31 4C 44
// 30.
std::string textHex(std::string_view s) { return ToHex(AsBytes(s)); }

// The DataAccessError an operation failed with, or a description of what
// happened instead.
std::string failure(const Result<std::vector<uint8_t>>& r) {
  // A success is turned into text that no expected refusal equals, so comparing against this
  // string fails with the answer bytes in the message instead of dereferencing an error that isn't
  // there.
  if (r) return "success: " + ToHex(*r);
  // Service errors come out as class and code, for example "definition(5)"; data access errors
  // below come out by name alone, for example "object-non-existent". The expected strings in the
  // tests use both forms, so they also pin which kind of error the handler chose.
  if (const auto* se = As<mms::ServiceError>(r.error())) {
    return fmt::format("{}({})", mms::ErrorClassName(se->cls), se->code);
  }
  const auto* e = As<mms::DataAccessError>(r.error());
  return e ? mms::String(*e) : "other error: " + r.error().Text();
}

// Sends a single request and returns the items of the page it answers with. The helpers here use
// EXPECT and then return an empty result, because ASSERT can't be used in a function that returns
// a value; a failed call therefore marks the test as failed and lets it run on.
std::vector<std::string> nameList2(Fixture& f, std::string_view domain) {
  auto r = f.Call(mms::Encode(mms::GetNameListRequest{mms::kObjectClassNamedVariableList, domain, std::nullopt}));
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return {};
  auto page = namePage(*r);
  EXPECT_TRUE(page) << page.error().Text();
  return page ? page->items : std::vector<std::string>{};
}

// Yields the members alone; a test that needs the deletable flag decodes the whole response
// instead.
std::vector<mms::VarRef> attributes(Fixture& f, std::string_view domain, std::string_view item) {
  auto r = f.Call(mms::Encode(mms::GetNamedVariableListAttributesRequest{{domain, item}}));
  EXPECT_TRUE(r) << failure(r);
  if (!r) return {};
  auto m = listMembers(*r);
  EXPECT_TRUE(m) << m.error().Text();
  return m ? *m : std::vector<mms::VarRef>{};
}

// An empty result is ambiguous on its own: it comes from a list without values as well as from a
// failed call, but the latter has already recorded a test failure.
std::vector<Value> readList(Fixture& f, std::string_view domain, std::string_view item) {
  auto r = f.Call(mms::Encode(mms::ReadList(domain, item)));
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return {};
  auto v = readValues(*r);
  EXPECT_TRUE(v) << v.error().Text();
  return v ? *v : std::vector<Value>{};
}

// One member is a single attribute and the other a whole data object, so a read has to produce one
// plain value and one structure. The views point to string literals and stay valid for the whole
// run.
const Members kTwo = {{"IED1LD0", "GGIO1$ST$Ind1$stVal"}, {"IED1LD0", "GGIO1$MX$AnIn1"}};

TEST(DefineNamedVariableList, DefinedDatasetIsListedDescribedAndRead) {
  Fixture f;
  // 8B 00 is context tag 11, primitive, with length zero: the positive answer carries no data.
  EXPECT_EQ(hexOr(f.Call(defineRequest("IED1LD0", "LLN0$DynDS", kTwo))), "8B 00");

  // Listed after the node's configured datasets.
  EXPECT_EQ(nameList2(f, "IED1LD0"), (std::vector<std::string>{"LLN0$Events", "LLN0$Empty", "LLN0$DynDS"}));
  // The members have to come back under the same domain and item texts, in the order in which they
  // were defined.
  EXPECT_EQ(attributes(f, "IED1LD0", "LLN0$DynDS"),
            (std::vector<mms::VarRef>{{"IED1LD0", "GGIO1$ST$Ind1$stVal"}, {"IED1LD0", "GGIO1$MX$AnIn1"}}));
  auto values = readList(f, "IED1LD0", "LLN0$DynDS");
  // ASSERT rather than EXPECT, since the lines below index into the vector.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], Value::NewBool(true));
  EXPECT_EQ(values[1].Type(), Type::Structure);  // AnIn1 in MX: mag, q
  EXPECT_EQ(values[1].Len(), 2u);
}

TEST(DefineNamedVariableList, MembersBecomeReferencesWithTheirFC) {
  Fixture f;
  // The dataset is placed in IED1LD1 while both members live in IED1LD0.
  ASSERT_TRUE(f.Call(defineRequest("IED1LD1", "LLN0$Mine", {{"IED1LD0", "LLN0$ST$Mod$stVal"}, {"IED1LD0", "GGIO1$MX"}})));
  // Holding the shared pointer keeps the model, and with it the dataset that ds points to, alive
  // through the checks.
  std::shared_ptr<model::Model> m = f.model;
  const model::DataSet* ds = m->Device("IED1LD1")->Node("LLN0")->DataSet("Mine");
  ASSERT_NE(ds, nullptr);
  ASSERT_EQ(ds->entries.size(), 2u);
  // Members may name another logical device, and a whole FC of a node.
  EXPECT_EQ(ds->entries[0].ref.String(), "IED1LD0/LLN0.Mod.stVal");
  EXPECT_EQ(ds->entries[0].fc, FC::ST);
  EXPECT_EQ(ds->entries[1].ref.String(), "IED1LD0/GGIO1");
  EXPECT_EQ(ds->entries[1].fc, FC::MX);
}

TEST(DefineNamedVariableList, Refusals) {
  struct Case {
    std::string_view name, domain, item, want;
  };
  // Each case is sent with kTwo, whose members are accepted elsewhere, so the refusal has to come
  // from the list name.
  const std::vector<Case> cases = {
      {"second definition of a name", "IED1LD0", "LLN0$Events", "definition(5)"},
      {"list item without $", "IED1LD0", "DynDS", "object-value-invalid"},
      {"no such device", "IED9", "LLN0$DynDS", "object-non-existent"},
      {"no such node", "IED1LD0", "XCBR9$DynDS", "object-non-existent"},
      {"vmd-specific list name", "", "LLN0$DynDS", "object-non-existent"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps one case from influencing the next.
    Fixture f;
    EXPECT_EQ(failure(f.Call(defineRequest(c.domain, c.item, kTwo))), c.want) << c.name;
    // Nothing changed: the configured datasets are as before.
    EXPECT_EQ(nameList2(f, "IED1LD0"), (std::vector<std::string>{"LLN0$Events", "LLN0$Empty"})) << c.name;
    EXPECT_EQ(attributes(f, "IED1LD0", "LLN0$Events").size(), 3u) << c.name;
  }
}

TEST(DefineNamedVariableList, SecondDefinitionLeavesTheFirstUnchanged) {
  Fixture f;
  ASSERT_TRUE(f.Call(defineRequest("IED1LD0", "LLN0$DynDS", kTwo)));
  // The second definition has one member and the first has two, so the count of two below tells an
  // untouched dataset from a replaced one.
  EXPECT_EQ(failure(f.Call(defineRequest("IED1LD0", "LLN0$DynDS", {{"IED1LD0", "GGIO1$ST$Mod$stVal"}}))),
            "definition(5)");
  EXPECT_EQ(attributes(f, "IED1LD0", "LLN0$DynDS").size(), 2u);
  EXPECT_EQ(nameList2(f, "IED1LD0").size(), 3u);
}

TEST(DefineNamedVariableList, MembersThatNameNoDataAreRefused) {
  // The cases are a bad member first, a bad member last, a node without a functional constraint,
  // and a constraint XX that doesn't exist. The first two show that one bad member refuses the
  // whole dataset wherever it stands in the list.
  for (const Members& members : {Members{{"IED1LD0", "GGIO1$ST$Nope$stVal"}, {"IED1LD0", "GGIO1$ST$Ind1$stVal"}},
                                 Members{{"IED1LD0", "GGIO1$ST$Ind1$stVal"}, {"IED9", "GGIO1$ST$Ind1$stVal"}},
                                 Members{{"IED1LD0", "GGIO1"}},
                                 Members{{"IED1LD0", "GGIO1$XX$Ind1"}}}) {
    Fixture f;
    // Code 1 of the definition class is object-undefined, as opposed to code 5, object-exists, for
    // a name already taken. The message shows the last member of the case as its label.
    EXPECT_EQ(failure(f.Call(defineRequest("IED1LD0", "LLN0$Odd", members))), "definition(1)")
        << members.back().first << "/" << members.back().second;
    // Two is the number of configured datasets, so nothing was added, not even with the valid
    // members.
    EXPECT_EQ(nameList2(f, "IED1LD0").size(), 2u);
  }
}

TEST(DefineNamedVariableList, LimitsPerDatasetPerAssociationAndPerServer) {
  // The bounds differ so that each refusal has one cause: three members exceed the member bound,
  // and the third dataset exceeds the association's bound of two while the server's bound of three
  // is not yet reached.
  Fixture f(testModel(), {.datasets = {.members = 2, .perAssociation = 2, .perServer = 3}});
  const Members three = {kTwo[0], kTwo[1], {"IED1LD0", "GGIO1$ST$Ind1$q"}};
  EXPECT_EQ(failure(f.Call(defineRequest("IED1LD0", "LLN0$Big", three))), "resource(4)");
  // kTwo has exactly two members, so the bound itself is still allowed. The refused LLN0$Big must
  // not have used up a place, or LLN0$B would fail.
  ASSERT_TRUE(f.Call(defineRequest("IED1LD0", "LLN0$A", kTwo)));
  ASSERT_TRUE(f.Call(defineRequest("IED1LD0", "LLN0$B", kTwo)));
  // The model's two configured datasets don't count towards the bounds: with LLN0$A and LLN0$B
  // there are already four lists, more than the server's bound of three.
  EXPECT_EQ(failure(f.Call(defineRequest("IED1LD0", "LLN0$C", kTwo))), "resource(4)");
  // Deleting one makes room again.
  ASSERT_TRUE(f.Call(deleteRequest({{"IED1LD0", "LLN0$A"}})));
  EXPECT_TRUE(f.Call(defineRequest("IED1LD0", "LLN0$C", kTwo)));
  // Removing LLN0$A leaves the others in order, and the new list goes to the end instead of into
  // the gap.
  EXPECT_EQ(nameList2(f, "IED1LD0"), (std::vector<std::string>{"LLN0$Events", "LLN0$Empty", "LLN0$B", "LLN0$C"}));
}

TEST(DefineNamedVariableList, EmptyDatasetExistsButHasNoAttributesAndReadsNothing) {
  Fixture f;
  ASSERT_TRUE(f.Call(defineRequest("IED1LD0", "LLN0$Nothing", {})));
  EXPECT_EQ(nameList2(f, "IED1LD0").back(), "LLN0$Nothing");
  // The name is taken even though the list has no members.
  EXPECT_EQ(failure(f.Call(defineRequest("IED1LD0", "LLN0$Nothing", {}))), "definition(5)");
  // Asking for the attributes gives the same answer as for a list that doesn't exist, so a client
  // can tell the two apart through the name list or a new definition, not through this service.
  EXPECT_EQ(failure(f.Call(mms::Encode(mms::GetNamedVariableListAttributesRequest{{"IED1LD0", "LLN0$Nothing"}}))),
            "object-non-existent");
  // A4 is the read response and A1 00 its list of access results, here with no entries: the read
  // succeeds.
  EXPECT_EQ(hexOr(f.Call(mms::Encode(mms::ReadList("IED1LD0", "LLN0$Nothing")))), "A4 02 A1 00");
}

TEST(DefineNamedVariableList, MalformedRequestsFailWithTheDecoderErrorAndChangeNothing) {
  struct Case {
    std::string_view name, content;
  };
  // The contents are the request body without its outer tag. In the full names, A1 0E holds 14
  // bytes: 1A 07 with IED1LD0 takes nine and 1A 03 with L$X takes five.
  const std::vector<Case> cases = {
      // list name only
      {"no list of variables", "A1 0E 1A 07 49 45 44 31 4C 44 30 1A 03 4C 24 58"},
      // [1] instead of [0] around the list
      {"mistagged list", "A1 0E 1A 07 49 45 44 31 4C 44 30 1A 03 4C 24 58 A1 00"},
      // an element of the list that is not a SEQUENCE
      {"list element not a SEQUENCE", "A1 0E 1A 07 49 45 44 31 4C 44 30 1A 03 4C 24 58 A0 02 04 00"},
      // a variable specified by address [1] instead of by name [0]
      {"variable by address", "A1 0E 1A 07 49 45 44 31 4C 44 30 1A 03 4C 24 58 A0 04 30 02 81 00"},
      // a member name of no ObjectName form ([3])
      {"member name of another form", "A1 0E 1A 07 49 45 44 31 4C 44 30 1A 03 4C 24 58 A0 06 30 04 A0 02 83 00"},
      // a list name cut short
      {"truncated list name", "A1 0E 1A 07 49 45"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The list name is IED1LD0 / L$X: its node L does not exist, so only a
    // decoding failure can come before the lookup.
    auto r = f.Call(kServiceDefineNamedVariableList, FromHex(c.content));
    ASSERT_FALSE(r) << c.name;
    // A data access error here would mean that the handler got as far as looking up the node, that
    // is, that the malformed part was accepted.
    EXPECT_EQ(As<mms::DataAccessError>(r.error()), nullptr) << c.name << ": " << r.error().Text();
    // Two kinds of text are accepted because an ObjectName of an unknown form is reported by the
    // name decoder with its own message; 83 in the content is context tag 3, primitive.
    EXPECT_TRUE(isDecoderError(r.error()) || r.error().Text() == "mms: unexpected ObjectName tag [CONTEXT 3 primitive]")
        << c.name << ": " << r.error().Text();
    EXPECT_EQ(nameList2(f, "IED1LD0").size(), 2u) << c.name;
  }
}

TEST(GetNamedVariableListAttributes, ByteExactAnswer) {
  Fixture f;
  ASSERT_TRUE(f.Call(defineRequest("IED1LD0", "LLN0$One", {{"IED1LD0", "GGIO1$ST$Ind1$stVal"}})));
  // The lengths add up from the inside: the names take 9 and 21 bytes, together 30 (1E); each
  // wrapper adds two, giving 32 (20), 34 (22) and 36 (24); with its header the list is 38, and the
  // three bytes of 80 01 FF make 41 (29). FF is the deletable flag, set because a client defined
  // the list.
  EXPECT_EQ(hexOr(f.Call(mms::Encode(mms::GetNamedVariableListAttributesRequest{{"IED1LD0", "LLN0$One"}}))),
            "AC 29 80 01 FF A1 24 30 22 A0 20 A1 1E 1A 07 " + textHex("IED1LD0") + " 1A 13 " +
                textHex("GGIO1$ST$Ind1$stVal"));
}

TEST(GetNamedVariableListAttributes, ConfiguredDatasetMembersInOrder) {
  Fixture f;
  // The last member names data that a client's definition would be refused for, as the tests above
  // show, yet a configured dataset keeps it and lists it in its place.
  EXPECT_EQ(attributes(f, "IED1LD0", "LLN0$Events"),
            (std::vector<mms::VarRef>{{"IED1LD0", "GGIO1$ST$Ind1$stVal"},
                                      {"IED1LD0", "GGIO1$MX$AnIn1"},
                                      {"IED1LD0", "GGIO1$ST$Nope$stVal"}}));
}

TEST(GetNamedVariableListAttributes, MissingDatasetsAndBadNames) {
  Fixture f;
  // The names cover a missing list, device and node, an item without $, an existing list without
  // members, and a name without a domain. An item without $ is plainly non-existent here, while a
  // definition under such a name fails with object-value-invalid.
  for (auto [domain, item] : Members{{"IED1LD0", "LLN0$Nope"},
                                     {"IED9", "LLN0$Events"},
                                     {"IED1LD0", "GGIO9$Events"},
                                     {"IED1LD0", "LLN0"},
                                     {"IED1LD0", "LLN0$Empty"},
                                     {"", "LLN0$Events"}}) {
    EXPECT_EQ(failure(f.Call(mms::Encode(mms::GetNamedVariableListAttributesRequest{{domain, item}}))), "object-non-existent")
        << domain << " " << item;
  }
  // An ObjectName of another form is not decoded.
  auto r = f.CallHex(kServiceGetNamedVariableListAttributes, "83 01 41");
  // Unlike the names above, which decode and then find nothing, this one fails before any lookup,
  // so the error is the decoder's text.
  EXPECT_EQ(r, "error: mms: unexpected ObjectName tag [CONTEXT 3 primitive]");
}

TEST(DeleteNamedVariableList, CountsMatchedAndDeleted) {
  Fixture f;
  ASSERT_TRUE(f.Call(defineRequest("IED1LD0", "LLN0$DynDS", kTwo)));
  // A name of no list is not matched.
  EXPECT_EQ(hexOr(f.Call(deleteRequest({{"IED1LD0", "LLN0$DynDS"}, {"IED1LD0", "LLN0$Nope"}}))),
            "AD 06 80 01 01 81 01 01");
  EXPECT_EQ(nameList2(f, "IED1LD0"), (std::vector<std::string>{"LLN0$Events", "LLN0$Empty"}));
  // Deleting a list that has already gone is a success with both counts at zero, not an error.
  EXPECT_EQ(hexOr(f.Call(deleteRequest({{"IED1LD0", "LLN0$DynDS"}}))), "AD 06 80 01 00 81 01 00");
}

TEST(DeleteNamedVariableList, ConfiguredDatasetsAreRefusedAndNothingNamedWithThemGoes) {
  Fixture f;
  ASSERT_TRUE(f.Call(defineRequest("IED1LD0", "LLN0$DynDS", kTwo)));
  // The deletable list is named first and must still survive. A handler that deleted name by name
  // and stopped at the configured one would already have removed LLN0$DynDS.
  EXPECT_EQ(failure(f.Call(deleteRequest({{"IED1LD0", "LLN0$DynDS"}, {"IED1LD0", "LLN0$Events"}}))),
            "object-access-denied");
  EXPECT_EQ(nameList2(f, "IED1LD0"), (std::vector<std::string>{"LLN0$Events", "LLN0$Empty", "LLN0$DynDS"}));
  EXPECT_EQ(attributes(f, "IED1LD0", "LLN0$Events").size(), 3u);
}

TEST(GetNamedVariableListAttributes, OnlyClientDatasetsAreDeletable) {
  Fixture f;
  ASSERT_TRUE(f.Call(defineRequest("IED1LD0", "LLN0$DynDS", kTwo)));
  // One configured and one client-defined list of the same node, so the flag can't follow from the
  // node or the domain.
  for (auto [item, deletable] : {std::pair{"LLN0$Events", false}, std::pair{"LLN0$DynDS", true}}) {
    auto r = f.Call(mms::Encode(mms::GetNamedVariableListAttributesRequest{{"IED1LD0", item}}));
    ASSERT_TRUE(r) << failure(r);
    // The full response is decoded because the attributes helper drops the deletable flag.
    auto resp = decoded<mms::GetNamedVariableListAttributesResponse>(*r);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->mmsDeletable, deletable) << item;
  }
}

TEST(DeleteNamedVariableList, WithoutAListNothingIsMatched) {
  Fixture f;
  // An empty body is accepted: neither the scope nor the list has to be present. The next request
  // gives the scope alone and gets the same zero counts.
  EXPECT_EQ(f.CallHex(kServiceDeleteNamedVariableList, ""), "AD 06 80 01 00 81 01 00");
  EXPECT_EQ(f.CallHex(kServiceDeleteNamedVariableList, "80 01 00"), "AD 06 80 01 00 81 01 00");
  EXPECT_EQ(nameList2(f, "IED1LD0").size(), 2u);
}

TEST(DeleteNamedVariableList, UndecodableNameEndsTheListQuietly) {
  Fixture f;
  ASSERT_TRUE(f.Call(defineRequest("IED1LD0", "LLN0$First1", kTwo)));
  ASSERT_TRUE(f.Call(defineRequest("IED1LD0", "LLN0$Last1", kTwo)));
  // [1] { IED1LD0/LLN0$First1, [3] (not an ObjectName form), IED1LD0/LLN0$Last1 }
  std::string first = "A1 16 1A 07 " + textHex("IED1LD0") + " 1A 0B " + textHex("LLN0$First1");
  std::string last = "A1 15 1A 07 " + textHex("IED1LD0") + " 1A 0A " + textHex("LLN0$Last1");
  // The outer length 31 is 49 bytes: 24 for the first name with its header, 2 for 83 00 and 23 for
  // the last. The names before the undecodable one are still processed, and those after it aren't
  // even counted as matched.
  EXPECT_EQ(f.CallHex(kServiceDeleteNamedVariableList, "80 01 00 A1 31 " + first + " 83 00 " + last),
            "AD 06 80 01 01 81 01 01");
  // First1 went, Last1 stayed.
  EXPECT_EQ(nameList2(f, "IED1LD0"), (std::vector<std::string>{"LLN0$Events", "LLN0$Empty", "LLN0$Last1"}));
}

TEST(DeleteNamedVariableList, CountsAboveAHundredTwentySevenTakeALeadingZero) {
  // Both bounds are raised to 200, since a single association defines all the datasets and the
  // server holds them all at once.
  Fixture f(testModel(), {.datasets = {.perAssociation = 200, .perServer = 200}});
  // This vector owns the texts that names refers to by view, so it is filled completely before the
  // first view is taken. Filling both in one loop would let a reallocation move the short strings
  // and leave earlier views dangling.
  std::vector<std::string> items;
  for (int i = 0; i < 200; ++i) items.push_back(fmt::format("LLN0$N{}", i));
  Members names;
  for (const auto& i : items) {
    ASSERT_TRUE(f.Call(defineRequest("IED1LD0", i, kTwo)));
    names.emplace_back("IED1LD0", i);
  }
  // 200 is C8, whose top bit is set; as a one-byte signed integer it would read as -56. A leading
  // 00 makes each count two bytes long, and the answer grows from 6 to 8 bytes.
  EXPECT_EQ(hexOr(f.Call(deleteRequest(names))), "AD 08 80 02 00 C8 81 02 00 C8");
}

TEST(DeleteNamedVariableList, DatasetOfAReportControlBlockIsRefused) {
  auto m = scl::LoadModel(std::string(OSTREL_SOURCE_DIR) + "/testdata/simpleIO_direct_control.cid");
  ASSERT_TRUE(m) << m.error().Text();
  // The fixture serves the loaded model in place of the usual test model, so the names below come
  // from that configuration.
  Fixture f(std::shared_ptr<model::Model>(std::move(*m)));
  // urcbTrips of IED1PROT/LLN0 reports LLN0$Trips.
  EXPECT_EQ(attributes(f, "IED1PROT", "LLN0$Trips").size(), 2u);
  EXPECT_EQ(failure(f.Call(deleteRequest({{"IED1PROT", "LLN0$Trips"}}))), "object-access-denied");
  EXPECT_EQ(attributes(f, "IED1PROT", "LLN0$Trips").size(), 2u);
  // A client's dataset that a block came to report is refused too, and
  // deletable again once the block reports another one.
  ASSERT_TRUE(f.Call(defineRequest("IED1PROT", "LLN0$Mine", {{"IED1PROT", "LLN0$ST$Mod$stVal"}})));
  // Writes the block's DatSet; true when the block reads it back.
  auto setDatSet = [&](const std::string& ds) {
    const std::string item = "LLN0$RP$urcbTrips01$DatSet";
    EXPECT_TRUE(f.Write("IED1PROT", {item}, {Value::NewVisibleString(ds)}));
    return f.ReadValues("IED1PROT", {item}) == std::vector<Value>{Value::NewVisibleString(ds)};
  };
  ASSERT_TRUE(setDatSet("IED1PROT/LLN0$Mine"));
  // The list was defined by a client and would otherwise be deletable; what refuses it now is the
  // block's reference alone.
  EXPECT_EQ(failure(f.Call(deleteRequest({{"IED1PROT", "LLN0$Mine"}}))), "object-access-denied");
  ASSERT_TRUE(setDatSet("IED1PROT/LLN0$Trips"));
  // Pointing the block back at LLN0$Trips is enough to release LLN0$Mine, so the refusal follows
  // the block's present DatSet and not a mark left on the dataset.
  EXPECT_EQ(hexOr(f.Call(deleteRequest({{"IED1PROT", "LLN0$Mine"}}))), "AD 06 80 01 01 81 01 01");
}

// ---- over real associations ----

TEST(DatasetsOverLoopback, DefinedByOneAssociationSeenByAnotherThenDeleted) {
  // One server with two associations: what a changes has to be visible to b, which shows that
  // domain-specific datasets are kept in the server and not per association.
  Served s;
  auto a = dial(s);
  auto b = dial(s);
  ASSERT_TRUE(a && b);

  auto def = a->Call(testCtx(), defineRequest("IED1LD0", "LLN0$DynDS", kTwo));
  ASSERT_TRUE(def) << def.error().Text();
  EXPECT_EQ(ToHex(def->Bytes()), "8B 00");

  auto names = b->GetNameList(testCtx(), mms::kObjectClassNamedVariableList, "IED1LD0");
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"LLN0$Events", "LLN0$Empty", "LLN0$DynDS"}));
  auto members = b->GetNamedVariableListAttributes(testCtx(), "IED1LD0", "LLN0$DynDS");
  ASSERT_TRUE(members) << members.error().Text();
  EXPECT_EQ(members->size(), 2u);
  auto values = b->ReadNamedVariableList(testCtx(), "IED1LD0", "LLN0$DynDS");
  ASSERT_TRUE(values) << values.error().Text();
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0], Value::NewBool(true));

  // A second definition is refused: the object exists.
  auto again = a->Call(testCtx(), defineRequest("IED1LD0", "LLN0$DynDS", kTwo));
  ASSERT_FALSE(again);
  // The error has crossed the wire here, so the client sees class and code, matching the
  // definition(5) of the handler-level tests.
  const auto* se = As<mms::ServiceError>(again.error());
  ASSERT_NE(se, nullptr) << again.error().Text();
  EXPECT_EQ(se->cls, mms::ErrorClassDefinition);
  EXPECT_EQ(se->code, 5);
  EXPECT_FALSE(se->rejected);

  // The list is deleted by b although a defined it: a domain-specific dataset isn't reserved for
  // its creator.
  auto del = b->Call(testCtx(), deleteRequest({{"IED1LD0", "LLN0$DynDS"}, {"IED1LD0", "LLN0$Nope"}}));
  ASSERT_TRUE(del) << del.error().Text();
  EXPECT_EQ(ToHex(del->Bytes()), "AD 06 80 01 01 81 01 01");

  auto gone = a->GetNamedVariableListAttributes(testCtx(), "IED1LD0", "LLN0$DynDS");
  ASSERT_FALSE(gone);
  se = As<mms::ServiceError>(gone.error());
  ASSERT_NE(se, nullptr) << gone.error().Text();
  // At handler level the same refusal is a data access error by name; the client receives it as a
  // service error of class access.
  EXPECT_EQ(se->cls, mms::ErrorClassAccess);
  EXPECT_EQ(se->code, 2);  // object-non-existent
  auto empty = a->ReadNamedVariableList(testCtx(), "IED1LD0", "LLN0$DynDS");
  // Reading a list that has gone isn't an error, unlike asking for its attributes: the call
  // succeeds with no values.
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
}

// A dataset with an aa-specific name belongs to the association that
// defined it: only that one lists, reads, describes and deletes it (another
// may define the same name for itself), and it is gone when the
// association ends.
TEST(DatasetsOverLoopback, AASpecificDatasetsBelongToTheirAssociation) {
  Served s(testModel(), {.datasets = {.perServer = 2}});
  auto a = dial(s);
  auto b = dial(s);
  ASSERT_TRUE(a && b);
  // The last field marks the name as aa-specific; there is no domain to go with it.
  const mms::ObjectName mine{{}, "@Mine", true};
  const Members kOne = {{"IED1LD0", "GGIO1$ST$Ind1$stVal"}};
  // Asks for the lists in the scope of the association itself, which nameList2 and the client's
  // GetNameList call with a domain don't cover.
  auto aaNames = [](mms::Conn& c) {
    mms::GetNameListRequest req{mms::kObjectClassNamedVariableList, {}, std::nullopt, true};
    auto r = c.Call(testCtx(), mms::Encode(req));
    EXPECT_TRUE(r) << r.error().Text();
    std::vector<std::string> names;
    if (!r) return names;
    auto page = namePage(r->Bytes());
    EXPECT_TRUE(page) << page.error().Text();
    if (page) names = page->items;
    return names;
  };
  // Hides the function of the same name above, which takes a domain and an item and so can't
  // address an aa-specific list. It returns the number of values, which is enough to tell the
  // datasets of a and b apart.
  auto readList = [&](mms::Conn& c) -> size_t {
    mms::ReadRequest req;
    req.variableAccessSpecification.variableListName = mine;
    auto r = c.Call(testCtx(), mms::Encode(req));
    EXPECT_TRUE(r) << r.error().Text();
    // After a failed call an empty list stands in for the values, so the failure already recorded
    // isn't followed by access to a missing response.
    auto values = r ? readValues(r->Bytes()) : Result<std::vector<Value>>(std::vector<Value>{});
    EXPECT_TRUE(values);
    return values ? values->size() : 0;
  };

  auto def = a->Call(testCtx(), defineRequest(mine, kTwo));
  ASSERT_TRUE(def) << def.error().Text();
  EXPECT_EQ(aaNames(*a), std::vector<std::string>{"@Mine"});
  EXPECT_EQ(aaNames(*b), std::vector<std::string>{});
  // Not among the domain's lists either.
  auto domainLists = b->GetNameList(testCtx(), mms::kObjectClassNamedVariableList, "IED1LD0");
  ASSERT_TRUE(domainLists);
  EXPECT_EQ(*domainLists, (std::vector<std::string>{"LLN0$Events", "LLN0$Empty"}));
  EXPECT_EQ(readList(*a), 2u);
  // b's read has to succeed and return nothing; the lambda itself checks the success, so 0 doesn't
  // hide an error.
  EXPECT_EQ(readList(*b), 0u);
  auto attrs = a->Call(testCtx(), mms::Encode(mms::GetNamedVariableListAttributesRequest{mine}));
  ASSERT_TRUE(attrs) << attrs.error().Text();
  auto described = decoded<mms::GetNamedVariableListAttributesResponse>(attrs->Bytes());
  ASSERT_TRUE(described);
  EXPECT_TRUE(described->mmsDeletable);
  EXPECT_EQ(described->listOfVariable.size(), 2u);
  EXPECT_FALSE(b->Call(testCtx(), mms::Encode(mms::GetNamedVariableListAttributesRequest{mine})));

  // The same name again in a exists; in b it is b's own. The server holds
  // two now, its bound: a third association can define none.
  auto again = a->Call(testCtx(), defineRequest(mine, kTwo));
  ASSERT_FALSE(again);
  ASSERT_NE(As<mms::ServiceError>(again.error()), nullptr);
  EXPECT_EQ(As<mms::ServiceError>(again.error())->code, 5);  // object-exists
  // b's list has one member and a's has two, so the counts read below show whose dataset was used.
  ASSERT_TRUE(b->Call(testCtx(), defineRequest(mine, kOne)));
  EXPECT_EQ(readList(*b), 1u);
  auto c = dial(s);
  ASSERT_TRUE(c);
  const mms::ObjectName other{{}, "@Other", true};
  // c has defined nothing itself, so the refusal comes from the server's bound of two, which the
  // lists of a and b fill together.
  auto full = c->Call(testCtx(), defineRequest(other, kOne));
  ASSERT_FALSE(full);
  ASSERT_NE(As<mms::ServiceError>(full.error()), nullptr);
  EXPECT_EQ(As<mms::ServiceError>(full.error())->cls, mms::ErrorClassResource);

  // b deletes its own, and a's stays.
  mms::DeleteNamedVariableListRequest del;
  del.scopeOfDelete = 1;  // aa-specific
  del.listOfVariableListName = {mine};
  auto deleted = b->Call(testCtx(), mms::Encode(del));
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(ToHex(deleted->Bytes()), "AD 06 80 01 01 81 01 01");
  // The counts show that the deletion reached b's list and left the one of the same name in a
  // alone.
  EXPECT_EQ(readList(*b), 0u);
  EXPECT_EQ(readList(*a), 2u);

  // When a ends, its dataset goes: room for c's.
  ASSERT_TRUE(c->Call(testCtx(), defineRequest(other, kOne)));
  // With a's list and c's first one the server is full again. This refusal proves that the later
  // success is owed to the end of a.
  EXPECT_FALSE(c->Call(testCtx(), defineRequest(mms::ObjectName{{}, "@Third", true}, kOne)));
  ASSERT_TRUE(a->Close());
  // The server may notice the end of a some time after Close returns, so the definition is
  // retried. A refused attempt leaves nothing behind, and the first success ends the wait with
  // @Third defined once.
  EXPECT_TRUE(eventually(
      [&] { return c->Call(testCtx(), defineRequest(mms::ObjectName{{}, "@Third", true}, kOne)).has_value(); }));
  EXPECT_EQ(aaNames(*c), (std::vector<std::string>{"@Other", "@Third"}));
}

}  // namespace
}  // namespace ostrel::server
