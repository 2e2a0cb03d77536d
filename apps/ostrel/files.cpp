#include "ostrel/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/time.hpp"
#include "ostrel/styles.hpp"
#include "tui/style.hpp"

namespace ostrel::explorer {

using namespace std::chrono_literals;

namespace {

std::string reason(int err) { return std::strerror(err); }

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::optional<std::string> localName(std::string_view remote) {
  size_t end = remote.size();
  while (end > 0 && isSeparator(remote[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !isSeparator(remote[start - 1])) --start;
  std::string_view base = remote.substr(start, end - start);
  if (base.empty() || base == "." || base == ".." || base.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(base);
}

Status saveFile(const std::filesystem::path& dir, const std::string& name, std::span<const uint8_t> data) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path target = dir / name;
  std::filesystem::path tmp;
  int fd = -1;
  // A fresh file next to the target; O_EXCL never follows or reuses
  // anything already there.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir / fmt::format(".ostrel-{}-{}.part", ::getpid(), counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(Errorf("create {}: {}", name, reason(errno)));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(Errorf("write {}: {}", name, reason(e)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Errorf("write {}: {}", name, reason(e)));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Errorf("rename {}: {}", name, reason(e)));
  }
  return {};
}

std::string fileRow(const client::FileEntry& e) {
  Civil c = ToCivil(e.lastModified);
  std::string when = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
  return fmt::format("{:>10}  {}  {}", e.size, dimStyle.Render(when), e.name);
}

tui::Cmd filesPanel::load(app& a) {
  if (!a.cl) return nullptr;
  return tui::ContextCmd(10s, [cl = a.cl](const Context& ctx) {
    auto d = cl->FileDirectory(ctx, "");
    if (!d) return filesLoadedMsg{{}, d.error()};
    return filesLoadedMsg{std::move(*d), std::nullopt};
  });
}

tui::Cmd filesPanel::download(app& a) {
  const int n = static_cast<int>(entries.size());
  list.count = n;
  list.clamp();
  if (n == 0) return nullptr;
  const std::string remote = entries[static_cast<size_t>(list.cursor)].name;
  auto local = localName(remote);
  if (!local) {
    // Nothing from the device names a place outside the current directory.
    a.status = fmt::format("save failed: {} has no file name to save under", Quote(remote));
    a.statusKind = kStatusErr;
    return nullptr;
  }
  a.status = "downloading " + remote + " ...";
  a.statusKind = kStatusInfo;
  if (!a.cl) return nullptr;
  return tui::ContextCmd(60s, [cl = a.cl, remote, local = *local](const Context& ctx) -> statusMsg {
    auto data = cl->ReadFile(ctx, remote);
    if (!data) return statusMsg{"download failed: " + data.error().Text(), kStatusErr};
    if (auto st = saveFile(".", local, *data); !st) return statusMsg{"save failed: " + st.error().Text(), kStatusErr};
    return statusMsg{fmt::format("saved {} ({} bytes) to ./{}", remote, data->size(), local), kStatusOK};
  });
}

tui::Cmd filesPanel::update(app& a, const tui::Msg& msg) {
  if (const auto* m = tui::MsgAs<filesLoadedMsg>(msg)) {
    if (m->err) {
      a.status = "file directory: " + m->err->Text();
      a.statusKind = kStatusErr;
      return nullptr;
    }
    entries = m->entries;
    a.status = fmt::format("{} files", entries.size());
    a.statusKind = kStatusOK;
    return nullptr;
  }
  const auto* k = tui::MsgAs<tui::KeyMsg>(msg);
  if (k == nullptr) return nullptr;
  const std::string name = k->String();
  const int n = static_cast<int>(entries.size());
  if (name == "up" || name == "k") list.move(-1, n);
  else if (name == "down" || name == "j") list.move(1, n);
  else if (name == "enter" || name == "d") return download(a);
  return nullptr;
}

tui::Cmd filesPanel::click(app&, int, int y) {
  (void)list.clickRow(y, static_cast<int>(entries.size()));
  return nullptr;
}

tui::Cmd filesPanel::wheel(app&, bool up) {
  list.move(up ? -1 : 1, static_cast<int>(entries.size()));
  return nullptr;
}

std::string filesPanel::view(app&, rect r) {
  const int R = std::max(r.h - 3, 1);
  std::string rows = list.render(static_cast<int>(entries.size()), std::max(r.w - 2, 1), R,
                                 [&](int i) { return fileRow(entries[static_cast<size_t>(i)]); });
  return onePane(rows, faintStyle.Render("↑↓ select · d/enter download to the current directory"), r.w, r.h);
}

}  // namespace ostrel::explorer
