// The IEC 61850 client (IEC 61850-7-2 services mapped onto MMS by IEC
// 61850-8-1): an association to a server, reads and writes of data
// attributes named by object reference and functional constraint,
// discovery of the server's data model from its MMS name lists and variable
// type descriptions, controls, reporting, datasets, setting groups, files
// and logs.
//
// The programs use the Client alone: it offers everything they need (the
// server's identity, its logical devices and their datasets, controls and
// control blocks), so that they never speak MMS themselves.
//
// Threads: a Client may be used from several threads at once; each call is
// an independent request on the shared MMS connection, bounded by the
// Context it is given (the only time-out of a request). Discovery runs its
// requests one after the other.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "base/time.hpp"
#include "client/control.hpp"
#include "client/dataset.hpp"
#include "client/file.hpp"
#include "client/limits.hpp"
#include "client/report.hpp"
#include "client/settinggroup.hpp"
#include "mms/conn.hpp"
#include "model/fc.hpp"
#include "model/nodes.hpp"
#include "model/reference.hpp"
#include "net/tls.hpp"
#include "value/value.hpp"

namespace ostrel::client {

// The server's answer to Identify: vendor, model and revision.
using Identity = mms::IdentifyResponse;
// One entry of a file directory: name, size and modification time.
struct FileEntry {
  // The device's name, made printable (Printable).
  std::string name;
  // Bytes, as the device announced it.
  uint32_t size = 0;
  // The zero time when the device gave none.
  Time lastModified;
  // The device's name held characters that name shows escaped: the file is
  // listed, but it is no name to open the file by or to save it under.
  bool escaped = false;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// How Download bounds a transfer.
struct DownloadLimits {
  // The hard limit: the transfer fails once more bytes would arrive.
  uint64_t maxBytes = kMaxDownload;
  // The size the directory announced for the file; absent: the size the
  // device gives when the file is opened. The transfer fails once it goes
  // past that size plus a margin (DownloadMargin).
  std::optional<uint64_t> announced;
};

// The bytes a file may grow by beyond its announced size while it is
// downloaded (a log that is being written): 64 KiB plus an eighth.
[[nodiscard]] constexpr uint64_t DownloadMargin(uint64_t announced) { return 64 * 1024 + announced / 8; }

// Receives the bytes of a download, chunk by chunk, in order.
using DownloadSink = std::function<Status(std::span<const uint8_t> chunk)>;

// What a log query brought.
struct LogQuery {
  std::vector<mms::JournalEntry> entries;
  // The ReadJournal exchanges it took.
  size_t pages = 0;
};
// One entry of a log: its entry identifier, time and the tagged values it holds.
using LogEntry = mms::JournalEntry;

// The error a server answered a request with (a confirmed-ErrorPDU or a
// reject), as found with As<ServiceError>(err), and the name of its class.
using ServiceError = mms::ServiceError;
using mms::ErrorClassName;

// What the association was opened with: the parameters the server's
// Initiate response gave, and the names of the services it offers.
struct Association {
  int32_t maxPDUSize = 0;  // the negotiated local detail
  int64_t maxServOutstanding = 0;
  int64_t nestingLevel = 0;
  std::vector<std::string> services;  // ISO 9506 names ("read", "write", ...)
};

// How Dial sets the association up: TLS, password, Initiate parameters,
// connect time-out and logger (designated initialisers:
// {.password = p, .connectTimeout = 5s}).
using Options = mms::Options;

class Client;

namespace detail {
class reportRouter;
// The MMS connection of c (client/internal.hpp).
mms::Conn& mmsConn(Client& c);
// Where the information reports of c's connection go (client/router.hpp).
reportRouter& router(Client& c);
struct reportRegistry;
}  // namespace detail

class Client {
 public:
  // Takes the connection's information reports over (they reach the
  // subscriptions of EnableReporting and the controls).
  explicit Client(std::unique_ptr<mms::Conn> mc);
  ~Client();

  // Closes the MMS connection (mms::Conn::Close).
  [[nodiscard]] Status Close() { return mc_->Close(); }

  // The value of the attribute ref names under fc. A data-access failure is
  // returned as mms::ToError(code) (As<mms::DataAccessError>); an answer
  // without any result as object-non-existent. Transport, service and
  // context errors are returned unchanged.
  [[nodiscard]] Result<mms::Value> Read(const Context& ctx, const model::ObjectReference& ref, model::FC fc);
  // Read without waiting: done receives what Read would return, on the
  // connection's reader thread (or on this thread when the request cannot
  // be sent), as mms::Conn::Start describes. Many reads may be in flight
  // without a thread each; ctx bounds the send only.
  void StartRead(const Context& ctx, const model::ObjectReference& ref, model::FC fc,
                 std::function<void(Result<mms::Value>)> done);
  // Writes value to the attribute ref names under fc; a data-access failure
  // is returned as mms::ToError(code), other errors unchanged.
  [[nodiscard]] Status Write(const Context& ctx, const model::ObjectReference& ref, model::FC fc,
                             const mms::Value& value);

  // The server's data model, built from the name list of domains (one
  // logical device each, in server order), the named variables of each
  // domain and one variable-attributes request per (logical node, FC, data
  // object). The model's name is that of its first device. Nodes come out
  // sorted by name; every name is printable. A variable-attributes request
  // that the server answers with an error (or with an answer that cannot
  // be read) leaves that data object's attributes out; errors of the name
  // lists, of the connection and of the context end discovery, and no
  // partial model is returned. Limits (errors wrapping ErrLimit): a name
  // list longer than kMaxNames, a type that describes more than
  // kMaxTypeSize values, a model of more than kMaxModelSize elements; each
  // is refused before it is built.
  [[nodiscard]] Result<std::unique_ptr<model::Model>> RetrieveModel(const Context& ctx);

  // The server's vendor, model and revision (Identify), printable. A text
  // the server leaves out is empty.
  [[nodiscard]] Result<Identity> Identify(const Context& ctx);

  // The names of the server's domains (logical devices), in server order,
  // printable; more than kMaxNames fail with an error that wraps ErrLimit.
  [[nodiscard]] Result<std::vector<std::string>> LogicalDevices(const Context& ctx);

  // The negotiated parameters of the association.
  [[nodiscard]] Association AssociationParameters() const;

  // The functional constraints under which ref (LD/LN.DO[.DA...]) names
  // data, in FC order; empty when it names nothing. Read from the named
  // variables of the logical device, asked for once per device and kept
  // for the life of the client. Errors: those of that name list.
  [[nodiscard]] Result<std::vector<model::FC>> FunctionalConstraints(const Context& ctx,
                                                                     const model::ObjectReference& ref);

  // The type of what ref names under fc (GetVariableAccessAttributes).
  [[nodiscard]] Result<mms::TypeSpec> TypeOf(const Context& ctx, const model::ObjectReference& ref, model::FC fc);

  // ---- Directory of a logical device (directory.cpp) ----
  //
  // Read from the MMS names of the device ld (its named variables, or for
  // datasets its named variable lists), in the server's order, printable;
  // the error of that name list otherwise (more than kMaxNames: an error
  // that wraps ErrLimit).

  // Report control blocks: LD/LN.RP.name and LD/LN.BR.name.
  [[nodiscard]] Result<std::vector<model::ObjectReference>> ReportControlBlocks(const Context& ctx,
                                                                              std::string_view ld);
  // Log control blocks: LD/LN.LG.name.
  [[nodiscard]] Result<std::vector<model::ObjectReference>> LogControlBlocks(const Context& ctx, std::string_view ld);
  // Setting-group control blocks: LD/LN.SP.SGCB.
  [[nodiscard]] Result<std::vector<model::ObjectReference>> SettingGroupControlBlocks(const Context& ctx,
                                                                                    std::string_view ld);
  // Controllable data objects (those with an Oper): LD/LN.DO[.SDO...], each once.
  [[nodiscard]] Result<std::vector<model::ObjectReference>> ControlObjects(const Context& ctx, std::string_view ld);
  // Datasets: LD/LN.name.
  [[nodiscard]] Result<std::vector<model::ObjectReference>> DataSets(const Context& ctx, std::string_view ld);
  // The members of the dataset ref (LD/LN.name) with their FCs, in dataset
  // order, without values (GetNamedVariableListAttributes). Errors of the
  // request unchanged.
  [[nodiscard]] Result<DataSet> DataSetDirectory(const Context& ctx, const model::ObjectReference& ref);

  // ---- Controls (control.cpp) ----

  // The control object of ref (LD/LN.DO, or deeper for a sub-object). Its
  // control model is read from ref.ctlModel [CF]; when that read fails the
  // model is direct-with-normal-security. Error only for a reference
  // without node and data object:
  // "client: control reference "<name>" must be LD/LN.DO".
  [[nodiscard]] Result<std::unique_ptr<ControlObject>> ControlFor(const Context& ctx,
                                                                  const model::ObjectReference& ref);

  // ---- Reporting (report.cpp) ----

  // The image of the report control block ref (LD/LN.BR.name or
  // LD/LN.RP.name): RptID, DatSet, ConfRev, OptFlds, TrgOps and IntgPd,
  // each read by itself; an attribute that cannot be read stays zero.
  // Never fails.
  [[nodiscard]] RCB GetRCB(const Context& ctx, const model::ObjectReference& ref);

  // Configures and enables the block: writes OptFlds, TrgOps, IntgPd and
  // (buffered blocks) EntryID from rcb, each only when set, registers the
  // block's subscription and writes RptEna true. Every information report
  // is matched to a subscription by its RptID (the block's rptID; when a
  // device sends the block's reference instead, LD/LN$RP$name or
  // LD/LN.RP.name, that), decoded against the block's dataset members
  // (learnt first from the server; without them entries carry no
  // reference), segments assembled (Report::partial), and handed to
  // onReport on the connection's reader thread, one at a time: onReport
  // must return quickly and must not wait for a response on this
  // connection. A report that does not decode, or whose inclusion bit
  // string does not fit the dataset, is dropped and counted
  // (ReportSubscription::Dropped).
  //
  // One subscription per block: several blocks may be enabled on one
  // connection, each delivering to its own callback; enabling a block again
  // replaces its subscription.
  //
  // Errors: "client: RCB write <text>: <cause>" (attribute, DataAccessError) when
  // the server refuses a write; transport, service and context errors
  // unchanged. A failure stops at that write; after a failed RptEna write
  // nothing is delivered.
  [[nodiscard]] Result<std::shared_ptr<ReportSubscription>> EnableReporting(
      const Context& ctx, RCB rcb, std::function<void(const Report&)> onReport);

  // Asks for a general interrogation: writes GI true. Errors as for
  // EnableReporting.
  [[nodiscard]] Status TriggerGI(const Context& ctx, const RCB& rcb);

  // ---- Datasets, setting groups, files and logs ----

  // The members of the dataset ref (LD/LN.name) with their values, in
  // dataset order. Members the server cannot read keep their
  // data-access-error values. Errors of the two requests unchanged.
  [[nodiscard]] Result<DataSet> ReadDataSet(const Context& ctx, const model::ObjectReference& ref);

  // The setting-group control block ref (LD/LLN0.SP.SGCB) with NumOfSG,
  // ActSG and EditSG. Errors: those of reading NumOfSG (its
  // DataAccessError, or "client: SGCB attribute NumOfSG missing" for an
  // empty answer); ActSG and EditSG stay 0 when they cannot be read.
  [[nodiscard]] Result<std::unique_ptr<SettingGroup>> SettingGroups(const Context& ctx,
                                                                    const model::ObjectReference& ref);

  // Opens the file name (FileOpen) for reading as a stream; the stream uses
  // ctx for all its requests. Errors of FileOpen unchanged.
  [[nodiscard]] Result<std::unique_ptr<FileReader>> OpenFile(const Context& ctx, std::string_view name);
  // Streams the file name into sink: open, read to the end, close (also
  // after a failed read; a close error is not reported). A failed open
  // sends no FileClose. Returns the number of bytes, or the first error:
  // those of the file services and of sink unchanged, and (wrapping
  // ErrLimit) "client: file <name> is larger than the limit of <n> bytes"
  // and "client: file <name> goes on past the <n> bytes announced for it"
  // when the device sends more than limits allow; the chunk that would go
  // past a limit is not handed to sink.
  [[nodiscard]] Result<uint64_t> Download(const Context& ctx, std::string_view name, const DownloadSink& sink,
                                          const DownloadLimits& limits = {});
  // The whole content of the file name in memory (Download with the
  // default limits).
  [[nodiscard]] Result<std::vector<uint8_t>> ReadFile(const Context& ctx, std::string_view name);
  // The directory entries whose names match pattern (empty for all), every
  // page, their names made printable. More than kMaxDirectoryEntries fail
  // with an error that wraps ErrLimit.
  [[nodiscard]] Result<std::vector<FileEntry>> FileDirectory(const Context& ctx, std::string_view pattern);

  // The entries of the log that the log control block ref (LD/LN.LG.name)
  // writes, between start and end, in order, their tags made printable:
  // ReadJournal asked again after the last entry received while the device
  // says that more follow. The journal is the one the block's LogRef names
  // ("LD/LLN0$EventLog": the journal LLN0$EventLog of the domain LD); when
  // LogRef is empty or the device does not give it (a data-access error, a
  // service error or reject), the journal named after the block (LN$LG$name
  // of LD). Other errors of the read of LogRef, and errors of ReadJournal,
  // unchanged; more than kMaxJournalEntries
  // entries, or a device that answers the same entries again, fail the
  // query.
  [[nodiscard]] Result<LogQuery> QueryLogByTime(const Context& ctx, const model::ObjectReference& ref, Time start,
                                                Time end);

 private:
  // size: the elements built so far, against kMaxModelSize.
  [[nodiscard]] Result<std::unique_ptr<model::LogicalDevice>> retrieveDevice(const Context& ctx,
                                                                             const std::string& domain,
                                                                             uint64_t& size);

  friend mms::Conn& detail::mmsConn(Client& c);
  friend detail::reportRouter& detail::router(Client& c);
  friend class ReportSubscription;

  // Shared with the connection's report handler, which may outlive this
  // briefly while the reader thread ends.
  std::shared_ptr<detail::reportRouter> router_;
  std::unique_ptr<mms::Conn> mc_;
  // The enabled report control blocks that reports are dispatched to;
  // shared with the connection's report handler.
  std::shared_ptr<detail::reportRegistry> reports_;

  // The named variables of each logical device that FunctionalConstraints
  // has asked for, by device.
  Mutex namesMu_;
  std::map<std::string, std::unordered_set<std::string>, std::less<>> names_ GUARDED_BY(namesMu_);
};

// Opens an association to address ("host:port") as options say, and
// returns the Client that owns it. Errors: those of mms::Dial, unchanged.
[[nodiscard]] Result<std::unique_ptr<Client>> Dial(const Context& ctx, std::string_view address,
                                                   const Options& options = {});

}  // namespace ostrel::client
