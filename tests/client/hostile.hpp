// A hostile device for client and explorer tests: the scripted server of
// scripted.hpp answering the services a client discovers with (Identify,
// GetNameList, GetVariableAccessAttributes, FileDirectory, ReadJournal)
// from functions, so that a test can put any text into any name, or keep
// sending fresh pages for ever.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "client/scripted.hpp"
#include "mms/services_file.hpp"
#include "mms/services_journal.hpp"
#include "mms/services_var.hpp"

namespace ostrel::client::testing {

inline constexpr uint32_t kGetNameList = 1;
inline constexpr uint32_t kIdentify = 2;
inline constexpr uint32_t kTypeOf = 6;
inline constexpr uint32_t kReadJournal = 65;
inline constexpr uint32_t kFileDirectory = 77;

// The answers of a hostile device, each a function of the request (unset:
// the request is rejected).
struct HostileDevice {
  mms::IdentifyResponse identity;
  // A page of names for (object class, domain, continueAfter).
  std::function<mms::Page<std::string>(const mms::GetNameListRequest&)> names;
  // The type of a named variable (by item).
  std::function<mms::TypeSpec(std::string_view item)> typeOf;
  // A page of the directory.
  std::function<mms::FileDirectoryResponse(const mms::FileDirectoryRequest&)> directory;
  // A page of a journal.
  std::function<mms::ReadJournalResponse(const mms::ReadJournalRequest&)> journal;

  // Requests of each service, counted as they arrive.
  std::atomic<size_t> nameRequests{0}, typeRequests{0}, directoryRequests{0}, journalRequests{0};

  // Installs the answers as ied's handler of other services.
  void Serve(ScriptedIED& ied) {
    ied.other = [this](const mms::Request& r) -> Result<std::vector<uint8_t>> { return answer(r); };
  }

  // Answers that put t into everything the device names: its identity; a
  // logical device LD<t>; a report, a log and a setting-group control
  // block, a dataset and a controllable object XCBR1.Pos<t> whose type has
  // one component stVal<t>; a file COMTRADE/<t>.cfg; a log entry tagged
  // stVal<t>.
  void NameEverything(const std::string& t) {
    identity = {"ACME" + t, "IED", "1"};
    names = [t](const mms::GetNameListRequest& r) {
      mms::Page<std::string> p;
      if (r.objectClass == mms::kObjectClassDomain) {
        p.items = {"LD" + t};
      } else if (r.objectClass == mms::kObjectClassNamedVariableList) {
        p.items = {"LLN0$DS" + t};
      } else {
        p.items = {"LLN0",         "LLN0$RP$urcb" + t,           "LLN0$LG$log" + t, "XCBR1$CO$Pos" + t + "$Oper",
                   "XCBR1$ST$Pos" + t, "XCBR1$ST$Pos" + t + "$stVal", "LN" + t + "$SP$SGCB"};
      }
      return p;
    };
    typeOf = [t](std::string_view) {
      std::vector<mms::Component> cs;
      cs.emplace_back("stVal" + t, mms::TypeSpec::Of(mms::Type::Boolean));
      return mms::TypeSpec::StructOf(std::move(cs));
    };
    directory = [t](const mms::FileDirectoryRequest&) {
      mms::FileDirectoryResponse r;
      r.listOfDirectoryEntry = {mms::FileEntry{"COMTRADE/" + t + ".cfg", 10, Time()}};
      return r;
    };
    journal = [t](const mms::ReadJournalRequest&) {
      mms::ReadJournalResponse r;
      r.listOfJournalEntry = {
          mms::JournalEntry{{1}, Time::Unix(1'700'000'000), {{"stVal" + t, mms::Value::NewBool(true)}}}};
      return r;
    };
  }

 private:
  static Result<std::vector<uint8_t>> rejected() {
    return Fail(mms::ToError(mms::ServiceError{mms::RejectConfirmedRequestPDU, 1, true, ""}));
  }

  Result<std::vector<uint8_t>> answer(const mms::Request& r) {
    switch (r.service) {
      case kIdentify: return mms::Encode(identity).Encode();
      case kGetNameList: {
        mms::GetNameListRequest req;
        if (!names || !mms::DecodeRequest(r.content, req)) return rejected();
        ++nameRequests;
        mms::Page<std::string> page = names(req);
        mms::GetNameListResponse resp;
        resp.names.assign(page.items.begin(), page.items.end());
        resp.moreFollows = page.moreFollows;
        return mms::Encode(resp).Encode();
      }
      case kTypeOf: {
        mms::GetVariableAccessAttributesRequest req;
        if (!typeOf || !mms::DecodeRequest(r.content, req)) return rejected();
        ++typeRequests;
        mms::GetVariableAccessAttributesResponse resp;
        resp.typeSpecification = typeOf(req.name.item);
        return mms::Encode(resp).Encode();
      }
      case kFileDirectory: {
        mms::FileDirectoryRequest req;
        if (!directory || !mms::DecodeRequest(r.content, req)) return rejected();
        ++directoryRequests;
        return mms::Encode(directory(req)).Encode();
      }
      case kReadJournal: {
        mms::ReadJournalRequest req;
        if (!journal || !mms::DecodeRequest(r.content, req)) return rejected();
        ++journalRequests;
        return mms::Encode(journal(req)).Encode();
      }
      default: return rejected();
    }
  }
};

// A device answering as dev does (and as setup adds), on 127.0.0.1, and a
// client associated with it. The client goes first.
struct Served {
  ScriptedIED ied;
  std::unique_ptr<ScriptedServer> server;
  std::unique_ptr<Client> client;

  explicit Served(HostileDevice& dev, const std::function<void(ScriptedIED&)>& setup = {}) {
    dev.Serve(ied);
    if (setup) setup(ied);
    server = std::make_unique<ScriptedServer>(ied);
    client = dial(*server);
  }
  ~Served() { client.reset(); }
};

// Texts a device may send to take over a terminal, by what they try.
struct HostileText {
  const char* what;
  std::string text;
  // How the client shows it: the text with every control written as its escape.
  std::string shown;
};

inline const std::vector<HostileText>& HostileTexts() {
  static const std::vector<HostileText> texts = {
      {"clear the screen and home the cursor", "X\x1b[2J\x1b[H", "X\\x1b[2J\\x1b[H"},
      {"repaint a row", "Pos\x1b[5;1Hoff", "Pos\\x1b[5;1Hoff"},
      {"set the clipboard (OSC 52)", "n\x1b]52;c;cm0gLXJmIH4=\x07", "n\\x1b]52;c;cm0gLXJmIH4=\\a"},
      {"set the window title", "\x1b]0;owned\x1b\\", "\\x1b]0;owned\\x1b\\"},
      {"C1 control sequence introducer", "a\xc2\x9b" "31mb", "a\\u009b31mb"},
      {"right-to-left override", "file\xe2\x80\xaetxt.exe", "file\\u202etxt.exe"},
      {"carriage return and bell", "ok\r\afake", "ok\\r\\afake"},
      {"invalid UTF-8", "x\xff\xfe", "x\\xff\\xfe"},
  };
  return texts;
}

}  // namespace ostrel::client::testing
