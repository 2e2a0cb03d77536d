// The called side of MMS associations on an event loop: set-up and serving
// of many associations by one loop thread each, without a thread per
// association or per pending set-up.
//
// Everything an association does happens on its loop: reading what
// arrived, the set-up exchange (as AcceptConn does it, with the same
// errors), handling requests, writing answers and queued unconfirmed PDUs,
// and the set-up, authentication and write deadlines. A request whose
// handling may block (LoopServing::offload) is handled on the worker pool
// instead; the association reads nothing more until it is answered, so
// requests are still handled one at a time in arrival order. What the
// peer sends is only taken in whole transport units, and only while fewer
// than a few hundred kilobytes of output wait for it: a peer that stops
// reading stops being read, and is dropped at the write deadline.
#pragma once

#include <functional>
#include <memory>

#include "base/error.hpp"
#include "mms/server_conn.hpp"
#include "net/loop.hpp"
#include "net/net.hpp"

namespace ostrel::mms {

class LoopAssociation;

// How a server serves its associations on loops; shared by all of them.
// The callbacks run on the association's loop thread.
struct LoopServing {
  AcceptOptions options{};
  std::string password{};
  // Asked once the caller is authenticated, in place of options.admit:
  // false refuses the association (as AcceptOptions::admit says).
  std::function<bool(const LoopAssociation&)> admit{};
  // True for the services whose handling may block (application handlers,
  // file and database access): those are handled on the worker pool.
  std::function<bool(uint32_t service)> offload{};
  // The set-up succeeded: the handler that serves the association (kept
  // until ended), or null to close it at once. The connection is the
  // association's; a copy of the pointer kept beyond ended keeps only a
  // closed connection.
  std::function<std::shared_ptr<Handler>(LoopAssociation&, const std::shared_ptr<ServerConn>&)> established{};
  // An established association ended, with the reason Serve would give;
  // the connection is closed and destroyed afterwards.
  std::function<void(LoopAssociation&, ServerConn&, Handler&, const Status&)> ended{};
  // A set-up failed, with the error AcceptConn would give (net::ErrClosed
  // when it was aborted).
  std::function<void(LoopAssociation&, const Error&)> setupFailed{};
};

class LoopAssociation {
 public:
  virtual ~LoopAssociation() = default;
  // Ends the set-up or the association from any thread (on its loop, soon
  // after): the connection is closed, and setupFailed (with net::ErrClosed)
  // or ended is called as usual.
  virtual void Abort() = 0;
};

// Starts the set-up of an accepted stream (one that PollFD can watch) on
// loop. The association keeps itself alive until it has ended; the
// returned pointer may be kept to Abort it.
[[nodiscard]] std::shared_ptr<LoopAssociation> ServeOnLoop(net::EventLoop& loop, net::WorkerPool& workers,
                                                           std::unique_ptr<net::Stream> stream,
                                                           std::shared_ptr<const LoopServing> serving);

// Where the whole transport units of a byte stream end, scanned as bytes
// arrive: the loop's input gate hands the transport only whole units, so
// that the set-up and request code, written for a blocking stream, never
// meets the end of what has arrived inside a unit.
struct UnitScan {
  size_t scanned = 0;   // the first octet of the first TPKT not yet scanned
  size_t complete = 0;  // the end of the last complete unit
  size_t openData = 0;  // data octets of the DTs of the unit still open
  bool broken = false;  // a TPKT header was invalid: everything counts as complete
};
// Scans buf (the stream's octets from the same origin as s) from
// s.scanned on. A unit is a TPKT carrying a TPDU other than DT, or the DTs
// up to one marked end of transport unit; an open unit whose data exceed
// the transport's largest message counts as complete, as does everything
// after an invalid TPKT header, so that the transport meets and refuses
// them.
void ScanUnits(std::span<const uint8_t> buf, UnitScan& s);

}  // namespace ostrel::mms
