/*
 * Builds the JSON for values and reports and turns it into text. reportJSON calls valueJSON for
 * each entry with that entry's reference, and valueJSON calls itself for the members of structures
 * and arrays. The reference is what lets names be added beside raw values. The ordered JSON type
 * keeps keys in the order they are inserted, so "type" comes first in a value.
 */
#include "ostrel/cli_json.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/time.hpp"
#include "ostrel/valuetext.hpp"

namespace ostrel::explorer {

using json = nlohmann::ordered_json;

namespace {

// Bit 0 is the leftmost digit: three bits with 0 and 2 set give "101".
std::string bitDigits(const mms::Value& v) {
  std::string out;
  out.reserve(v.BitLen());
  for (uint32_t i = 0; i < v.BitLen(); ++i) out.push_back(v.Bit(i) ? '1' : '0');
  return out;
}

json timeJSON(Time t) { return t.IsZero() ? json(nullptr) : json(FormatRFC3339(t)); }

}  // namespace

json valueJSON(const mms::Value& v, const model::ObjectReference& ref) {
  // An absent value is a bare null without a "type", unlike a present value of a type not handled
  // below, which has "type" alone.
  if (!v.Present()) return nullptr;
  json out{{"type", mms::String(v.Type())}};
  switch (v.Type()) {
    case mms::Type::Boolean: out["value"] = v.Bool(); break;
    case mms::Type::Integer: {
      out["value"] = v.Int64();
      // The number is kept in "value" in any case; "name" is added only when the lookup finds one.
      if (auto name = enumNameOf(enumNamesFor(ref), v.Int64())) out["name"] = *name;
      break;
    }
    case mms::Type::Unsigned: out["value"] = v.Uint64(); break;
    case mms::Type::Float32:
    // JSON has no NaN or infinity, and the library writes such numbers as null when dumping.
    case mms::Type::Float64: out["value"] = v.Float64(); break;
    case mms::Type::BitString: {
      out["value"] = bitDigits(v);
      // Type, bit length and reference together choose the naming, and the raw digits stay in
      // "value" whichever case is taken.
      const valueShape shape{v.Type(), v.BitLen(), ref};
      switch (bitNamesFor(shape)) {
        case bitNames::Quality: {
          auto q = nameQuality(v);
          out["quality"] = {{"validity", q.validity}, {"flags", q.flags}};
          break;
        }
        case bitNames::Dbpos: out["name"] = nameDbpos(v); break;
        case bitNames::Tcmd: out["name"] = nameTcmd(v); break;
        case bitNames::None: break;
      }
      break;
    }
    case mms::Type::OctetString: out["value"] = Hex(v.Bytes()); break;
    case mms::Type::VisibleString:
    case mms::Type::MMSString:
    case mms::Type::GeneralizedTime: out["value"] = v.Text(); break;
    case mms::Type::UTCTime:
    case mms::Type::BinaryTime: out["value"] = timeJSON(v.Time()); break;
    case mms::Type::Structure:
    case mms::Type::Array: {
      json items = json::array();
      // Members are converted with an empty reference, so the parent's ref does not give them
      // names.
      for (const auto& c : v.Children()) items.push_back(valueJSON(c));
      out["value"] = std::move(items);
      break;
    }
    case mms::Type::DataAccessError:
      // Falls back to ObjectInvalidated when the value carries no error code, so "error" is
      // present for this type; there is no "value" key.
      out["error"] = mms::String(v.AccessError().value_or(mms::DataAccessError::ObjectInvalidated));
      break;
    default: break;
  }
  return out;
}

json reportJSON(const client::Report& r, const model::ObjectReference& rcb) {
  json entries = json::array();
  for (const auto& e : r.entries) {
    json reasons = json::array();
    const std::string rs = e.reason.String();
    // "none" becomes an empty array, not an array holding "none"; a text such as "a|b" becomes two
    // elements.
    if (rs != "none") {
      for (auto part : Split(rs, '|')) reasons.push_back(part);
    }
    entries.push_back({{"index", e.index},
                       {"ref", e.ref.Empty() ? json(nullptr) : json(e.ref.String())},
                       {"fc", e.fc == model::FC::None ? json(nullptr) : json(model::String(e.fc))},
                       {"reason", reasons},
                       {"value", valueJSON(e.value, e.ref)}});
  }
  return {{"rcb", rcb.String()},
          {"rpt_id", r.rptID},
          {"seq_num", r.seqNum},
          {"data_set", r.dataSet},
          {"conf_rev", r.confRev},
          {"time_of_entry", timeJSON(r.timeOfEntry)},
          {"entry_id", Hex(r.entryID)},
          {"buf_ovfl", r.bufOvfl},
          {"sub_seq_num", r.subSeqNum},
          {"more_follows", r.moreFollows},
          {"partial", r.partial},
          {"entries", entries}};
}

// An indent of -1 keeps the document free of line breaks, which JSON Lines needs. The library's
// default handler would throw on invalid UTF-8.
std::string dumpJSON(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace ostrel::explorer
