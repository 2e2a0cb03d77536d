// mms_hold: idle associations and half-open connections against a server.
//
//   mms_hold -addr 127.0.0.1:102 -n 1000 -halfopen 1000 -pid <server pid>
//
// Sets up -n associations (COTP, session, presentation, ACSE with the
// Initiate exchange, on plain blocking sockets, one after the other) and
// keeps them open and silent; then opens -halfopen connections that send a
// COTP connection request and nothing more; then times the complete set-up
// of one more association (the well-behaved client during the flood). With
// -pid it prints the server's resident memory, threads and descriptors
// before and after each step. The descriptor limit of this process is
// raised to its hard limit first.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "base/flags.hpp"
#include "mms/pdu.hpp"
#include "net/net.hpp"
#include "osi/acse.hpp"
#include "osi/cotp.hpp"
#include "osi/presentation.hpp"
#include "osi/session.hpp"

namespace {

using namespace ostrel;

// TPKT + COTP CR: class 0, TPDU size 1024, calling and called TSAP 00 01.
const uint8_t kCR[] = {0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00,
                       0xC0, 0x01, 0x0A, 0xC2, 0x02, 0x00, 0x01, 0xC1, 0x02, 0x00, 0x01};

// The DT carrying the session CONNECT with the AARQ of the default Initiate.
std::vector<uint8_t> connectDT() {
  auto aarq = osi::acse::AARQ(mms::EncodeInitiateRequest(mms::DefaultInitiate()), "");
  auto cp = osi::presentation::BuildCP(osi::presentation::DefaultSelector, osi::presentation::DefaultSelector, aarq);
  auto spdu = osi::session::EncodeConnectAccept(osi::session::SIConnect, {}, {}, cp);
  if (!spdu) return {};
  std::vector<uint8_t> out(osi::cotp::DTHeaderLen + spdu->size());
  osi::cotp::PutDTHeader(out.data(), spdu->size(), true);
  std::copy(spdu->begin(), spdu->end(), out.begin() + osi::cotp::DTHeaderLen);
  return out;
}

int dial(const sockaddr_in& a) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::span<const uint8_t> b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b = b.subspan(static_cast<size_t>(n));
  }
  return true;
}

bool recvAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// One TPKT's body (after its 4-octet header).
bool recvTPKT(int fd, std::vector<uint8_t>& body) {
  uint8_t h[4];
  if (!recvAll(fd, h, 4) || h[0] != 3) return false;
  size_t len = static_cast<size_t>(h[2] << 8 | h[3]);
  if (len < 4) return false;
  body.resize(len - 4);
  return recvAll(fd, body.data(), body.size());
}

// A complete association set-up on a new connection: the descriptor, or -1.
int associate(const sockaddr_in& a, const std::vector<uint8_t>& connect) {
  int fd = dial(a);
  if (fd < 0) return -1;
  std::vector<uint8_t> body;
  // CC, then the DT holding the session ACCEPT (SI 14) after its 3-octet DT header.
  bool ok = sendAll(fd, kCR) && recvTPKT(fd, body) && body.size() >= 2 && (body[1] & 0xF0) == 0xD0 &&
            sendAll(fd, connect) && recvTPKT(fd, body) && body.size() > 3 && body[3] == osi::session::SIAccept;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// "RSS 12.3 MiB, 5 threads, 17 descriptors" of pid, or "" when pid is 0.
std::string usage(long pid) {
  if (pid <= 0) return "";
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long rss = -1, threads = -1;
  while (std::getline(st, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) threads = std::stol(line.substr(8));
  }
  long fds = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  char out[160];
  std::snprintf(out, sizeof out, "  server: RSS %.1f MiB, %ld threads, %ld descriptors", static_cast<double>(rss) / 1024.0,
                threads, fds);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:102";
  int64_t n = 1000, halfOpen = 0, pid = 0;
  FlagSet fs("mms_hold");
  fs.String("addr", &addr, "server address 127.0.0.1:port");
  fs.Int("n", &n, "idle associations to set up and hold");
  fs.Int("halfopen", &halfOpen, "connections that send a COTP connection request and nothing more");
  fs.Int("pid", &pid, "the server's process id, to print its memory, threads and descriptors");
  auto pr = fs.Parse(argc, argv);
  if (pr.outcome != FlagSet::Outcome::Ok) {
    std::fprintf(stderr, "%s\n%s", pr.message.c_str(), fs.Usage().c_str());
    return pr.outcome == FlagSet::Outcome::Help ? 0 : 2;
  }
  auto hp = net::SplitHostPort(addr);
  if (!hp || hp->first != "127.0.0.1") {
    std::fprintf(stderr, "mms_hold: -addr must be 127.0.0.1:port\n");
    return 2;
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->second)));
  const std::vector<uint8_t> connect = connectDT();

  std::printf("before:%s\n", usage(pid).c_str());
  std::vector<int> fds;
  auto t0 = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < n; ++i) {
    int fd = associate(a, connect);
    if (fd < 0) {
      std::printf("association %lld failed\n", static_cast<long long>(i));
      break;
    }
    fds.push_back(fd);
  }
  const double setupMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%zu idle associations (set up in %.0f ms):%s\n", fds.size(), setupMs, usage(pid).c_str());

  std::vector<int> half;
  for (int64_t i = 0; i < halfOpen; ++i) {
    int fd = dial(a);
    if (fd < 0 || !sendAll(fd, kCR)) {
      std::printf("half-open connection %lld failed\n", static_cast<long long>(i));
      if (fd >= 0) ::close(fd);
      break;
    }
    half.push_back(fd);
  }
  if (halfOpen > 0) {
    std::printf("%zu half-open connections:%s\n", half.size(), usage(pid).c_str());
    auto t1 = std::chrono::steady_clock::now();
    int fd = associate(a, connect);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
    std::printf("one more association during the flood: %s in %.2f ms\n", fd >= 0 ? "set up" : "FAILED", ms);
    if (fd >= 0) ::close(fd);
  }
  for (int fd : half) ::close(fd);
  for (int fd : fds) ::close(fd);
  return 0;
}
