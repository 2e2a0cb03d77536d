/*
 * Lists a device's files and saves chosen ones under local names. A key press in filesPanel opens
 * a downloadDialog, whose update checks the name and returns downloadCmd; that command runs
 * downloadFile, which streams chunks into a partFile and commits it. A partFile is created, then
 * written, then committed once; an early return in between leaves the cleanup to its destructor.
 * Another process can take a name while the transfer runs, so the checks made beforehand are
 * provisional and the rename in commit decides.
 */
#include "ostrel/files.hpp"

#include <fcntl.h>
#include <stdio.h>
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
#include "tui/input.hpp"
#include "tui/style.hpp"

namespace ostrel::explorer {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string reason(int err) { return std::strerror(err); }

// Wrapping ErrSave is what lets downloadCmd tell a local file failure from a transfer failure. The
// caller passes errno in, before another call can change it.
Error saveError(std::string_view what, const std::string& name, int err) {
  return Error(fmt::format("{} {}: {}", what, name, reason(err)), ErrSave);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Renames from to to unless to exists. EEXIST when it does.
int renameNoReplace(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE makes the check and the rename one step in the kernel. EINVAL and ENOSYS are
  // taken as "not supported here" and lead to the link below; other errors, EEXIST among them, go
  // straight back to the caller.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without renameat2 flags: a hard link is made only when
  // the name is free, just as atomically.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// "stem (n).ext" of name.
std::string numbered(const std::string& name, int n) {
  const size_t dot = name.rfind('.');
  // A dot at position 0 starts a hidden name, not an extension: ".profile" with 1 gives ".profile
  // (1)". Otherwise the last dot splits the name: "log.tar.gz" with 2 gives "log.tar (2).gz".
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

// Names tried for a new name before giving up.
constexpr int kMaxNumbered = 999;

}  // namespace

std::optional<std::string> localName(std::string_view remote) {
  // Scans from the back. For "/logs/day1.txt/", end goes from 15 to 14 past the trailing
  // separator, start stops at 6, and base is "day1.txt". A name made of separators alone brings
  // end to 0 and leaves base empty.
  size_t end = remote.size();
  while (end > 0 && isSeparator(remote[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !isSeparator(remote[start - 1])) --start;
  std::string_view base = remote.substr(start, end - start);
  // The empty test must come first, because front() needs at least one character. The leading dot
  // test also covers "." and "..".
  if (base.empty() || base.front() == '.' || !IsPrintable(base)) return std::nullopt;
  return std::string(base);
}

std::string freeName(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as taken. A lookup that fails
  // for another reason, such as a directory without search permission, counts as free; creating
  // the file then reports the error.
  if (!fs::exists(fs::symlink_status(dir / name, ec))) return name;
  for (int n = 1; n <= kMaxNumbered; ++n) {
    std::string candidate = numbered(name, n);
    if (!fs::exists(fs::symlink_status(dir / candidate, ec))) return candidate;
  }
  return name;  // the commit then says that it exists
}

partFile::~partFile() {
  // A successful commit has already reset both members, so neither call runs and the finished file
  // stays. Without a commit this removes the partial data.
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Status partFile::create(const fs::path& dir, const std::string& name) {
  static std::atomic<unsigned> counter{0};
  dir_ = dir;
  name_ = name;
  // The process id and the counter keep names apart between and within processes. EEXIST can still
  // come from a file left by an earlier process with the same id, so the next counter value is
  // tried, up to 100 times; any other error ends the loop at once.
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    fs::path tmp = dir / fmt::format(".ostrel-{}-{}.part", ::getpid(), counter.fetch_add(1));
    fd_ = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // Set only after a successful open, so that the destructor never unlinks a file this object
    // did not create.
    if (fd_ >= 0) tmp_ = std::move(tmp);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) return Fail(saveError("create", name, errno));
  return {};
}

Status partFile::write(std::span<const uint8_t> bytes) {
  size_t done = 0;
  // write may take fewer bytes than offered: if 6 of 10 are taken, done becomes 6 and the next
  // call offers the last 4. An interrupted call is repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 sets no errno and would make the loop spin, so it is reported as EIO.
    if (n <= 0) return Fail(saveError("write", name_, n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> partFile::commit(placing how) {
  const int fd = fd_;
  // Cleared before the close, whatever its result: the descriptor number may be reused at once,
  // and the destructor must not close it a second time.
  fd_ = -1;
  // Closing comes before the rename because some file systems report a delayed write error only
  // here; the target name is then still untouched.
  if (::close(fd) != 0) {
    // Kept because the unlink below can overwrite errno.
    const int e = errno;
    ::unlink(tmp_.c_str());
    tmp_.clear();
    return Fail(saveError("write", name_, e));
  }
  std::string name = name_;
  int err = 0;
  switch (how) {
    case placing::replace:
      // rename swaps the target in one step, so a reader finds either the old file or the complete
      // new one. It works only within one file system, which is why the temporary file lives in
      // dir_.
      err = ::rename(tmp_.c_str(), (dir_ / name).c_str()) == 0 ? 0 : errno;
      break;
    case placing::noReplace: err = renameNoReplace(tmp_, dir_ / name); break;
    case placing::newName:
      // The name may have been taken since it was proposed: the next one.
      err = renameNoReplace(tmp_, dir_ / name);
      for (int n = 1; err == EEXIST && n <= kMaxNumbered; ++n) {
        // Numbers the original name_, not the last candidate, which gives "a (1).txt", "a (2).txt"
        // and not "a (1) (2).txt". An error other than EEXIST ends the loop.
        name = numbered(name_, n);
        err = renameNoReplace(tmp_, dir_ / name);
      }
      break;
  }
  if (err != 0) {
    ::unlink(tmp_.c_str());
    tmp_.clear();
    return Fail(saveError("rename", name, err));
  }
  tmp_.clear();
  return name;
}

Status saveFile(const fs::path& dir, const std::string& name, std::span<const uint8_t> data) {
  partFile f;
  if (auto st = f.create(dir, name); !st) return st;
  if (auto st = f.write(data); !st) return st;
  if (auto n = f.commit(placing::replace); !n) return Fail(std::move(n).error());
  return {};
}

Result<downloaded> downloadFile(client::Client& cl, const Context& ctx, const std::string& remote,
                                const client::DownloadLimits& limits, const fs::path& dir, const std::string& name,
                                placing how) {
  partFile f;
  if (auto st = f.create(dir, name); !st) return Fail(std::move(st).error());
  // The callback holds f by reference, so f must outlive the transfer. Each chunk's write status
  // is handed back to the client as the callback's result.
  auto n = cl.Download(ctx, remote, [&f](std::span<const uint8_t> chunk) { return f.write(chunk); }, limits);
  if (!n) return Fail(std::move(n).error());
  auto taken = f.commit(how);
  if (!taken) return Fail(std::move(taken).error());
  return downloaded{std::move(*taken), *n};
}

std::string fileRow(const client::FileEntry& e) {
  Civil c = ToCivil(e.lastModified);
  std::string when = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
  return fmt::format("{:>10}  {}  {}", e.size, dimStyle.Render(when), e.name);
}

// ---- the download dialog ----

tui::Cmd downloadCmd(std::shared_ptr<client::Client> cl, client::FileEntry entry, fs::path dir, std::string name,
                     placing how, uint64_t maxBytes) {
  if (!cl) return nullptr;
  // The command owns its share of the client and its own strings, so it can run after the dialog
  // that made it is gone.
  return tui::ContextCmd(60s, [cl = std::move(cl), entry = std::move(entry), dir = std::move(dir),
                               name = std::move(name), how, maxBytes](const Context& ctx) -> statusMsg {
    auto got = downloadFile(*cl, ctx, entry.name, {.maxBytes = maxBytes, .announced = entry.size}, dir, name, how);
    if (!got) {
      const bool save = Is(got.error(), ErrSave);
      return statusMsg{(save ? "save failed: " : "download failed: ") + got.error().Text(), kStatusErr};
    }
    return statusMsg{fmt::format("saved {} ({} bytes) to ./{}", entry.name, got->bytes, got->name), kStatusOK};
  });
}

std::unique_ptr<downloadDialog> newDownloadDialog(app& a, const client::FileEntry& entry, const fs::path& dir) {
  auto local = entry.escaped ? std::nullopt : localName(entry.name);
  if (!local) {
    // Nothing from the device names a place outside the current directory,
    // a dotfile, or a name that shows something else than it is.
    a.status = fmt::format("download refused: {} gives no file name to save under", entry.name);
    a.statusKind = kStatusErr;
    return nullptr;
  }
  auto d = std::make_unique<downloadDialog>();
  d->entry = entry;
  d->dir = dir;
  d->input.width = 40;
  // Only a proposal: the user can edit it, and update looks the name up again on enter.
  d->input.SetValue(freeName(dir, *local));
  d->input.Focus();
  return d;
}

dialogResult downloadDialog::update(app& a, const tui::Msg& msg) {
  const auto* k = tui::MsgAs<tui::KeyMsg>(msg);
  if (confirm) {
    if (k == nullptr) return {false, nullptr};
    const std::string key = k->String();
    // The input gets no messages while confirm is set, so its value is still the name that was
    // found to exist.
    if (key == "y" || key == "enter")
      return {true, downloadCmd(a.cl, entry, dir, input.Value(), placing::replace, a.maxDownload)};
    confirm = false;  // any other key: back to the name
    return {false, nullptr};
  }
  if (k != nullptr) {
    const std::string key = k->String();
    if (key == "esc") return {true, nullptr};
    if (key == "enter") {
      const std::string name = input.Value();
      // The name is the user's, but it stays a plain name in dir.
      if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
        a.status = fmt::format("save as: {} is not a file name in the current directory", Quote(name));
        a.statusKind = kStatusErr;
        return {false, nullptr};
      }
      std::error_code ec;
      // As in freeName, a dangling link counts as existing and asks for confirmation.
      if (fs::exists(fs::symlink_status(dir / name, ec))) {
        confirm = true;
        return {false, nullptr};
      }
      a.status = "downloading " + entry.name + " ...";
      a.statusKind = kStatusInfo;
      // With noReplace, a file that appears under this name during the transfer makes the commit
      // fail instead of being overwritten without the user's consent.
      return {true, downloadCmd(a.cl, entry, dir, name, placing::noReplace, a.maxDownload)};
    }
  }
  return {false, input.Update(msg)};
}

std::string downloadDialog::view(app&, int width, int) {
  if (confirm) {
    std::vector<std::string> lines{
        warnStyle.Render("⚠ Replace an existing file"),
        "",
        "./" + accentStyle.Render(input.Value()) + " exists.",
        "Replace it with " + accentStyle.Render(entry.name) + "?",
        "",
        faintStyle.Render("y/enter replace · any other key back"),
    };
    return dialogStyle.BorderForeground(colors::yellow).Width(width).Render(tui::JoinVertical(tui::Left, lines));
  }
  std::vector<std::string> lines{
      dialogTitleStyle.Render("Download file"),
      "",
      dimStyle.Render(fmt::format("{}  ({} bytes)", entry.name, entry.size)),
      "",
      "Save in the current directory as",
      input.View(),
      "",
      faintStyle.Render("enter download · esc cancel"),
  };
  return dialogStyle.Width(width).Render(tui::JoinVertical(tui::Left, lines));
}

// ---- the panel ----

tui::Cmd filesPanel::load(app& a) {
  if (!a.cl) return nullptr;
  // Captures the client, not the app, so the running command keeps the client alive even if the
  // app lets go of its own pointer.
  return tui::ContextCmd(10s, [cl = a.cl](const Context& ctx) {
    auto d = cl->FileDirectory(ctx, "");
    if (!d) return filesLoadedMsg{{}, d.error()};
    return filesLoadedMsg{std::move(*d), std::nullopt};
  });
}

tui::Cmd filesPanel::download(app& a) {
  const int n = static_cast<int>(entries.size());
  // The cursor may date from a longer listing, since update replaces entries without touching the
  // list. Count and clamp must come before the cursor is used as an index.
  list.count = n;
  list.clamp();
  if (n == 0) return nullptr;
  // A null dialog means the name was refused and the status already says why.
  if (auto d = newDownloadDialog(a, entries[static_cast<size_t>(list.cursor)], dir)) a.dialog = std::move(d);
  return nullptr;
}

tui::Cmd filesPanel::update(app& a, const tui::Msg& msg) {
  if (const auto* m = tui::MsgAs<filesLoadedMsg>(msg)) {
    // On an error the entries of the last good listing stay in place.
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
  // Three rows less than the panel, but at least one: a height of 24 gives 21, a height of 2 gives
  // 1.
  const int R = std::max(r.h - 3, 1);
  std::string rows = list.render(static_cast<int>(entries.size()), std::max(r.w - 2, 1), R,
                                 [&](int i) { return fileRow(entries[static_cast<size_t>(i)]); });
  return onePane(rows, faintStyle.Render("↑↓ select · d/enter download to the current directory"), r.w, r.h);
}

}  // namespace ostrel::explorer
