/*
 * Pins down the behaviour of the SCL reader: which elements and attributes reach the records, how
 * text becomes numbers and booleans, and the exact wording of its errors. The string-based tests
 * hand a document to Parse, through a wrapper with a fixed file name where the name does not
 * matter, then look into the returned tree or compare the error text. The ParseFile tests do the
 * same for files under the test data directory. Tests share no mutable state and can run in any
 * order. Since messages are compared literally, rewording one in the parser means changing the
 * expectations here.
 */
#include <cerrno>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "scl/document.hpp"

namespace ostrel::scl {
namespace {

// The fixed name "t.scd" is why the expected messages below begin with "scl: parse t.scd: ". A
// test that cares about the path calls Parse itself with another name.
Result<SCL> parse(std::string_view xml) { return Parse(xml, "t.scd"); }

// The error text of a parse that must fail.
std::string parseError(std::string_view xml) {
  // A successful parse yields a marker text instead of reading an error that does not exist. No
  // expected message equals that marker, so a document that wrongly parses shows up as an ordinary
  // text mismatch in the test output.
  auto r = parse(xml);
  return r ? std::string("<parsed without error>") : r.error().Text();
}

// A document whose first LN0 holds body.
std::string inLN0(std::string_view body) {
  return "<SCL><IED name='I'><AccessPoint name='A'><Server><LDevice inst='LD0'><LN0 lnClass='LLN0'>" +
         std::string(body) + "</LN0></LDevice></Server></AccessPoint></IED></SCL>";
}

// Call this only after the parse has been asserted to succeed, and only for documents that have a
// server and an LN0. The at calls throw on an empty list, but server and ln0 are dereferenced
// unchecked. The result refers into d, so it is valid no longer than the document it came from.
const LN& firstLN0(const SCL& d) { return *d.ieds.at(0).accessPoints.at(0).server->lDevices.at(0).ln0; }

// One document with every record and every field it reads, each with a
// distinct value, spread over several lines so that nothing relies on
// layout.
constexpr std::string_view kEveryRecord = R"(<?xml version="1.0" encoding="UTF-8"?>
<SCL xmlns="http://www.iec.ch/61850/2003/SCL" version="2007" revision="B">
  <Header id="hdr" version="3" revision="C" toolID="tool"/>
  <Communication>
    <SubNetwork name="W1" type="8-MMS">
      <ConnectedAP iedName="E1" apName="P1">
        <Address><P type="IP">10.0.0.1</P><P type="OSI-TSEL">0001</P></Address>
        <GSE ldInst="LD0" cbName="gcb">
          <Address><P type="MAC-Address">01-0C-CD-01-00-01</P></Address>
          <MinTime unit="s" multiplier="m">4</MinTime>
          <MaxTime unit="s" multiplier="m">1000</MaxTime>
        </GSE>
        <SMV ldInst="LD0" cbName="svcb">
          <Address><P type="APPID">4000</P></Address>
        </SMV>
      </ConnectedAP>
    </SubNetwork>
  </Communication>
  <IED name="E1" type="T" manufacturer="M" configVersion="CV">
    <AccessPoint name="P1">
      <Server>
        <LDevice inst="LD0">
          <LN0 lnClass="LLN0" inst="" lnType="LLN0T" prefix="">
            <DataSet name="ds" desc="D">
              <FCDA ldInst="LD0" prefix="Q0" lnClass="XCBR" lnInst="1" doName="Pos" daName="stVal" fc="ST"/>
            </DataSet>
            <ReportControl name="rc" desc="RD" rptID="rid" datSet="ds" confRev="3" buffered="true"
                           bufTime="100" intgPd="2000">
              <TrgOps dchg="true" qchg="false" dupd="true" period="1" gi="false"/>
              <OptFields seqNum="true" timeStamp="1" dataSet="t" reasonCode="T" dataRef="TRUE"
                         entryID="True" configRef="true" bufOvfl="true" segmentation="true"/>
              <RptEnabled max="5"/>
            </ReportControl>
            <GSEControl name="gcb" desc="GD" appID="app" datSet="ds" confRev="4" type="GOOSE"/>
            <SampledValueControl name="svcb" smvID="sv" datSet="ds" confRev="5" smpRate="4000" nofASDU="8"
                                 multicast="false"/>
            <LogControl name="lc" datSet="ds" logName="log" logEna="true" intgPd="6">
              <TrgOps dchg="true"/>
            </LogControl>
            <SettingControl numOfSGs="4" actSG="2"/>
            <Inputs>
              <ExtRef iedName="a" ldInst="b" prefix="c" lnClass="d" lnInst="e" doName="f" daName="g" intAddr="h"
                      serviceType="i" srcLDInst="j" srcPrefix="k" srcLNClass="l" srcLNInst="m" srcCBName="n"/>
            </Inputs>
            <DOI name="Mod">
              <DAI name="stVal"><Val sGroup="1">on</Val></DAI>
              <SDI name="s1"><DAI name="x"><Val>1</Val></DAI><SDI name="s2"/></SDI>
            </DOI>
          </LN0>
          <LN prefix="Q0" lnClass="XCBR" inst="1" lnType="XCBRT"/>
        </LDevice>
      </Server>
    </AccessPoint>
  </IED>
  <DataTypeTemplates>
    <LNodeType id="LLN0T" lnClass="LLN0">
      <DO name="Mod" type="ENC" transient="true"/>
    </LNodeType>
    <DOType id="ENC" cdc="ENC">
      <DA name="stVal" fc="ST" bType="Enum" type="BehKind" count="2" dchg="true" qchg="false" dupd="true">
        <Val>on</Val>
      </DA>
      <SDO name="sub" type="ENC2"/>
    </DOType>
    <DAType id="Vec">
      <BDA name="mag" bType="Struct" type="AV" count="3"><Val>7</Val></BDA>
    </DAType>
    <EnumType id="BehKind">
      <EnumVal ord="-1">minus</EnumVal>
    </EnumType>
  </DataTypeTemplates>
</SCL>
)";

// The sizes and optional parts are checked with ASSERT, which leaves the test on failure, so that
// the indexing and dereferencing after them cannot run on something absent. Plain values use
// EXPECT, so one run reports as many wrong fields as possible. A new field in the records needs a
// value in kEveryRecord and an expectation here.
TEST(Parse, ReadsEveryRecordAndField) {
  auto r = parse(kEveryRecord);
  ASSERT_TRUE(r) << r.error().Text();
  // The references taken below, from sn down to bda, point into the document owned by r, so r must
  // neither be reassigned nor go out of scope while they are in use.
  const SCL& d = *r;
  EXPECT_EQ(d.xmlName, "SCL");
  EXPECT_EQ(d.version, "2007");
  EXPECT_EQ(d.revision, "B");
  EXPECT_EQ(d.header.id, "hdr");
  EXPECT_EQ(d.header.version, "3");
  EXPECT_EQ(d.header.revision, "C");
  EXPECT_EQ(d.header.toolID, "tool");

  ASSERT_TRUE(d.communication);
  ASSERT_EQ(d.communication->subNetworks.size(), 1u);
  const SubNetwork& sn = d.communication->subNetworks[0];
  EXPECT_EQ(sn.name, "W1");
  EXPECT_EQ(sn.type, "8-MMS");
  ASSERT_EQ(sn.connectedAPs.size(), 1u);
  const ConnectedAP& cap = sn.connectedAPs[0];
  EXPECT_EQ(cap.iedName, "E1");
  EXPECT_EQ(cap.apName, "P1");
  ASSERT_TRUE(cap.address);
  ASSERT_EQ(cap.address->ps.size(), 2u);
  EXPECT_EQ(cap.address->ps[0].type, "IP");
  EXPECT_EQ(cap.address->ps[0].value, "10.0.0.1");
  EXPECT_EQ(cap.address->ps[1].type, "OSI-TSEL");
  ASSERT_EQ(cap.gses.size(), 1u);
  const GSE& gse = cap.gses[0];
  EXPECT_EQ(gse.ldInst, "LD0");
  EXPECT_EQ(gse.cbName, "gcb");
  ASSERT_TRUE(gse.address);
  // Where no size was asserted first, at(0) is used instead of an index: an empty list then throws
  // and fails the test rather than reading out of bounds.
  EXPECT_EQ(gse.address->ps.at(0).value, "01-0C-CD-01-00-01");
  ASSERT_TRUE(gse.minTime);
  EXPECT_EQ(gse.minTime->unit, "s");
  EXPECT_EQ(gse.minTime->multiplier, "m");
  // The times are kept as text beside their unit and multiplier. The expected value is the string
  // "4", not a number scaled to seconds.
  EXPECT_EQ(gse.minTime->value, "4");
  ASSERT_TRUE(gse.maxTime);
  EXPECT_EQ(gse.maxTime->value, "1000");
  ASSERT_EQ(cap.smvs.size(), 1u);
  EXPECT_EQ(cap.smvs[0].ldInst, "LD0");
  EXPECT_EQ(cap.smvs[0].cbName, "svcb");
  ASSERT_TRUE(cap.smvs[0].address);
  EXPECT_EQ(cap.smvs[0].address->ps.at(0).type, "APPID");

  ASSERT_EQ(d.ieds.size(), 1u);
  const IED& ied = d.ieds[0];
  EXPECT_EQ(ied.name, "E1");
  EXPECT_EQ(ied.type, "T");
  EXPECT_EQ(ied.manufacturer, "M");
  EXPECT_EQ(ied.configVersion, "CV");
  ASSERT_EQ(ied.accessPoints.size(), 1u);
  EXPECT_EQ(ied.accessPoints[0].name, "P1");
  ASSERT_TRUE(ied.accessPoints[0].server);
  const auto& lds = ied.accessPoints[0].server->lDevices;
  ASSERT_EQ(lds.size(), 1u);
  EXPECT_EQ(lds[0].inst, "LD0");
  ASSERT_TRUE(lds[0].ln0);
  ASSERT_EQ(lds[0].lns.size(), 1u);
  EXPECT_EQ(lds[0].lns[0].prefix, "Q0");
  EXPECT_EQ(lds[0].lns[0].lnClass, "XCBR");
  EXPECT_EQ(lds[0].lns[0].inst, "1");
  EXPECT_EQ(lds[0].lns[0].lnType, "XCBRT");
  // This LN has no child elements, so its optional parts must be unset, even though the LN0 read
  // just before it in the same LDevice has both.
  EXPECT_FALSE(lds[0].lns[0].settingControl);
  EXPECT_FALSE(lds[0].lns[0].inputs);

  const LN& ln0 = *lds[0].ln0;
  EXPECT_EQ(ln0.lnClass, "LLN0");
  // The document writes inst="" here. An attribute that is present but empty reads as the empty
  // string, the same as one that is left out.
  EXPECT_EQ(ln0.inst, "");
  EXPECT_EQ(ln0.lnType, "LLN0T");
  ASSERT_EQ(ln0.dataSets.size(), 1u);
  EXPECT_EQ(ln0.dataSets[0].name, "ds");
  EXPECT_EQ(ln0.dataSets[0].desc, "D");
  ASSERT_EQ(ln0.dataSets[0].fcdas.size(), 1u);
  const FCDA& f = ln0.dataSets[0].fcdas[0];
  EXPECT_EQ(f.ldInst, "LD0");
  EXPECT_EQ(f.prefix, "Q0");
  EXPECT_EQ(f.lnClass, "XCBR");
  EXPECT_EQ(f.lnInst, "1");
  EXPECT_EQ(f.doName, "Pos");
  EXPECT_EQ(f.daName, "stVal");
  EXPECT_EQ(f.fc, "ST");

  ASSERT_EQ(ln0.reportControls.size(), 1u);
  const ReportControl& rc = ln0.reportControls[0];
  EXPECT_EQ(rc.name, "rc");
  EXPECT_EQ(rc.desc, "RD");
  EXPECT_EQ(rc.rptID, "rid");
  EXPECT_EQ(rc.datSet, "ds");
  // The three control blocks carry confRev 3, 4 and 5, so a value that ended up in the wrong
  // record would be noticed.
  EXPECT_EQ(rc.confRev, 3u);
  EXPECT_TRUE(rc.buffered);
  EXPECT_EQ(rc.bufTime, 100u);
  EXPECT_EQ(rc.intgPd, 2000u);
  ASSERT_TRUE(rc.trgOps);
  EXPECT_TRUE(rc.trgOps->dchg);
  EXPECT_FALSE(rc.trgOps->qchg);
  EXPECT_TRUE(rc.trgOps->dupd);
  EXPECT_TRUE(rc.trgOps->period);
  // Unlike its four neighbours, gi is held as text. That keeps an explicit "false" apart from a
  // missing attribute, which reads as "" in the LogControl further down.
  EXPECT_EQ(rc.trgOps->gi, "false");
  ASSERT_TRUE(rc.optFields);
  const OptFields& o = *rc.optFields;
  // The attributes behind these nine flags use the six accepted spellings of true between them:
  // true, 1, t, T, TRUE and True. One unread or misread flag makes the whole expression false.
  EXPECT_TRUE(o.seqNum && o.timeStamp && o.dataSet && o.reasonCode && o.dataRef && o.entryID && o.configRef &&
              o.bufOvfl && o.segmentation);
  ASSERT_TRUE(rc.rptEnab);
  EXPECT_EQ(rc.rptEnab->max, 5);

  ASSERT_EQ(ln0.gseControls.size(), 1u);
  const GSEControl& g = ln0.gseControls[0];
  EXPECT_EQ(g.name, "gcb");
  EXPECT_EQ(g.desc, "GD");
  EXPECT_EQ(g.appID, "app");
  EXPECT_EQ(g.datSet, "ds");
  EXPECT_EQ(g.confRev, 4u);
  EXPECT_EQ(g.type, "GOOSE");

  ASSERT_EQ(ln0.sampledValueControls.size(), 1u);
  const SampledValueControl& sv = ln0.sampledValueControls[0];
  EXPECT_EQ(sv.name, "svcb");
  EXPECT_EQ(sv.smvID, "sv");
  EXPECT_EQ(sv.datSet, "ds");
  EXPECT_EQ(sv.confRev, 5u);
  EXPECT_EQ(sv.smpRate, 4000u);
  EXPECT_EQ(sv.nofASDU, 8u);
  // Kept as text like gi, so the expectation compares with the string "false" and not with a
  // boolean.
  EXPECT_EQ(sv.multicast, "false");

  ASSERT_EQ(ln0.logControls.size(), 1u);
  const LogControl& lc = ln0.logControls[0];
  EXPECT_EQ(lc.name, "lc");
  EXPECT_EQ(lc.datSet, "ds");
  EXPECT_EQ(lc.logName, "log");
  EXPECT_EQ(lc.logEna, "true");
  EXPECT_EQ(lc.intgPd, 6u);
  ASSERT_TRUE(lc.trgOps);
  EXPECT_TRUE(lc.trgOps->dchg);
  EXPECT_EQ(lc.trgOps->gi, "");

  ASSERT_TRUE(ln0.settingControl);
  EXPECT_EQ(ln0.settingControl->numOfSGs, 4);
  EXPECT_EQ(ln0.settingControl->actSG, 2);

  ASSERT_TRUE(ln0.inputs);
  ASSERT_EQ(ln0.inputs->extRefs.size(), 1u);
  const ExtRef& x = ln0.inputs->extRefs[0];
  // The fourteen attributes hold the letters a to n in the order in which the fields are joined
  // here. A missing field shortens the result and two swapped fields change the order: exchanging
  // prefix and lnClass, for instance, would give "abdcef...". A new field belongs at the same
  // place in both the document and this sum.
  std::string all = x.iedName + x.ldInst + x.prefix + x.lnClass + x.lnInst + x.doName + x.daName + x.intAddr +
                    x.serviceType + x.srcLDInst + x.srcPrefix + x.srcLNClass + x.srcLNInst + x.srcCBName;
  EXPECT_EQ(all, "abcdefghijklmn");

  ASSERT_EQ(ln0.dois.size(), 1u);
  const DOI& doi = ln0.dois[0];
  EXPECT_EQ(doi.name, "Mod");
  ASSERT_EQ(doi.dais.size(), 1u);
  EXPECT_EQ(doi.dais[0].name, "stVal");
  ASSERT_EQ(doi.dais[0].vals.size(), 1u);
  EXPECT_EQ(doi.dais[0].vals[0].sGroup, "1");
  EXPECT_EQ(doi.dais[0].vals[0].value, "on");
  ASSERT_EQ(doi.sdis.size(), 1u);
  EXPECT_EQ(doi.sdis[0].name, "s1");
  ASSERT_EQ(doi.sdis[0].dais.size(), 1u);
  // SDI is recursive: s1 holds a DAI of its own and a further SDI, s2. Both have to be attached to
  // s1 and not to the enclosing DOI, whose lists were just checked to hold one entry each.
  EXPECT_EQ(doi.sdis[0].dais[0].vals.at(0).value, "1");
  ASSERT_EQ(doi.sdis[0].sdis.size(), 1u);
  EXPECT_EQ(doi.sdis[0].sdis[0].name, "s2");

  ASSERT_TRUE(d.dataTypeTemplates);
  const DataTypeTemplates& t = *d.dataTypeTemplates;
  ASSERT_EQ(t.lNodeTypes.size(), 1u);
  EXPECT_EQ(t.lNodeTypes[0].id, "LLN0T");
  EXPECT_EQ(t.lNodeTypes[0].lnClass, "LLN0");
  ASSERT_EQ(t.lNodeTypes[0].dos.size(), 1u);
  EXPECT_EQ(t.lNodeTypes[0].dos[0].name, "Mod");
  EXPECT_EQ(t.lNodeTypes[0].dos[0].type, "ENC");
  EXPECT_TRUE(t.lNodeTypes[0].dos[0].transient);
  ASSERT_EQ(t.doTypes.size(), 1u);
  EXPECT_EQ(t.doTypes[0].id, "ENC");
  EXPECT_EQ(t.doTypes[0].cdc, "ENC");
  ASSERT_EQ(t.doTypes[0].das.size(), 1u);
  const DA& da = t.doTypes[0].das[0];
  EXPECT_EQ(da.name, "stVal");
  EXPECT_EQ(da.fc, "ST");
  EXPECT_EQ(da.bType, "Enum");
  EXPECT_EQ(da.type, "BehKind");
  EXPECT_EQ(da.count, "2");
  EXPECT_TRUE(da.dchg);
  EXPECT_FALSE(da.qchg);
  EXPECT_TRUE(da.dupd);
  ASSERT_EQ(da.vals.size(), 1u);
  EXPECT_EQ(da.vals[0].value, "on");
  ASSERT_EQ(t.doTypes[0].sdos.size(), 1u);
  EXPECT_EQ(t.doTypes[0].sdos[0].name, "sub");
  EXPECT_EQ(t.doTypes[0].sdos[0].type, "ENC2");
  ASSERT_EQ(t.daTypes.size(), 1u);
  EXPECT_EQ(t.daTypes[0].id, "Vec");
  ASSERT_EQ(t.daTypes[0].bdas.size(), 1u);
  const BDA& bda = t.daTypes[0].bdas[0];
  EXPECT_EQ(bda.name, "mag");
  EXPECT_EQ(bda.bType, "Struct");
  EXPECT_EQ(bda.type, "AV");
  EXPECT_EQ(bda.count, "3");
  EXPECT_EQ(bda.vals.at(0).value, "7");
  ASSERT_EQ(t.enumTypes.size(), 1u);
  EXPECT_EQ(t.enumTypes[0].id, "BehKind");
  ASSERT_EQ(t.enumTypes[0].enumVals.size(), 1u);
  // A negative ordinal shows that ord is read as a signed number, unlike the unsigned attributes
  // of the control blocks.
  EXPECT_EQ(t.enumTypes[0].enumVals[0].ord, -1);
  EXPECT_EQ(t.enumTypes[0].enumVals[0].name, "minus");
}

// Two kinds of absence are told apart. A missing optional element leaves its member unset, while a
// missing attribute, or a missing Header, leaves the field at its default: an empty string, 0 or
// false.
TEST(Parse, MissingOptionalPartsStayEmpty) {
  auto r = parse("<SCL><IED name='I'><AccessPoint name='A'/></IED></SCL>");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->communication);
  EXPECT_FALSE(r->dataTypeTemplates);
  EXPECT_EQ(r->header.id, "");
  ASSERT_EQ(r->ieds.size(), 1u);
  EXPECT_FALSE(r->ieds[0].accessPoints.at(0).server);

  // Assigning to r replaces the first document. That is fine here because no reference into it was
  // kept.
  r = parse(inLN0("<ReportControl name='r'/>"));
  ASSERT_TRUE(r) << r.error().Text();
  const ReportControl& rc = firstLN0(*r).reportControls.at(0);
  EXPECT_FALSE(rc.trgOps);
  EXPECT_FALSE(rc.optFields);
  EXPECT_FALSE(rc.rptEnab);
  EXPECT_EQ(rc.confRev, 0u);
  EXPECT_FALSE(rc.buffered);
}

// The root is judged by its local name alone, and case matters. A namespace is not required, a
// prefix is ignored, and <SCL:Foo/> fails because SCL is only its prefix there. The message quotes
// the name as written, prefix included, and gives the line of the root element: 3 for <scl/>,
// which follows a comment and two line breaks.
TEST(Parse, RootElementMustBeSCL) {
  struct Case {
    std::string xml;
    std::string err;  // empty: parses
  } cases[] = {
      {"<SCL/>", ""},
      {"<SCL xmlns='http://www.iec.ch/61850/2003/SCL'/>", ""},
      {"<scl:SCL xmlns:scl='http://www.iec.ch/61850/2003/SCL'/>", ""},
      {"<Foo xmlns='http://www.iec.ch/61850/2003/SCL'><IED name='I'/></Foo>",
       "scl: parse t.scd: line 1: root element is <Foo>, not <SCL>"},
      {"<scl:Foo xmlns:scl='http://www.iec.ch/61850/2003/SCL'/>",
       "scl: parse t.scd: line 1: root element is <scl:Foo>, not <SCL>"},
      {"<!-- c -->\n\n<scl/>", "scl: parse t.scd: line 3: root element is <scl>, not <SCL>"},
      {"<SCL:Foo/>", "scl: parse t.scd: line 1: root element is <SCL:Foo>, not <SCL>"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.xml);
    if (c.err.empty()) {
      // The text streamed after the macro is evaluated only when the check fails, so error() is
      // not called on a successful result.
      EXPECT_TRUE(r) << c.xml << ": " << r.error().Text();
      // EXPECT_TRUE does not leave the test, so the document may be touched only if there is one.
      // For <scl:SCL> the stored name is still "SCL", without the prefix.
      if (r) {
        EXPECT_EQ(r->xmlName, "SCL");
      }
    } else {
      EXPECT_EQ(parseError(c.xml), c.err) << c.xml;
    }
  }
}

TEST(Parse, NamesMatchByLocalName) {
  // Prefixed elements and attributes, a default namespace that changes
  // half-way, and a vendor namespace: all read alike.
  auto r = parse(R"(<s:SCL xmlns:s="http://www.iec.ch/61850/2003/SCL" xmlns:v="urn:vendor">
  <s:IED s:name="A" v:manufacturer="M"/>
  <IED xmlns="http://www.iec.ch/61850/2003/SCL" name="B">
    <AccessPoint name="P"><Server><LDevice inst="L"/></Server></AccessPoint>
  </IED>
  <v:IED name="C"/>
  <s:IED xmlns:name="urn:not-a-name" name="D"/>
</s:SCL>)");
  ASSERT_TRUE(r) << r.error().Text();
  // The vendor's <v:IED> counts as well: with s:IED, the unprefixed IED and the last s:IED that
  // makes four. Matching ignores which namespace a prefix stands for.
  ASSERT_EQ(r->ieds.size(), 4u);
  EXPECT_EQ(r->ieds[0].name, "A");
  EXPECT_EQ(r->ieds[0].manufacturer, "M");
  EXPECT_EQ(r->ieds[1].name, "B");
  EXPECT_EQ(r->ieds[1].accessPoints.at(0).server->lDevices.at(0).inst, "L");
  EXPECT_EQ(r->ieds[2].name, "C");
  // A namespace declaration is never a record attribute.
  EXPECT_EQ(r->ieds[3].name, "D");

  // The last IED above has a real name attribute after its xmlns:name declaration, so it would
  // also pass if a later value simply overwrote an earlier one. Here the declaration stands alone,
  // and the name has to stay empty.
  r = parse("<SCL><IED xmlns:name='urn:x'/></SCL>");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ieds.at(0).name, "");
}

TEST(Parse, SkipsWhatItDoesNotRead) {
  // Private sections, the substation and services sections, unknown
  // attributes (even with values that would not convert) and unknown
  // elements anywhere. Records inside an unknown element are not read.
  auto r = parse(R"(<SCL>
  <Private type="vendor"><IED name="HIDDEN"/><DataTypeTemplates/></Private>
  <Substation name="S"><VoltageLevel name="V"><Bay name="B"><LNode iedName="X"/></Bay></VoltageLevel></Substation>
  <IED name="I" foo="bar">
    <Services><ConfDataSet max="x"/></Services>
    <Private><AccessPoint name="HIDDEN"/></Private>
    <AccessPoint name="A" router="false">
      <Server timeout="30">
        <Authentication none="true"/>
        <LDevice inst="LD0" desc="d">
          <LN0 lnClass="LLN0" lnType="T">
            <Private><DOI name="HIDDEN"/></Private>
            <ReportControl name="r" confRev="1" unknownNumber="x">
              <Private><TrgOps dchg="notabool"/></Private>
            </ReportControl>
            <Log name="L"/>
            <GSEControl name="g" confRev="2"><IEDName>other</IEDName></GSEControl>
            <SampledValueControl name="s"><SmvOpts refreshTime="true"/></SampledValueControl>
          </LN0>
          <AccessControl/>
        </LDevice>
      </Server>
      <Services/>
    </AccessPoint>
  </IED>
  <Private><Communication><SubNetwork name="HIDDEN"/></Communication></Private>
</SCL>)");
  // Success is itself part of the check. The document holds max="x", unknownNumber="x" and
  // dchg="notabool", none of which would convert, so the parse would fail if one of them were
  // taken for a known number or boolean.
  ASSERT_TRUE(r) << r.error().Text();
  // A second IED would mean that the one named HIDDEN had been picked up from inside Private.
  ASSERT_EQ(r->ieds.size(), 1u);
  EXPECT_EQ(r->ieds[0].name, "I");
  ASSERT_EQ(r->ieds[0].accessPoints.size(), 1u);
  EXPECT_EQ(r->ieds[0].accessPoints[0].name, "A");
  EXPECT_FALSE(r->communication);
  EXPECT_FALSE(r->dataTypeTemplates);
  const LN& ln0 = firstLN0(*r);
  EXPECT_TRUE(ln0.dois.empty());
  ASSERT_EQ(ln0.reportControls.size(), 1u);
  EXPECT_EQ(ln0.reportControls[0].confRev, 1u);
  // The only TrgOps lies inside a Private element of the ReportControl. It must not be attached to
  // the enclosing record, although the ReportControl is read and keeps its own confRev.
  EXPECT_FALSE(ln0.reportControls[0].trgOps);
  EXPECT_EQ(ln0.gseControls.at(0).confRev, 2u);
  EXPECT_EQ(ln0.sampledValueControls.size(), 1u);
}

TEST(Parse, DeeplyNestedUnknownElementsAreSkipped) {
  // The XML itself nests without bound; nothing is walked recursively.
  constexpr int depth = 200000;
  // The IED placed after the nest shows that reading resumes at the right sibling once the unknown
  // element has been passed over. A recursive walk would need one stack frame for each of the
  // 200000 levels.
  std::string xml = "<SCL><Private>";
  for (int i = 0; i < depth; ++i) xml += "<x>";
  for (int i = 0; i < depth; ++i) xml += "</x>";
  xml += "</Private><IED name='after'/></SCL>";
  auto r = parse(xml);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ieds.at(0).name, "after");
}

// Records appear in the order of the document, not sorted by name, id or ord. DA and SDO elements
// are interleaved in T1 but land in two separate lists. Each list keeps its own order, and how the
// two were mixed is not checked.
TEST(Parse, KeepsDocumentOrder) {
  auto r = parse(R"(<SCL>
  <IED name="c"/><IED name="a"/><IED name="b"/>
  <DataTypeTemplates>
    <DOType id="T2"/>
    <LNodeType id="L"/>
    <DOType id="T1">
      <DA name="z"/><SDO name="s2"/><DA name="y"/><SDO name="s1"/><DA name="x">
        <Val>3</Val><Val>1</Val><Val>2</Val>
      </DA>
    </DOType>
    <EnumType id="E"><EnumVal ord="9">nine</EnumVal><EnumVal ord="1">one</EnumVal></EnumType>
  </DataTypeTemplates>
</SCL>)");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->ieds.size(), 3u);
  // Joining the names checks contents and order at once. "cab" is neither ascending nor
  // descending, so a sorted list could not pass by chance.
  EXPECT_EQ(r->ieds[0].name + r->ieds[1].name + r->ieds[2].name, "cab");
  const auto& t = *r->dataTypeTemplates;
  ASSERT_EQ(t.doTypes.size(), 2u);
  EXPECT_EQ(t.doTypes[0].id, "T2");
  const DOType& t1 = t.doTypes[1];
  ASSERT_EQ(t1.das.size(), 3u);
  EXPECT_EQ(t1.das[0].name + t1.das[1].name + t1.das[2].name, "zyx");
  ASSERT_EQ(t1.sdos.size(), 2u);
  EXPECT_EQ(t1.sdos[0].name + t1.sdos[1].name, "s2s1");
  ASSERT_EQ(t1.das[2].vals.size(), 3u);
  EXPECT_EQ(t1.das[2].vals[0].value + t1.das[2].vals[1].value + t1.das[2].vals[2].value, "312");
  // The entry with ord 9 comes first because it is written first. The position in the list says
  // nothing about the ordinal, so a lookup by value has to compare ord.
  EXPECT_EQ(t.enumTypes.at(0).enumVals.at(0).ord, 9);
  EXPECT_EQ(t.enumTypes.at(0).enumVals.at(1).ord, 1);
}

// Surrounding blanks are dropped and a blank value counts as 0. What remains must be decimal
// digits only: no sign, not even "+", no fraction, no hexadecimal prefix and no inner blank. The
// upper limit is tested on both sides, with 4294967295 accepted and 4294967296 refused as out of
// range rather than wrapped to 0.
TEST(Parse, UnsignedAttributes) {
  struct Case {
    std::string text;
    int64_t want;      // when err is empty
    std::string err;   // the reason after "line 1: "
  } cases[] = {
      {"3", 3, ""},
      {" 3 ", 3, ""},
      {"\t\n3\r\n", 3, ""},
      {"", 0, ""},
      {"   ", 0, ""},
      {"007", 7, ""},
      {"4294967295", 4294967295, ""},
      {"4294967296", 0, R"(parsing "4294967296": value out of range)"},
      {"99999999999999999999999", 0, R"(parsing "99999999999999999999999": value out of range)"},
      {"x", 0, R"(parsing "x": invalid syntax)"},
      {"-1", 0, R"(parsing "-1": invalid syntax)"},
      {"+3", 0, R"(parsing "+3": invalid syntax)"},
      {"3.0", 0, R"(parsing "3.0": invalid syntax)"},
      {"0x10", 0, R"(parsing "0x10": invalid syntax)"},
      {"1 000", 0, R"(parsing "1 000": invalid syntax)"},
  };
  for (const auto& c : cases) {
    // The text is pasted into a single-quoted attribute without escaping, so a case must not
    // contain a quote, an ampersand or a less-than sign, or it would test the XML layer instead of
    // the conversion.
    std::string xml = inLN0("<ReportControl name='r' confRev='" + c.text + "'/>");
    auto r = parse(xml);
    if (c.err.empty()) {
      // ASSERT is needed because firstLN0 dereferences the result on the next line. A failure here
      // ends the test, so the cases that follow are not run.
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(firstLN0(*r).reportControls.at(0).confRev, c.want) << c.text;
    } else {
      // A conversion error names the attribute, the element and the expected kind of number, then
      // gives the reason. Only the reason varies from case to case, so the table holds just that
      // part.
      EXPECT_EQ(parseError(xml),
                "scl: parse t.scd: line 1: attribute confRev of <ReportControl> (unsigned 32-bit number): " + c.err)
          << c.text;
    }
  }
  // The other unsigned 32-bit fields convert the same way.
  auto r = parse(inLN0(
      "<ReportControl bufTime=' 10' intgPd='20 '/><GSEControl confRev='30'/>"
      "<SampledValueControl confRev='1' smpRate='4000' nofASDU='16'/><LogControl intgPd='40'/>"));
  ASSERT_TRUE(r) << r.error().Text();
  const LN& ln = firstLN0(*r);
  EXPECT_EQ(ln.reportControls.at(0).bufTime, 10u);
  EXPECT_EQ(ln.reportControls.at(0).intgPd, 20u);
  EXPECT_EQ(ln.gseControls.at(0).confRev, 30u);
  EXPECT_EQ(ln.sampledValueControls.at(0).smpRate, 4000u);
  EXPECT_EQ(ln.sampledValueControls.at(0).nofASDU, 16u);
  EXPECT_EQ(ln.logControls.at(0).intgPd, 40u);
  EXPECT_EQ(parseError(inLN0("<LogControl intgPd='-5'/>")),
            "scl: parse t.scd: line 1: attribute intgPd of <LogControl> (unsigned 32-bit number): "
            "parsing \"-5\": invalid syntax");
}

// The limit is 255. Cutting 256 down to eight bits would silently give 0, and 300 would give 44
// (300 - 256), so both must be reported as out of range. An empty actSG counts as 0, as with the
// wider numbers.
TEST(Parse, EightBitAttributes) {
  struct Case {
    std::string attrs;
    // These are plain int so that they are compared and printed as numbers; eight-bit types are
    // commonly character types. In the failing cases both are placeholders that are not looked at.
    int numOfSGs, actSG;
    std::string err;
  } cases[] = {
      {"numOfSGs='2' actSG='1'", 2, 1, ""},
      {"numOfSGs='255' actSG=''", 255, 0, ""},
      {"numOfSGs='256'", 0, 0,
       R"(attribute numOfSGs of <SettingControl> (unsigned 8-bit number): parsing "256": value out of range)"},
      {"numOfSGs='300'", 0, 0,
       R"(attribute numOfSGs of <SettingControl> (unsigned 8-bit number): parsing "300": value out of range)"},
      {"actSG='one'", 0, 0,
       R"(attribute actSG of <SettingControl> (unsigned 8-bit number): parsing "one": invalid syntax)"},
  };
  for (const auto& c : cases) {
    std::string xml = inLN0("<SettingControl " + c.attrs + "/>");
    auto r = parse(xml);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.attrs << ": " << r.error().Text();
      EXPECT_EQ(firstLN0(*r).settingControl->numOfSGs, c.numOfSGs);
      EXPECT_EQ(firstLN0(*r).settingControl->actSG, c.actSG);
    } else {
      EXPECT_EQ(parseError(xml), "scl: parse t.scd: line 1: " + c.err) << c.attrs;
    }
  }
}

// Here a leading "+" is accepted, which the unsigned attributes refuse, but only one sign is
// allowed. Both ends of the 64-bit range are covered. The lowest value is the delicate one: its
// digits, 9223372036854775808, do not fit as a positive number, so reading the digits first and
// negating them afterwards would overflow. The same digits without the minus sign must be refused.
TEST(Parse, SignedAttributes) {
  struct Case {
    std::string text;
    int64_t want;
    std::string err;
  } cases[] = {
      {"5", 5, ""},
      {"-5", -5, ""},
      {"+7", 7, ""},
      {" -1 ", -1, ""},
      {"", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, R"(parsing "9223372036854775808": value out of range)"},
      {"five", 0, R"(parsing "five": invalid syntax)"},
      {"--1", 0, R"(parsing "--1": invalid syntax)"},
  };
  for (const auto& c : cases) {
    std::string xml = inLN0("<ReportControl><RptEnabled max='" + c.text + "'/></ReportControl>");
    auto r = parse(xml);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(firstLN0(*r).reportControls.at(0).rptEnab->max, c.want) << c.text;
    } else {
      EXPECT_EQ(parseError(xml),
                "scl: parse t.scd: line 1: attribute max of <RptEnabled> (signed 64-bit number): " + c.err)
          << c.text;
    }
  }
  // EnumVal ord is read the same way.
  auto r = parse("<SCL><DataTypeTemplates><EnumType id='E'><EnumVal ord=' -3 '>x</EnumVal></EnumType>"
                 "</DataTypeTemplates></SCL>");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->dataTypeTemplates->enumTypes.at(0).enumVals.at(0).ord, -3);
  EXPECT_EQ(parseError("<SCL><DataTypeTemplates><EnumType id='E'>\n<EnumVal ord='1.5'>x</EnumVal>"
                       "</EnumType></DataTypeTemplates></SCL>"),
            "scl: parse t.scd: line 2: attribute ord of <EnumVal> (signed 64-bit number): "
            "parsing \"1.5\": invalid syntax");
}

// The accepted spellings form a fixed list, not a comparison that ignores case: "true", "True" and
// "TRUE" are fine, "tRUE" is not. Surrounding blanks are dropped, and an empty or blank value
// means false. Common words such as "yes", "no" and "on" are errors, as is any number tried here
// other than 0 and 1.
TEST(Parse, BooleanAttributes) {
  struct Case {
    std::string text;
    bool want;
    bool ok;
  } cases[] = {
      {"true", true, true},   {"True", true, true},   {"TRUE", true, true},  {"t", true, true},
      {"T", true, true},      {"1", true, true},      {" true ", true, true}, {"false", false, true},
      {"False", false, true}, {"FALSE", false, true}, {"f", false, true},    {"F", false, true},
      {"0", false, true},     {"", false, true},      {"  ", false, true},   {"yes", false, false},
      {"no", false, false},   {"tRUE", false, false}, {"2", false, false},   {"on", false, false},
  };
  for (const auto& c : cases) {
    std::string xml = inLN0("<ReportControl buffered='" + c.text + "'/>");
    auto r = parse(xml);
    if (c.ok) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(firstLN0(*r).reportControls.at(0).buffered, c.want) << c.text;
    } else {
      EXPECT_EQ(parseError(xml), "scl: parse t.scd: line 1: attribute buffered of <ReportControl> (boolean): "
                                 "parsing \"" + c.text + "\": invalid syntax")
          << c.text;
    }
  }
  // The booleans of TrgOps, OptFields, DA and DO fail the same way.
  for (std::string xml : {
           // The literals are wrapped in std::string because a loop over a braced list needs
           // elements of one type, and inLN0 already returns a std::string. The last entry adds
           // the owner attribute of ReportSettings to the records named above.
           inLN0("<ReportControl><TrgOps qchg='yes'/></ReportControl>"),
           inLN0("<ReportControl><OptFields seqNum='yes'/></ReportControl>"),
           std::string("<SCL><DataTypeTemplates><DOType id='T'><DA dupd='yes'/></DOType></DataTypeTemplates></SCL>"),
           std::string("<SCL><DataTypeTemplates><LNodeType id='T'><DO transient='yes'/></LNodeType>"
                       "</DataTypeTemplates></SCL>"),
           std::string("<SCL><IED name='I'><Services><ReportSettings owner='yes'/></Services></IED></SCL>"),
       }) {
    // Attribute and element differ between these documents, so only the common end of the message
    // is searched for. If one of them parsed, the marker text from parseError would not contain
    // it, and the check would fail as intended.
    EXPECT_NE(parseError(xml).find("(boolean): parsing \"yes\": invalid syntax"), std::string::npos) << xml;
  }
}

TEST(Parse, ReportSettingsOwner) {
  // Of the services, the report blocks' Owner is read; absent is false.
  for (const auto& [services, want] : std::vector<std::pair<std::string, bool>>{
           {"", false},
           {"<Services><ReportSettings cbName='Conf' owner='true'/></Services>", true},
           {"<Services><ReportSettings owner='false'/></Services>", false},
           {"<Services><ConfReportControl max='3'/><ReportSettings/></Services>", false},
       }) {
    // The services text is placed directly inside the IED. The first case is empty and so covers
    // an IED with no Services element at all.
    auto r = parse("<SCL><IED name='I'>" + services + "</IED></SCL>");
    ASSERT_TRUE(r) << services << ": " << r.error().Text();
    ASSERT_EQ(r->ieds.size(), 1u);
    // The flag is nested two elements deeper in the document but is stored on the IED itself. A
    // ReportSettings element without owner, next to a sibling that is ignored, gives false just
    // like missing services.
    EXPECT_EQ(r->ieds[0].reportOwner, want) << services;
  }
}

TEST(Parse, LenientFieldsAreKeptAsText) {
  // gi, multicast, logEna and count are judged when the model is built:
  // any text parses and is kept as written.
  auto r = parse(inLN0("<ReportControl><TrgOps gi='yes'/></ReportControl>"
                       "<SampledValueControl multicast=' maybe '/><LogControl logEna='sometimes'/>") );
  ASSERT_TRUE(r) << r.error().Text();
  const LN& ln = firstLN0(*r);
  EXPECT_EQ(ln.reportControls.at(0).trgOps->gi, "yes");
  // The blanks around the word survive. Trimming belongs to the conversion of numbers and
  // booleans, so whoever interprets these texts later has to deal with the blanks.
  EXPECT_EQ(ln.sampledValueControls.at(0).multicast, " maybe ");
  EXPECT_EQ(ln.logControls.at(0).logEna, "sometimes");

  // From here on ln must not be used, because it refers into the document that this assignment
  // replaces.
  r = parse("<SCL><DataTypeTemplates><DOType id='T'><DA count=' many '/></DOType>"
            "<DAType id='D'><BDA count='-1'/></DAType></DataTypeTemplates></SCL>");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->dataTypeTemplates->doTypes.at(0).das.at(0).count, " many ");
  EXPECT_EQ(r->dataTypeTemplates->daTypes.at(0).bdas.at(0).count, "-1");
}

// Text goes through the XML rules and nothing more. Line ends become a single "\n", whether
// written as "\r\n" or as a lone "\r", and references are replaced by their characters: &#x20AC;
// becomes the three bytes E2 82 AC and &#128512; the four bytes F0 9F 98 80. In a CDATA section
// &amp; stays as it is. Text on both sides of a comment or a child element is joined, so
// "a<b>ignored</b>c" gives "ac".
TEST(Parse, TextContentIsKeptAsWritten) {
  struct Case {
    std::string content;  // inside <Val>
    std::string want;
  } cases[] = {
      {"on", "on"},
      {"  a  b  ", "  a  b  "},
      {"", ""},
      {"   ", "   "},
      {"\n\t x \n", "\n\t x \n"},
      {"line1\r\nline2\rline3", "line1\nline2\nline3"},  // XML line-end normalisation
      {"a&lt;b&gt;c&amp;d&quot;e&apos;f", "a<b>c&d\"e'f"},
      {"&#65;&#x42;&#x20AC;&#128512;", "AB\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"<![CDATA[ <raw> &amp; ]]>", " <raw> &amp; "},
      {"ab<!-- note -->cd", "abcd"},
      {"a<b>ignored</b>c", "ac"},  // only the element's own text
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    // The content is inserted as raw markup, which is what lets the cases carry references, CDATA
    // sections, comments and child elements.
    std::string xml = "<SCL><DataTypeTemplates><DOType id='T'><DA name='d'><Val>" + c.content +
                      "</Val></DA></DOType></DataTypeTemplates></SCL>";
    auto r = parse(xml);
    ASSERT_TRUE(r) << c.content << ": " << r.error().Text();
    EXPECT_EQ(r->dataTypeTemplates->doTypes.at(0).das.at(0).vals.at(0).value, c.want) << c.content;
  }

  // The other text fields, and attributes, are not trimmed either.
  auto r = parse(R"(<SCL><Communication><SubNetwork><ConnectedAP>
    <Address><P type=" IP "> 10.0.0.1 </P></Address>
    <GSE><MinTime> 4 </MinTime></GSE></ConnectedAP></SubNetwork></Communication>
    <DataTypeTemplates><EnumType id="E"><EnumVal ord="1"> on </EnumVal></EnumType></DataTypeTemplates></SCL>)");
  ASSERT_TRUE(r) << r.error().Text();
  const ConnectedAP& cap = r->communication->subNetworks.at(0).connectedAPs.at(0);
  // Keeping blanks in an attribute is the opposite of what the numeric attributes do. A comparison
  // such as type == "IP" would therefore not match this entry.
  EXPECT_EQ(cap.address->ps.at(0).type, " IP ");
  EXPECT_EQ(cap.address->ps.at(0).value, " 10.0.0.1 ");
  EXPECT_EQ(cap.gses.at(0).minTime->value, " 4 ");
  EXPECT_EQ(r->dataTypeTemplates->enumTypes.at(0).enumVals.at(0).name, " on ");
}

TEST(Parse, ReferencesMustBeDefined) {
  // Only the five predefined entities and character references exist; an
  // undefined one is a malformed document, not text to keep.
  EXPECT_EQ(parseError("<SCL>\n<IED name='a&foo;b'/></SCL>"),
            "scl: parse t.scd: line 2: attribute name of <IED>: bad reference \"&foo;\"");
  // An ampersand that starts no complete reference is an error too. With no semicolon to end it,
  // the message quotes what follows up to the end of the value, here "&D".
  EXPECT_EQ(parseError("<SCL><IED name='R&D'/></SCL>"),
            "scl: parse t.scd: line 1: attribute name of <IED>: bad reference \"&D\"");
  // A well-formed number is not enough: it must also stand for a character that XML allows. That
  // rules out 0 here and the surrogate D800 in the next check.
  EXPECT_EQ(parseError("<SCL><IED name='&#0;'/></SCL>"),
            "scl: parse t.scd: line 1: attribute name of <IED>: bad reference \"&#0;\"");
  EXPECT_EQ(parseError("<SCL><IED name='&#xD800;'/></SCL>"),
            "scl: parse t.scd: line 1: attribute name of <IED>: bad reference \"&#xD800;\"");
  // For element content the message says "text of <Val>" where the earlier ones say "attribute
  // name of <IED>". The name nbsp is known from HTML but is not one of the five that XML
  // predefines.
  EXPECT_EQ(parseError("<SCL><DataTypeTemplates><DOType><DA><Val>&nbsp;</Val></DA></DOType></DataTypeTemplates>"
                       "</SCL>"),
            "scl: parse t.scd: line 1: text of <Val>: bad reference \"&nbsp;\"");
  // Entities declared in a document type are not expanded either.
  EXPECT_EQ(parseError("<!DOCTYPE SCL [<!ENTITY x 'y'>]><SCL><IED name='&x;'/></SCL>"),
            "scl: parse t.scd: line 1: attribute name of <IED>: bad reference \"&x;\"");
  // Content that is skipped is not examined.
  EXPECT_TRUE(parse("<SCL><Private note='&foo;'>&bar;</Private><IED desc='&baz;'/></SCL>"));
  // Character references keep characters that attribute normalisation
  // would otherwise turn into blanks.
  auto r = parse("<SCL><IED name='a&#9;b&#10;c' type='a\tb\nc'/></SCL>");
  // Both attributes describe the same characters in different ways. In name the tab and line feed
  // are written as references and survive; in type they stand literally in the source, and XML
  // attribute normalisation turns each into a space, giving "a b c".
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ieds.at(0).name, "a\tb\nc");
  EXPECT_EQ(r->ieds.at(0).type, "a b c");
}

// Encoding is checked in several ways: by a byte order mark, by the encoding named in the XML
// declaration, by NUL characters and by the validity of the bytes. The declared name is compared
// without regard to case, but "utf8" without the hyphen is refused, and so is US-ASCII. UTF-16
// without a mark is caught through its NUL bytes. Errors about a mark carry no line number.
TEST(Parse, OnlyUTF8IsRead) {
  using namespace std::string_literals;
  // Texts with embedded NUL bytes need the s suffix, which takes the length from the literal.
  // Without it the string would end at the first NUL, and "<\0S..." would shrink to a single "<".
  // The UTF-32 mark FF FE 00 00 begins with the UTF-16 mark FF FE, so the parser has to rule out
  // the longer one first to name the right encoding.
  struct Case {
    std::string xml;
    std::string err;  // empty: parses
  } cases[] = {
      {"<SCL/>", ""},
      {"<?xml version='1.0'?><SCL/>", ""},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><SCL/>", ""},
      {"<?xml version='1.0' encoding='utf-8' standalone='yes'?>\n<SCL/>", ""},
      {"<?xml version='1.0' encoding='Utf-8'?><SCL/>", ""},
      {"\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?><SCL/>", ""},
      {"\xEF\xBB\xBF<SCL/>", ""},
      {"<?xml version='1.0' encoding='ISO-8859-1'?><SCL/>",
       "line 1: encoding \"ISO-8859-1\" declared: the document must be UTF-8"},
      {"<?xml version='1.0' encoding='UTF-16'?><SCL/>",
       "line 1: encoding \"UTF-16\" declared: the document must be UTF-8"},
      {"<?xml version='1.0' encoding='US-ASCII'?><SCL/>",
       "line 1: encoding \"US-ASCII\" declared: the document must be UTF-8"},
      {"<?xml version='1.0' encoding='utf8'?><SCL/>",
       "line 1: encoding \"utf8\" declared: the document must be UTF-8"},
      {"\xFF\xFE<\0S\0C\0L\0/\0>\0"s, "UTF-16 byte order mark: the document must be UTF-8"},
      {"\xFE\xFF\0<\0S\0C\0L\0/\0>"s, "UTF-16 byte order mark: the document must be UTF-8"},
      {"\xFF\xFE\0\0<\0\0\0"s, "UTF-32 byte order mark: the document must be UTF-8"},
      {"\0\0\xFE\xFF\0\0\0<"s, "UTF-32 byte order mark: the document must be UTF-8"},
      {"<\0S\0C\0L\0/\0>\0"s, "line 1: NUL character (the document must be UTF-8 text)"},
      {"<SCL>\n<IED name='a\0b'/></SCL>"s, "line 2: NUL character (the document must be UTF-8 text)"},
      {"<SCL>\n\n<IED name='caf\xE9'/></SCL>", "line 3: invalid UTF-8"},
      {"<SCL><IED name='\xC0\xAF'/></SCL>", "line 1: invalid UTF-8"},        // overlong
      {"<SCL><IED name='\xED\xA0\x80'/></SCL>", "line 1: invalid UTF-8"},    // surrogate
      {"<SCL><Private>\xFF</Private></SCL>", "line 1: invalid UTF-8"},       // also where skipped
  };
  for (const auto& c : cases) {
    auto r = parse(c.xml);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.xml << ": " << r.error().Text();
    } else {
      // Some expected texts start with a line number and others do not, so the table includes it
      // where it applies and only the common prefix is added here.
      EXPECT_EQ(parseError(c.xml), "scl: parse t.scd: " + c.err) << c.xml;
    }
  }
}

TEST(Parse, MalformedXML) {
  struct Case {
    std::string xml;
    std::string err;
  } cases[] = {
      {"", "line 1, column 1: malformed XML: no root element"},
      {"   \n  ", "line 2, column 3: malformed XML: no root element"},
      {"<SCL>\n  <IED>\n</SCL>",
       "line 3, column 3: malformed XML: end tag does not match start tag, or element not closed"},
      {"<SCL>\n<IED name='x'>",
       "line 2, column 14: malformed XML: end tag does not match start tag, or element not closed"},
      {"<SCL><IED name=x/></SCL>", "line 1, column 16: malformed XML: bad attribute"},
      {"<SCL><IED name='x'/></SCL><", "line 1, column 27: malformed XML: unrecognised markup"},
      {"<SCL><!-- open</SCL>", "line 1, column 20: malformed XML: bad comment"},
      {"<SCL><IED><?xml version='1.0'?></IED></SCL>",
       "line 1, column 16: malformed XML: bad XML declaration or processing instruction"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseError(c.xml), "scl: parse t.scd: " + c.err) << c.xml;
  }
}

// A DOI whose SDI elements nest depth levels deep, with a DAI at the bottom.
std::string nestedSDIs(int depth) {
  std::string body = "<DOI name='D'>";
  for (int i = 0; i < depth; ++i) body += "<SDI name='s" + std::to_string(i + 1) + "'>";
  body += "<DAI name='bottom'><Val>x</Val></DAI>";
  for (int i = 0; i < depth; ++i) body += "</SDI>";
  body += "</DOI>";
  return inLN0(body);
}

// Tests both sides of the limit: exactly MaxSDIDepth levels must parse completely, and one more
// must fail. The number 64 is also written out in the expected name and messages, so changing the
// constant means changing those too.
TEST(Parse, SDINestingIsBounded) {
  auto r = parse(nestedSDIs(MaxSDIDepth));
  ASSERT_TRUE(r) << r.error().Text();
  const SDI* s = &firstLN0(*r).dois.at(0).sdis.at(0);
  // s already stands on level 1, so the loop takes MaxSDIDepth - 1 steps, 63 for a limit of 64,
  // and ends on the innermost SDI, s64. The assertion inside protects the index on the following
  // line.
  for (int level = 1; level < MaxSDIDepth; ++level) {
    ASSERT_EQ(s->sdis.size(), 1u) << level;
    s = &s->sdis[0];
  }
  EXPECT_EQ(s->name, "s64");
  ASSERT_EQ(s->dais.size(), 1u);
  EXPECT_EQ(s->dais[0].vals.at(0).value, "x");

  EXPECT_EQ(parseError(nestedSDIs(MaxSDIDepth + 1)), "scl: parse t.scd: line 1: SDI nested more than 64 levels deep");
  // A hostile depth fails the same way instead of exhausting the stack.
  EXPECT_EQ(parseError(nestedSDIs(100000)), "scl: parse t.scd: line 1: SDI nested more than 64 levels deep");
}

TEST(Parse, RepeatedSingleElementsAddUp) {
  // A second Communication (or SettingControl, Address, ...) adds to the
  // record of the first instead of being dropped.
  auto r = parse(R"(<SCL>
    <Communication><SubNetwork name="a"/></Communication>
    <IED name="I"><AccessPoint><Server><LDevice><LN0>
      <SettingControl numOfSGs="2" actSG="1"/><SettingControl actSG="2"/>
    </LN0></LDevice></Server></AccessPoint></IED>
    <Communication><SubNetwork name="b"/></Communication>
  </SCL>)");
  ASSERT_TRUE(r) << r.error().Text();
  // Lists grow across the repeated elements: "a" from the first Communication, then "b" from the
  // second, although an IED stands between them.
  ASSERT_EQ(r->communication->subNetworks.size(), 2u);
  EXPECT_EQ(r->communication->subNetworks[1].name, "b");
  // Single values are overwritten only by attributes that are present. The second SettingControl
  // has just actSG="2", so actSG goes from 1 to 2 while numOfSGs keeps the 2 of the first element
  // instead of falling back to 0.
  EXPECT_EQ(firstLN0(*r).settingControl->numOfSGs, 2);
  EXPECT_EQ(firstLN0(*r).settingControl->actSG, 2);
}

// Errors are layered. The outer text is "scl: parse ", the path, a colon and the text of its
// cause, so a caller can show the whole message or take only the part without the path.
TEST(Parse, ErrorNamesThePathAndKeepsTheCause) {
  auto r = Parse("<Foo/>", "some/dir/x.icd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "scl: parse some/dir/x.icd: line 1: root element is <Foo>, not <SCL>");
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Text(), "line 1: root element is <Foo>, not <SCL>");

  r = Parse(inLN0("<SettingControl numOfSGs='300'/>"), "x.icd");
  ASSERT_FALSE(r);
  // The number parser's error stays reachable under the decoder's.
  ASSERT_NE(r.error().Cause(), nullptr);
  // Each level is asserted before the next one is followed, since Cause is compared with null and
  // then dereferenced. Here the chain is file, then attribute, then number.
  ASSERT_NE(r.error().Cause()->Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Cause()->Text(), "parsing \"300\": value out of range");
}

// OSTREL_SOURCE_DIR has to be defined as a string by the build. The trailing slash lets the tests
// append relative names directly, and reading from the source tree makes them independent of the
// working directory.
const std::string kTestData = std::string(OSTREL_SOURCE_DIR) + "/testdata/";

// Relies on scl/namespaces.scd in the test data holding exactly one IED, named NS1.
TEST(ParseFile, ReadsAFile) {
  auto r = ParseFile(kTestData + "scl/namespaces.scd");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->ieds.size(), 1u);
  EXPECT_EQ(r->ieds[0].name, "NS1");
}

// Opening and reading fail with different words. A missing file is an "open" error, and its cause
// repeats the message without the "scl: " prefix. The outer text is built from the system's own
// description of the error code.
TEST(ParseFile, FileErrors) {
  std::string missing = kTestData + "scl/no-such-file.scd";
  auto r = ParseFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "scl: open " + missing + ": " + std::system_category().message(ENOENT));
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Text(), "open " + missing + ": No such file or directory");

  // A directory can be opened for reading on Linux, and the failure comes only with the first
  // read. That is why this message says "read" and carries the text for EISDIR.
  r = ParseFile(kTestData + "scl");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "scl: read " + kTestData + "scl: " + std::system_category().message(EISDIR));
}

// Content errors in a file must read as they do for a string, with the full path given to
// ParseFile in place of the document name. The two files fail at different points, one at its
// declared encoding and one at its byte order mark, so only the first message has a line number.
TEST(ParseFile, DecoderErrorsNameTheFile) {
  std::string latin1 = kTestData + "scl/bad_encoding_latin1.scd";
  auto r = ParseFile(latin1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "scl: parse " + latin1 + ": line 1: encoding \"ISO-8859-1\" declared: the document must be UTF-8");

  std::string utf16 = kTestData + "scl/bad_encoding_utf16.scd";
  r = ParseFile(utf16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "scl: parse " + utf16 + ": UTF-16 byte order mark: the document must be UTF-8");
}

}  // namespace
}  // namespace ostrel::scl
