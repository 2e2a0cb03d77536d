/*
 * Turns the configured report controls of a model into live control blocks. For each instance it
 * builds a data object whose attributes start from the configuration, with defaults filled in, and
 * appends it to the logical node. Beside it goes an rcbState holding the block's names, its own
 * copy of the configuration and raw pointers into that object. The node owns the object and the
 * caller owns the state, so the model must outlive the states.
 */
#include "server/rcb.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ostrel::server {

namespace {

using model::FC;
using mms::Value;

model::DataAttribute leaf(std::string name, FC fc, Value v) {
  model::DataAttribute a;
  a.name = std::move(name);
  a.fc = fc;
  // The type is taken before v is moved from on the next line; swapping the two would read a
  // moved-from value.
  a.kind = v.Type();
  a.value = std::move(v);
  return a;
}

// An attribute the server keeps and clients only read (IEC 61850-7-2).
model::DataAttribute shown(std::string name, FC fc, Value v) {
  model::DataAttribute a = leaf(std::move(name), fc, std::move(v));
  a.valKind = model::ValKind::RO;
  return a;
}

// The block object of one instance, attributes in the order IEC 61850-8-1
// gives for a BRCB or URCB.
std::unique_ptr<model::DataObject> blockObject(const model::LogicalDevice& ld, const model::LogicalNode& ln,
                                               const model::ReportControl& rc, std::string instance, bool owner) {
  const bool buffered = rc.buffered;
  const FC fc = buffered ? FC::BR : FC::RP;
  std::string rptID = rc.rptID;
  // The default identifier leaves out the instance number, so the instances of one control share
  // it: control urcbA in LLN0 of LD1 gives LD1/LLN0$RP$urcbA for both urcbA01 and urcbA02.
  if (rptID.empty()) rptID = fmt::format("{}/{}${}${}", ld.name, ln.name, buffered ? "BR" : "RP", rc.name);
  std::string datSet = rc.dataSet.empty() ? std::string() : fmt::format("{}/{}${}", ld.name, ln.name, rc.dataSet);
  uint16_t opt = rc.optFlds.bits != 0 ? rc.optFlds.bits : kDefaultOptFlds;
  // Added to configured options as well as to the default: 286 (0x11E) with 0xC4 becomes 0x1DE.
  if (buffered) opt |= kBufferedOptFlds;
  uint8_t trg = rc.trgOps.bits != 0 ? rc.trgOps.bits : kDefaultTrgOps;

  auto o = std::make_unique<model::DataObject>();
  o->name = std::move(instance);
  auto& a = o->attributes;
  // Both sizes include the optional Owner: 14 attributes plus one when buffered, 11 plus one
  // otherwise.
  a.reserve(buffered ? 15 : 12);
  a.push_back(leaf("RptID", fc, Value::NewVisibleString(rptID)));
  a.push_back(leaf("RptEna", fc, Value::NewBool(false)));
  if (!buffered) a.push_back(leaf("Resv", fc, Value::NewBool(false)));
  a.push_back(leaf("DatSet", fc, Value::NewVisibleString(datSet)));
  a.push_back(shown("ConfRev", fc, Value::NewUint32(rc.confRev)));
  a.push_back(leaf("OptFlds", fc, model::OptFlds(opt).Value()));
  a.push_back(leaf("BufTm", fc, Value::NewUint32(rc.bufTime)));
  a.push_back(shown("SqNum", fc, Value::NewUint32(0)));
  a.push_back(leaf("TrgOps", fc, model::TrgOps(trg).Value()));
  a.push_back(leaf("IntgPd", fc, Value::NewUint32(rc.intgPd)));
  a.push_back(leaf("GI", fc, Value::NewBool(false)));
  if (buffered) {
    a.push_back(leaf("PurgeBuf", fc, Value::NewBool(false)));
    a.push_back(leaf("EntryID", fc, Value::NewOctetString(std::string(8, '\0'))));
    a.push_back(shown("TimeofEntry", fc, Value::NewBinaryTime(Time::Unix(0))));
    a.push_back(leaf("ResvTms", fc, Value::NewInt64(0)));
  }
  if (owner) {
    // The address of the association that holds the block; empty while
    // nobody does. Shown, never written.
    a.push_back(shown("Owner", fc, Value::NewOctetString(std::string_view())));
  }
  return o;
}

}  // namespace

// The zero byte keeps the two parts apart: without it, "AB" with "C" and "A" with "BC" would give
// the same key.
std::string blockKey(std::string_view domain, std::string_view item) {
  std::string k;
  k.reserve(domain.size() + 1 + item.size());
  k += domain;
  k += '\0';
  k += item;
  return k;
}

std::vector<std::unique_ptr<rcbState>> materialiseRCBs(model::Model& m) {
  std::vector<std::unique_ptr<rcbState>> out;
  for (auto& ld : m.devices) {
    for (auto& ln : ld->nodes) {
      // The node's data objects grow below; its list of control blocks,
      // walked here, does not.
      for (const model::ReportControl& rc : ln->reportControls) {
        // A count of zero or below still yields one instance, numbered 01.
        const int max = std::max(rc.rptEnabled, 1);
        for (int l = 1; l <= max; ++l) {
          auto st = std::make_unique<rcbState>();
          // The number is padded to at least two digits: brcbA becomes brcbA01, and instance 100
          // becomes brcbA100.
          std::string instance = fmt::format("{}{:02}", rc.name, l);
          st->domain = ld->name;
          st->item = fmt::format("{}${}${}", ln->name, rc.buffered ? "BR" : "RP", instance);
          st->ln = ln.get();
          st->rc = rc;
          if (!rc.dataSet.empty()) {
            // Kept as domain and item apart, whereas the DatSet attribute holds the joined form
            // LD1/LLN0$ds.
            st->datasetDomain = ld->name;
            st->datasetItem = ln->name + "$" + rc.dataSet;
          }
          // Moves instance away, so st->item has to be built before this.
          ln->objects.push_back(blockObject(*ld, *ln, rc, std::move(instance), m.reportOwner));
          st->obj = ln->objects.back().get();
          // The object's attribute list is complete and never changes again,
          // so these pointers stay valid.
          auto find = [&](std::string_view n) { return st->obj->Attribute(n); };
          // Lookups of attributes this kind of block lacks leave null: Resv when buffered,
          // PurgeBuf, EntryID, TimeofEntry and ResvTms when not, Owner unless the model asks for
          // it. Check these before use.
          st->attr.rptID = find("RptID");
          st->attr.rptEna = find("RptEna");
          st->attr.datSet = find("DatSet");
          st->attr.confRev = find("ConfRev");
          st->attr.optFlds = find("OptFlds");
          st->attr.intgPd = find("IntgPd");
          st->attr.gi = find("GI");
          st->attr.purgeBuf = find("PurgeBuf");
          st->attr.entryID = find("EntryID");
          st->attr.timeofEntry = find("TimeofEntry");
          st->attr.resv = find("Resv");
          st->attr.resvTms = find("ResvTms");
          st->attr.trgOps = find("TrgOps");
          st->attr.bufTm = find("BufTm");
          st->attr.owner = find("Owner");
          out.push_back(std::move(st));
        }
      }
    }
  }
  return out;
}

}  // namespace ostrel::server
