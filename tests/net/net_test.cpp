/*
 * Runs the TCP streams and the listener over real loopback sockets and checks data, addresses,
 * deadlines, closing and the exact error texts. Most tests take a connected pair from MakePair;
 * those about waking start a blocking call on another thread and then close the stream or move its
 * deadline from the test's thread. The error kind tells which event ended the call: ErrTimeout,
 * ErrClosed, ErrEOF or a context error. The BlackHole fixture supplies an address where a connect
 * hangs, so that time-outs and cancelling can be tested without an outside host.
 */
#include "net/net.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/blocked.hpp"

namespace ostrel::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The view of a literal leaves out the terminating zero, so Bytes("hello") holds five bytes.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A connected pair over 127.0.0.1: client side and accepted side.
struct Pair {
  // Stays open with the pair, so a test can compare its address with those of the two streams.
  std::unique_ptr<TCPListener> ln;
  std::unique_ptr<Stream> client;
  std::unique_ptr<Stream> server;
};

// Port 0 lets the kernel choose a free port, which Port() then reports for the dial. Accept waits
// for a peer, so it runs on a second thread while this one dials.
Pair MakePair() {
  Pair p;
  auto ln = Listen("127.0.0.1:0");
  EXPECT_TRUE(ln) << ln.error().Text();
  p.ln = std::move(*ln);
  // The lambda uses p by reference, so p.ln has to be set before this line, and acc.get() has to
  // come before p is returned.
  auto acc = std::async(std::launch::async, [&] { return p.ln->Accept(); });
  auto c = Dial(Context(), fmt::format("127.0.0.1:{}", p.ln->Port()), 5s);
  EXPECT_TRUE(c) << c.error().Text();
  p.client = std::move(*c);
  auto s = acc.get();
  EXPECT_TRUE(s) << s.error().Text();
  p.server = std::move(*s);
  return p;
}

TEST(Net, ConnectAcceptExchangeAndAddresses) {
  Pair p = MakePair();
  EXPECT_EQ(p.ln->Addr(), fmt::format("127.0.0.1:{}", p.ln->Port()));
  EXPECT_EQ(p.client->RemoteAddr(), p.ln->Addr());
  EXPECT_EQ(p.server->LocalAddr(), p.ln->Addr());
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
  EXPECT_TRUE(p.client->LocalAddr().starts_with("127.0.0.1:"));

  auto hello = Bytes("hello");
  ASSERT_TRUE(p.client->Write(hello));
  std::vector<uint8_t> got(5);
  // TCP keeps no message boundaries and one read may return fewer bytes than were written, so the
  // tests use ReadFull where they need an exact count.
  ASSERT_TRUE(ReadFull(*p.server, got));
  EXPECT_EQ(got, hello);
  auto back = Bytes("back");
  ASSERT_TRUE(p.server->Write(back));
  std::vector<uint8_t> got2(4);
  ASSERT_TRUE(ReadFull(*p.client, got2));
  EXPECT_EQ(got2, back);
}

// The end of the stream is reported in two ways. The first ReadFull gets three of its five bytes
// and then the end, which is ErrUnexpectedEOF; the second gets no byte at all, which is the plain
// ErrEOF that Read gives too.
TEST(Net, EndOfStreamAndReadFull) {
  Pair p = MakePair();
  ASSERT_TRUE(p.client->Write(Bytes("abc")));
  ASSERT_TRUE(p.client->Close());
  std::vector<uint8_t> buf(5);
  auto st = ReadFull(*p.server, buf);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrUnexpectedEOF));
  EXPECT_EQ(st.error().Text(), "unexpected EOF");
  auto st2 = ReadFull(*p.server, buf);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(Is(st2.error(), ErrEOF));
  EXPECT_EQ(st2.error().Text(), "EOF");
  auto n = p.server->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrEOF));
}

TEST(Net, ReadDeadlineTimesOutAndCanBeMoved) {
  Pair p = MakePair();
  p.server->SetReadDeadline(Clock::now() + 30ms);
  std::vector<uint8_t> buf(8);
  auto t0 = Clock::now();
  auto n = p.server->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrTimeout));
  EXPECT_EQ(n.error().Text(), "i/o timeout");
  // The bound is below 30 ms because t0 is taken after the deadline was set, so the measured wait
  // may be a little shorter than the full time.
  EXPECT_GE(Clock::now() - t0, 25ms);
  // A passed deadline fails at once, even with data waiting.
  ASSERT_TRUE(p.client->Write(Bytes("x")));
  // The deadline from above still stands and has passed. The failed read must leave the byte in
  // the socket, where the read after the reset finds it.
  EXPECT_FALSE(p.server->Read(buf));
  // Cleared, the stream is usable again and nothing was lost.
  p.server->SetReadDeadline(std::nullopt);
  auto m = p.server->Read(buf);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(*m, 1u);
}

TEST(Net, DeadlineSetWhileBlockedWakesTheReader) {
  Pair p = MakePair();
  auto r = testing::AsyncBlocked([&] {
    std::vector<uint8_t> buf(8);
    return p.server->Read(buf);
  });
  // The reader went to sleep with no deadline, so setting one that is already due has to wake it
  // and make it look again.
  p.server->SetReadDeadline(Clock::now());
  ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
  auto n = r.get();
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrTimeout));
}

TEST(Net, CloseWakesBlockedReaderAndPeerSeesEOF) {
  Pair p = MakePair();
  auto r = testing::AsyncBlocked([&] {
    std::vector<uint8_t> buf(8);
    return p.server->Read(buf);
  });
  ASSERT_TRUE(p.server->Close());
  ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
  auto n = r.get();
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrClosed));
  EXPECT_EQ(n.error().Text(), "use of closed network connection");

  // A second Close is reported as ErrClosed, and so are reads and writes after the first.
  auto again = p.server->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrClosed));
  std::vector<uint8_t> buf(1);
  EXPECT_TRUE(Is(p.server->Read(buf).error(), ErrClosed));
  EXPECT_TRUE(Is(p.server->Write(buf).error(), ErrClosed));
  // The descriptor was released: the peer reads the end of the stream.
  p.client->SetReadDeadline(Clock::now() + 5s);
  // The deadline set above turns a descriptor that stayed open into an ErrTimeout here instead of
  // a read without end.
  auto e = p.client->Read(buf);
  ASSERT_FALSE(e);
  EXPECT_TRUE(Is(e.error(), ErrEOF)) << e.error().Text();
}

// Many rounds of a close racing a blocked or starting read, while other
// sockets are opened: a reused descriptor number would hand the read
// someone else's data (the sanitizer builds watch the rest).
TEST(Net, CloseRacingReadNeverTouchesAnotherSocket) {
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string addr = fmt::format("127.0.0.1:{}", (*ln)->Port());
  for (int i = 0; i < 50; ++i) {
    auto acc = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
    auto c = Dial(Context(), addr, 5s);
    ASSERT_TRUE(c);
    auto s = acc.get();
    ASSERT_TRUE(s);
    // Every other round the close comes while the reader sleeps in its
    // read; otherwise it races the reader's way in.
    testing::ThreadId reader;
    // The thread publishes its id before it reads, so that the test can wait until exactly this
    // thread is blocked.
    auto r = std::async(std::launch::async, [&] {
      reader.Publish();
      std::vector<uint8_t> buf(4);
      return (*c)->Read(buf);
    });
    const pid_t tid = reader.Get();
    if (i % 2 == 0) {
      ASSERT_TRUE(testing::WaitBlocked(tid));
    }
    ASSERT_TRUE((*c)->Close());
    // Open another connection at once; it may get the old number.
    auto acc2 = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
    auto c2 = Dial(Context(), addr, 5s);
    ASSERT_TRUE(c2);
    auto s2 = acc2.get();
    ASSERT_TRUE(s2);
    // These bytes belong to c2. Had the old read ended up on a reused descriptor number, it would
    // return them, and the ReadFull on c2 below would lack them.
    ASSERT_TRUE((*s2)->Write(Bytes("data")));
    ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
    auto n = r.get();
    ASSERT_FALSE(n);
    EXPECT_TRUE(Is(n.error(), ErrClosed)) << n.error().Text();
    std::vector<uint8_t> buf(4);
    ASSERT_TRUE(ReadFull(**c2, buf));
    EXPECT_EQ(buf, Bytes("data"));
  }
}

// A peer that never reads: the writer fills the socket buffers and blocks.
TEST(Net, WriteDeadlineAndCloseWakeABlockedWriter) {
  Pair p = MakePair();
  // 64 << 20 is 67,108,864 bytes, meant to be far more than the socket buffers of both ends take
  // while nobody reads.
  std::vector<uint8_t> big(64 << 20, 0x5A);
  p.client->SetWriteDeadline(Clock::now() + 50ms);
  auto st = p.client->Write(big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrTimeout));

  // Without this the passed deadline would fail the next write at once, and there would be no
  // blocked writer for Close to wake.
  p.client->SetWriteDeadline(std::nullopt);
  auto w = testing::AsyncBlocked([&] { return p.client->Write(big); });
  ASSERT_TRUE(p.client->Close());
  ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  auto st2 = w.get();
  ASSERT_FALSE(st2);
  EXPECT_TRUE(Is(st2.error(), ErrClosed));
}

// Each direction carries 8 << 20 = 8,388,608 bytes and has its own writer and reader at work at
// the same time. If both ends finished writing before they read, each could wait for ever on the
// other's full buffers.
TEST(Net, LargeTransfersBothWaysAtOnce) {
  Pair p = MakePair();
  const size_t size = 8 << 20;
  std::vector<uint8_t> a(size), b(size);
  for (size_t i = 0; i < size; ++i) {
    // The cast keeps the low eight bits: at i = 40, a gets 280 - 256 = 24 and b gets 521 - 512 =
    // 9. With different patterns, data handed to the wrong direction is noticed.
    a[i] = static_cast<uint8_t>(i * 7);
    b[i] = static_cast<uint8_t>(i * 13 + 1);
  }
  auto wa = std::async(std::launch::async, [&] { return p.client->Write(a); });
  auto wb = std::async(std::launch::async, [&] { return p.server->Write(b); });
  std::vector<uint8_t> gotA(size), gotB(size);
  auto ra = std::async(std::launch::async, [&] { return ReadFull(*p.server, gotA); });
  ASSERT_TRUE(ReadFull(*p.client, gotB));
  ASSERT_TRUE(ra.get());
  ASSERT_TRUE(wa.get());
  ASSERT_TRUE(wb.get());
  EXPECT_EQ(gotA, a);
  EXPECT_EQ(gotB, b);
}

// By default a write to a broken connection raises SIGPIPE, which would end the whole test
// process, so the stream has to turn this case into an error.
TEST(Net, WriteToVanishedPeerIsAnErrorNotASignal) {
  Pair p = MakePair();
  ASSERT_TRUE(p.server->Close());
  std::vector<uint8_t> chunk(64 << 10, 1);
  Status st;
  // The first writes may still succeed, because the kernel takes the data before it learns that
  // the peer is gone. The loop goes on until one fails, for at most 200 chunks of 65,536 bytes.
  for (int i = 0; i < 200 && st; ++i) st = p.client->Write(chunk);
  ASSERT_FALSE(st);
  // Only the part up to the cause is compared, as the cause can be a reset or a broken pipe
  // depending on timing.
  EXPECT_TRUE(st.error().Text().starts_with("write tcp " + p.client->LocalAddr() + "->" + p.client->RemoteAddr() + ": "))
      << st.error().Text();
}

TEST(Net, ListenerCloseWakesAccept) {
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto a = testing::AsyncBlocked([&] { return (*ln)->Accept(); });
  ASSERT_TRUE((*ln)->Close());
  ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  auto r = a.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed));
  EXPECT_TRUE(Is((*ln)->Close().error(), ErrClosed));
  EXPECT_TRUE(Is((*ln)->Accept().error(), ErrClosed));
}

TEST(Net, ListenOnAllInterfacesAndOnATakenPort) {
  auto any = Listen(":0");
  ASSERT_TRUE(any) << any.error().Text();
  std::string a = (*any)->Addr();
  // Either form is accepted, since a host without IPv6 can only listen on the IPv4 address.
  EXPECT_TRUE(a == fmt::format("[::]:{}", (*any)->Port()) || a == fmt::format("0.0.0.0:{}", (*any)->Port())) << a;
  auto acc = std::async(std::launch::async, [&] { return (*any)->Accept(); });
  auto c = Dial(Context(), fmt::format("127.0.0.1:{}", (*any)->Port()), 5s);
  ASSERT_TRUE(c) << c.error().Text();
  auto s = acc.get();
  ASSERT_TRUE(s);
  // An IPv4 peer on the dual-stack listener is shown in IPv4 form.
  EXPECT_EQ((*s)->RemoteAddr(), (*c)->LocalAddr());

  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string taken = fmt::format("127.0.0.1:{}", (*ln)->Port());
  // The first listener is still open, so binding the same address again must fail and name that
  // address.
  auto dup = Listen(taken);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), fmt::format("listen tcp {}: bind: address already in use", taken));
}

// Malformed addresses fail with a text that names the address and what is wrong with it. "::1:102"
// is refused because, without brackets, the colons of an IPv6 address cannot be told from the one
// before the port.
TEST(Net, AddressErrors) {
  struct Case {
    std::string_view addr;
    std::string_view dialErr;
  };
  const Case cases[] = {
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"::1:102", "dial tcp: address ::1:102: too many colons in address"},
      {"[::1:102", "dial tcp: address [::1:102: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = Dial(Context(), c.addr, 1s);
    ASSERT_FALSE(r) << c.addr;
    EXPECT_EQ(r.error().Text(), c.dialErr);
  }
  auto r = Listen("nocolon");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "listen tcp: address nocolon: missing port in address");
}

TEST(Net, DialRefused) {
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string addr = fmt::format("127.0.0.1:{}", (*ln)->Port());
  // Closing the listener leaves a port that was just valid but has nobody behind it, so the kernel
  // refuses the connect.
  ASSERT_TRUE((*ln)->Close());
  auto c = Dial(Context(), addr, 5s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), fmt::format("dial tcp {}: connect: connection refused", addr));
}

// A listener with backlog 0 that never accepts: once its queue is full the
// kernel drops further SYNs, so a connect hangs until it is given up.
class BlackHole : public ::testing::Test {
 protected:
  // Uses the raw socket calls because the backlog has to be 0. The port in sa is zero, so the
  // kernel picks one, and getsockname reads it back in network byte order.
  void SetUp() override {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd_, 0), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    addr_ = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
    // Fill the queue: dial until an attempt times out. That attempt is the
    // connect time-out case.
    for (int i = 0; i < 8; ++i) {
      auto c = Dial(Context(), addr_, 150ms);
      if (c) {
        fill_.push_back(std::move(*c));
        continue;
      }
      // Any error ends the filling and is kept; ConnectTimeout then checks that it was a time-out.
      timeoutErr_ = c.error();
      break;
    }
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use
    // timeoutErr_ without checking it first.
    ASSERT_TRUE(timeoutErr_.has_value()) << "the kernel kept accepting connections";
  }
  // GoogleTest calls this after a failed SetUp too, so the descriptor may still be -1.
  void TearDown() override {
    for (auto& s : fill_) (void)s->Close();
    if (fd_ >= 0) ::close(fd_);
  }

  int fd_ = -1;
  std::string addr_;
  // Connections the kernel completed although nobody accepts; they are held here until TearDown
  // closes them.
  std::vector<std::unique_ptr<TCPStream>> fill_;
  std::optional<Error> timeoutErr_;
};

TEST_F(BlackHole, ConnectTimeout) {
  EXPECT_TRUE(Is(*timeoutErr_, ErrTimeout));
  EXPECT_EQ(timeoutErr_->Text(), fmt::format("dial tcp {}: i/o timeout", addr_));
}

TEST_F(BlackHole, ContextCancelAndDeadlineEndTheDial) {
  // Declared before canceller, whose future waits for its thread when it is destroyed, so ctx
  // outlives the thread that cancels it.
  Context ctx = Context::WithCancel(Context());
  // Cancelled once the dial waits for the connection.
  auto canceller = std::async(std::launch::async, [&, dialer = testing::ThisThread()] {
    // dialer names the thread that dials, because the capture is initialised there before the
    // second thread runs.
    EXPECT_TRUE(testing::WaitBlocked(dialer));
    ctx.Cancel();
  });
  auto t0 = Clock::now();
  auto c = Dial(ctx, addr_, 10s);
  auto took = Clock::now() - t0;
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCanceled));
  EXPECT_EQ(c.error().Text(), fmt::format("dial tcp {}: context canceled", addr_));
  // Far below the dial's own limit of 10 s, so it was the cancel that ended the wait.
  EXPECT_LT(took, 2s);

  // The context ends after 30 ms, long before the 10 s limit, and the error must tell the two
  // apart: ErrDeadlineExceeded for the context, ErrTimeout for the limit.
  auto d = Dial(Context::WithTimeout(Context(), 30ms), addr_, 10s);
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrDeadlineExceeded)) << d.error().Text();

  // An ended context does not even start.
  auto e = Dial(ctx, addr_, 10s);
  ASSERT_FALSE(e);
  EXPECT_TRUE(Is(e.error(), ErrCanceled));
}

}  // namespace
}  // namespace ostrel::net
