// Discovery of a device's objects from its MMS name lists (ISO 9506
// GetNameList, IEC 61850-8-1 naming): the walk over the domains (one per
// logical device) and the named variables or named variable lists of each,
// and the rules that turn MMS item names into object references of report,
// log and setting-group control blocks, datasets and controllable objects.
//
// The rules are plain functions of (domain, item) so that they can be
// checked without a device; the walk takes the name-list request as a
// function for the same reason.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/client.hpp"
#include "model/reference.hpp"

namespace ostrel::explorer {

// The names of objectClass in domain (empty domain: the device scope), in
// the device's order.
using nameLister = std::function<Result<std::vector<std::string>>(int objectClass, const std::string& domain)>;

// GetNameList on the client's MMS connection with ctx. The client must
// outlive the lister.
nameLister mmsLister(client::Client& cl, const Context& ctx);

// Turns one item of a domain into a reference (or nothing) and adds it to
// out; it may look at out (to drop duplicates).
using namePicker = std::function<void(const std::string& domain, const std::string& item,
                                      std::vector<model::ObjectReference>& out)>;

// The walk: the domains, then for each domain in order the names of
// objectClass, each handed to pick. A failing domain list is the error; a
// domain whose own list fails contributes nothing.
[[nodiscard]] Result<std::vector<model::ObjectReference>> walkNames(const nameLister& list, int objectClass,
                                                                    const namePicker& pick);

// A report control block: exactly LN$RP$name or LN$BR$name gives
// domain/LN.RP.name or domain/LN.BR.name.
[[nodiscard]] std::optional<model::ObjectReference> rcbRef(std::string_view domain, std::string_view item);
// A dataset (named variable list): LN$name, cut at the first "$", gives
// domain/LN.name; an item without "$" gives nothing.
[[nodiscard]] std::optional<model::ObjectReference> datasetRef(std::string_view domain, std::string_view item);
// A controllable object: LN$CO$DO[$SDO...]$Oper (more than three parts)
// gives domain/LN.DO[.SDO...].
[[nodiscard]] std::optional<model::ObjectReference> controlRef(std::string_view domain, std::string_view item);
// A setting-group control block: an item longer than 7 bytes ending in
// "$SP$SGCB" gives domain/<first part>.SP.SGCB.
[[nodiscard]] std::optional<model::ObjectReference> sgcbRef(std::string_view domain, std::string_view item);
// A log control block: exactly LN$LG$name gives domain/LN.LG.name.
[[nodiscard]] std::optional<model::ObjectReference> logRef(std::string_view domain, std::string_view item);

// A picker that adds every reference rule gives; with unique, a reference
// already in out is not added again.
namePicker pickWith(std::optional<model::ObjectReference> (*rule)(std::string_view, std::string_view),
                    bool unique = false);

}  // namespace ostrel::explorer
