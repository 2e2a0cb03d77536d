/*
 * Turns a client's file name into a path inside the served directory, loads the file's whole
 * content into memory under a numeric handle, and hands that content out in chunks. The
 * association's service methods call fileStore, which leaves disk access to dirView; dirView
 * resolves a name first and then opens or lists only the resolved path. Content, read position and
 * owner of each handle live in open_, guarded by mu_ together with the byte total held_, while
 * disk reads run outside that lock. A handle's bytes stay counted until Close or Release removes
 * it from open_.
 */
#include "server/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/text.hpp"
#include "mms/errors.hpp"
#include "server/association.hpp"
#include "value/value.hpp"

namespace ostrel::server {

namespace {

// ISO 9506-2 file error file-non-existent.
constexpr uint8_t kFileNonExistent = 7;

// Missing files, refused names and read errors share this one payload, so a client cannot tell
// them apart by the error code.
Error notFound(std::string_view name) {
  return Error(fmt::format("server: file {}: not found", Quote(name)),
               mms::ToError(mms::ServiceError{mms::ErrorClassFile, kFileNonExistent, false, {}}));
}

// The resolved path of p, or nothing when it cannot be resolved.
std::optional<std::string> realPath(const std::string& p) {
  // With a null buffer realpath allocates the result itself, hence the free after copying. It
  // fails when a component does not exist, so a resolved name named something on disk at that
  // moment.
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

// Whether the resolved path lies in (or is) the resolved directory root.
bool within(std::string_view root, std::string_view path) {
  // This root already ends in its slash; the general test would look for another one at index 1
  // and turn down "/etc".
  if (root == "/") return path.starts_with('/');
  // The character after the prefix must be a slash: under root "/srv/a" the path "/srv/a/x"
  // passes, while "/srv/ab" shares the prefix but is outside.
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

Time modTime(const struct stat& st) { return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

}  // namespace

// ---- names ----

std::string cleanName(std::string_view name) {
  const bool rooted = name.starts_with('/');
  std::vector<std::string_view> out;
  for (std::string_view e : Split(name, '/')) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." that was kept must not be cancelled by the next one, or "../.." would become ".".
      // For "a/../../b", "a" is pushed and popped, the second ".." finds out empty and is kept,
      // and "b" follows.
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!rooted) out.push_back(e);
      continue;
    }
    out.push_back(e);
  }
  std::string r = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) r += '/';
    r += out[i];
  }
  return r.empty() ? "." : r;
}

// ---- the directory view ----

Result<dirView::resolved> dirView::resolve(std::string_view name) const {
  // c_str() would end at the NUL, so the system would resolve a shorter name than the one
  // requested.
  if (name.find('\0') != std::string_view::npos) return Fail(notFound(name));
  std::string clean = cleanName(name);
  // After cleaning, ".." can stand only at the front, so testing the start finds every name that
  // climbs out. A plain file called "..a" still passes.
  if (clean.starts_with('/') || clean == ".." || clean.starts_with("../")) return Fail(notFound(name));
  auto root = realPath(root_);
  if (!root) return Fail(notFound(name));
  // Both sides are resolved before within compares them; an unresolved root that is itself a link
  // would never match the paths below it.
  auto path = realPath(clean == "." ? *root : *root + "/" + clean);
  if (!path || !within(*root, *path)) return Fail(notFound(name));
  return resolved{std::move(*root), std::move(*path)};
}

dirView::file::~file() {
  // A moved-from object holds -1, so the descriptor is closed once, by its last holder.
  if (fd_ >= 0) ::close(fd_);
}

Result<dirView::file> dirView::Open(std::string_view name) const {
  auto r = resolve(name);
  if (!r) return Fail(std::move(r).error());
  // Non-blocking, so that a FIFO in the tree does not hold the open.
  int fd = ::open(r->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(notFound(name));
  struct stat st {};
  // The check asks the descriptor and not the path, so type, size and time belong to the very file
  // that was opened, even if the name has been replaced since.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(notFound(name));
  }
  return file(fd, static_cast<uint64_t>(st.st_size), modTime(st));
}

Result<std::vector<uint8_t>> dirView::file::ReadAll(std::string_view name) const {
  // Sized from the length seen at open, so a file that has grown is cut there. fileStore::Open
  // counts on this limit for its reservation.
  std::vector<uint8_t> data(size_);
  size_t got = 0;
  while (got < data.size()) {
    // Reading at an explicit offset leaves the descriptor's own position alone, so each call
    // starts at the beginning.
    ssize_t n = ::pread(fd_, data.data() + got, data.size() - got, static_cast<off_t>(got));
    // A signal interrupted the call before it read anything; the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(notFound(name));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

Result<std::vector<fileInfo>> dirView::ReadDir(std::string_view name) const {
  auto r = resolve(name);
  if (!r) return Fail(std::move(r).error());
  DIR* dir = ::opendir(r->path.c_str());
  if (dir == nullptr) return Fail(notFound(name));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // readdir gives no particular order; sorting makes repeated listings comparable.
  std::sort(names.begin(), names.end());

  std::vector<fileInfo> out;
  out.reserve(names.size());
  // This descriptor belongs to dir and becomes invalid with closedir, so the details are gathered
  // before that call.
  const int dfd = ::dirfd(dir);
  for (const std::string& n : names) {
    struct stat st {};
    // Links are not followed here so that they can be recognised and checked below. An entry
    // deleted since it was listed fails and is skipped.
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // A link is listed with the details of what it leads to, and only
      // when that lies inside the tree.
      auto target = realPath(r->path + "/" + n);
      // The stat call overwrites st, so the size and time stored below are the target's, under the
      // link's own name.
      if (!target || !within(r->root, *target) || ::stat(target->c_str(), &st) != 0) continue;
    }
    out.push_back(fileInfo{n, static_cast<uint32_t>(st.st_size), modTime(st)});
  }
  ::closedir(dir);
  return out;
}

// ---- open files ----

Result<fileStore::opened> fileStore::Open(std::string_view name, const void* owner) {
  auto f = fsys_.Open(name);
  if (!f) return Fail(std::move(f).error());
  const uint64_t size = f->Size();
  // Tested apart from the shared bound below: closing other handles would not help a file that is
  // too large by itself.
  if (size > limits_.maxBytes) {
    return Fail(Error::WithPayload(
        fmt::format("server: file {} too large to open ({} bytes, at most {})", Quote(name), size, limits_.maxBytes),
        mms::ServiceError{mms::ErrorClassResource, mms::ResourceMemoryUnavailable, false, {}}));
  }
  // Room for the content is reserved before it is read, so that opens
  // running at the same time cannot pass the bounds together.
  {
    std::lock_guard lk(mu_);
    // Opens still reading count as well. With a bound of 256 MiB and 200 held, an open of 40
    // raises held_ to 240, and a concurrent open of 20 is refused because 260 exceeds the bound.
    if (open_.size() + opening_ >= limits_.maxOpen || held_ + size > limits_.maxBytes) {
      return Fail(Error::WithPayload(fmt::format("server: too many open files ({} open, {} bytes held)",
                                                 open_.size() + opening_, held_),
                                     mms::ServiceError{mms::ErrorClassResource, mms::ResourceCapabilityUnavailable, false, {}}));
    }
    ++opening_;
    held_ += size;
  }
  auto data = f->ReadAll(name);
  std::lock_guard lk(mu_);
  // The reservation is given back before the error return, so a failed read leaves no room taken.
  --opening_;
  held_ -= size;
  if (!data) return Fail(std::move(data).error());
  held_ += data->size();  // not more than reserved: the read stops at size
  // Handles grow; after 2^31-1 they start again at 1, passing over open ones.
  while (open_.contains(next_)) next_ = next_ == INT32_MAX ? 1 : next_ + 1;
  const int32_t h = next_;
  next_ = next_ == INT32_MAX ? 1 : next_ + 1;
  open_.emplace(h, openFile{std::make_shared<const std::vector<uint8_t>>(std::move(*data)), 0, owner});
  return opened{h, size, f->Mod()};
}

fileStore::openFile* fileStore::find(int64_t handle, const void* owner) {
  // Checked before narrowing: 2^32+1 would otherwise be cut to 1 and reach handle 1.
  if (handle < INT32_MIN || handle > INT32_MAX) return nullptr;
  auto it = open_.find(static_cast<int32_t>(handle));
  if (it == open_.end() || it->second.owner != owner) return nullptr;
  return &it->second;
}

std::optional<fileStore::chunk> fileStore::Read(int64_t handle, const void* owner, size_t most) {
  std::lock_guard lk(mu_);
  openFile* of = find(handle, owner);
  if (of == nullptr) return std::nullopt;
  const std::vector<uint8_t>& d = *of->data;
  // At least one byte is asked for, so a caller without room still advances. A file of 20000 bytes
  // read with most at 8000 gives 8000, 8000 and 4000, with moreFollows true, true and false.
  size_t n = std::min(std::max<size_t>(most, 1), d.size() - of->pos);
  // The chunk shares ownership of the content, so its bytes stay valid after the lock is released
  // and even after the handle is closed.
  chunk c{of->data, std::span<const uint8_t>(d).subspan(of->pos, n), false};
  of->pos += n;
  c.moreFollows = of->pos < d.size();
  return c;
}

void fileStore::Close(int64_t handle, const void* owner) {
  std::lock_guard lk(mu_);
  openFile* of = find(handle, owner);
  if (of == nullptr) return;
  // Must come before the erase, which destroys the entry that of points to.
  held_ -= of->data->size();
  open_.erase(static_cast<int32_t>(handle));
}

void fileStore::Release(const void* owner) {
  std::lock_guard lk(mu_);
  std::erase_if(open_, [&](const auto& e) {
    if (e.second.owner != owner) return false;
    held_ -= e.second.data->size();
    return true;
  });
}

// ---- the services ----

Result<mms::FileOpenResponse> AssociationHandler::FileOpen(const mms::Caller& c, const mms::FileOpenRequest& r) {
  if (!s_.files_) return Fail(mms::UnrecognizedService());
  // An initial position is ignored.
  auto f = s_.files_->Open(r.fileName, c.conn);
  if (!f) {
    const auto* se = As<mms::ServiceError>(f.error());
    // Only the store's own limits are logged; a name that is not found is answered without a log
    // entry.
    if (se != nullptr && se->cls == mms::ErrorClassResource) s_.log_.Warn("server: file open refused", {{"err", f.error()}});
    return Fail(std::move(f).error());
  }
  return mms::FileOpenResponse{f->handle, static_cast<uint32_t>(f->size), f->mod};
}

Result<mms::FileReadResponse> AssociationHandler::FileRead(const mms::Caller& cl, const mms::FileReadRequest& r) {
  if (!s_.files_) return Fail(mms::UnrecognizedService());
  auto c = s_.files_->Read(r.frsmID, cl.conn, std::min(kFileChunk, pageRoom(cl.conn)));
  if (!c) return Fail(mms::ToError(mms::DataAccessError::ObjectNonExistent));
  // The view stays valid although data is moved after it, because moving the shared pointer does
  // not move the vector.
  return mms::FileReadResponse{c->bytes, c->moreFollows, std::move(c->data)};
}

Result<mms::FileCloseResponse> AssociationHandler::FileClose(const mms::Caller& c, const mms::FileCloseRequest& r) {
  if (!s_.files_) return Fail(mms::UnrecognizedService());
  // Closing an unknown handle changes nothing and is still answered as a success.
  s_.files_->Close(r.frsmID, c.conn);
  return mms::FileCloseResponse{};
}

Result<mms::FileDirectoryResponse> AssociationHandler::FileDirectory(const mms::Caller&,
                                                                     const mms::FileDirectoryRequest& r) {
  if (!s_.files_) return Fail(mms::UnrecognizedService());
  // No file name lists the root. A continue-after name is not read: the
  // whole directory is always answered at once.
  auto entries = s_.files_->List(r.fileSpecification);
  if (!entries) return Fail(std::move(entries).error());
  mms::FileDirectoryResponse resp;
  resp.listOfDirectoryEntry.reserve(entries->size());
  for (fileInfo& e : *entries) resp.listOfDirectoryEntry.push_back(mms::FileEntry{std::move(e.name), e.size, e.mod});
  resp.moreFollows = false;
  return resp;
}

}  // namespace ostrel::server
