// The MMS file services of the server (ISO 9506-2 FileOpen, FileRead,
// FileClose, FileDirectory) over a directory served read-only, so that
// clients can list and download files. There is no upload, rename or
// delete.
//
// Internal to the server; tests use it directly for the bounds.
//
// Names are slash-separated and relative to the served directory. A
// requested name is cleaned lexically (cleanName), then refused when it is
// rooted or climbs out with "..", and finally resolved on disk with every
// symbolic link followed: a name whose resolved path leaves the served
// directory is refused too. Refused names fail like missing files. (The
// check and the later open are two steps; a process that can change the
// served tree between them is trusted anyway, since it decides what is
// served.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "server/lockorder.hpp"

namespace ostrel::server {

// The lexical form of a slash-separated name: repeated slashes collapse,
// "." elements drop, an element followed by ".." cancels with it (".." at
// the top of a rooted name drops), a trailing slash goes; empty becomes ".".
// "sub//x/../a.txt" gives "sub/a.txt", "a/../../b" gives "../b".
[[nodiscard]] std::string cleanName(std::string_view name);

// One directory entry.
struct fileInfo {
  std::string name;  // the entry's own name, without directory
  uint32_t size = 0;  // bytes, cut to 32 bits
  Time mod;           // modification time
};

// A read-only view of one directory tree on disk.
class dirView {
 public:
  // root need not exist yet; it is resolved afresh for each request.
  explicit dirView(std::string root) : root_(std::move(root)) {}

  // An open regular file: its size and modification time, and the
  // descriptor to read it from (closed with the object).
  class file {
   public:
    file(file&& o) noexcept : fd_(o.fd_), size_(o.size_), mod_(o.mod_) { o.fd_ = -1; }
    file& operator=(file&&) = delete;
    ~file();
    uint64_t Size() const { return size_; }
    Time Mod() const { return mod_; }
    // Reads up to Size() bytes from the start: fewer when the file shrank
    // meanwhile. Errors: the read error.
    [[nodiscard]] Result<std::vector<uint8_t>> ReadAll(std::string_view name) const;

   private:
    friend class dirView;
    file(int fd, uint64_t size, Time mod) : fd_(fd), size_(size), mod_(mod) {}
    int fd_;
    uint64_t size_;
    Time mod_;
  };

  // Opens the regular file name. A missing file, anything that is not a
  // regular file, and a refused name fail with ServiceError file /
  // file-non-existent (7).
  [[nodiscard]] Result<file> Open(std::string_view name) const;
  // The entries of the directory name, sorted by name, sub-directories
  // like files. Entries whose details cannot be read (also symbolic links
  // that lead out of the tree or nowhere) are left out. A missing
  // directory, a file and a refused name fail with ServiceError file /
  // file-non-existent (7).
  [[nodiscard]] Result<std::vector<fileInfo>> ReadDir(std::string_view name) const;

 private:
  struct resolved {
    std::string root;  // the served directory, resolved
    std::string path;  // the name, resolved, inside root
  };
  [[nodiscard]] Result<resolved> resolve(std::string_view name) const;

  std::string root_;
};

// The bounds on what open files hold, over all associations: each handle
// holds its file's content until its association closes it or ends.
struct fileLimits {
  size_t maxOpen = 64;                 // open handles
  uint64_t maxBytes = uint64_t{256} << 20;  // content held by all handles; also the largest file
};

// The bytes FileRead answers at most.
inline constexpr size_t kFileChunk = 8000;

// Open files of all associations, with the directory they come from. A
// handle belongs to the association that opened it (its owner, an opaque
// identity): another owner's handle reads and closes as one that is not
// open. Every method may be called from any thread.
class fileStore {
 public:
  explicit fileStore(std::string root, fileLimits limits = {}) : fsys_(std::move(root)), limits_(limits) {}

  struct opened {
    int32_t handle = 0;
    uint64_t size = 0;
    Time mod;
  };
  // Reads the whole file into memory and gives it a new handle. Errors:
  // those of dirView::Open and the read error (ServiceError file /
  // file-non-existent (7)); a file larger than limits.maxBytes: ServiceError
  // resource / memory-unavailable (1); an open beyond limits.maxOpen
  // handles or limits.maxBytes held: ServiceError resource /
  // capability-unavailable (4), until handles are closed.
  [[nodiscard]] Result<opened> Open(std::string_view name, const void* owner);

  // The next chunk of an open file: the bytes (a view into data), and
  // whether more follow.
  struct chunk {
    std::shared_ptr<const std::vector<uint8_t>> data;  // keeps the bytes alive
    std::span<const uint8_t> bytes;
    bool moreFollows = false;
  };
  // Up to most (at least 1) bytes from the handle's position, which moves
  // past them; nothing when owner has no such handle open. At the end: no
  // bytes, no more following.
  [[nodiscard]] std::optional<chunk> Read(int64_t handle, const void* owner, size_t most = kFileChunk);
  // Forgets the handle; one that owner has not open is ignored.
  void Close(int64_t handle, const void* owner);
  // Forgets every handle of owner (its association ended).
  void Release(const void* owner);
  [[nodiscard]] Result<std::vector<fileInfo>> List(std::string_view dir) const { return fsys_.ReadDir(dir); }

 private:
  struct openFile {
    std::shared_ptr<const std::vector<uint8_t>> data;
    size_t pos = 0;
    const void* owner = nullptr;  // identity only
  };
  // The handle if owner has it open; under mu_.
  openFile* find(int64_t handle, const void* owner);

  const dirView fsys_;
  const fileLimits limits_;

  // Guards everything below. Never held while a file is read or listed.
  Mutex mu_{lockorder::kFiles};
  int32_t next_ = 1;  // the next handle; only grows
  std::unordered_map<int32_t, openFile> open_;
  size_t opening_ = 0;  // opens that reserved room and are reading
  uint64_t held_ = 0;   // bytes held by open_ and reserved by opening_
};

}  // namespace ostrel::server
