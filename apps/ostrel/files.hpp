// The Files tab: the device's file directory (ISO 9506 FileDirectory) and
// downloads of single files into the current working directory, through a
// dialog that proposes a name that replaces nothing.
//
// Downloads stream into a temporary file next to the target, which takes
// its name only when the whole file has arrived within its limits: a failed
// or refused transfer leaves nothing behind and changes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "client/client.hpp"
#include "ostrel/app.hpp"
#include "ostrel/list.hpp"
#include "tui/textinput.hpp"

namespace ostrel::explorer {

// Result of the directory listing.
struct filesLoadedMsg {
  std::vector<client::FileEntry> entries;
  std::optional<Error> err;
};

// The local name of a remote file: the part after its last "/" or "\",
// trailing separators ignored. Nothing when that part is empty, "." or
// "..", is hidden (starts with "."), or holds a character that is not
// printable (a control character, a bidirectional override, invalid
// UTF-8): a device's name must not make a dotfile or a name that shows
// something else than it is.
[[nodiscard]] std::optional<std::string> localName(std::string_view remote);

// name when dir has no entry of that name, else the first of "stem (1).ext",
// "stem (2).ext", ... that is free (the extension is what follows the last
// "."; a name without one gets the number at its end).
[[nodiscard]] std::string freeName(const std::filesystem::path& dir, const std::string& name);

// How a finished download takes its name.
enum class placing {
  replace,    // whatever has the name is replaced (the user said so)
  noReplace,  // fails when the name exists by then
  newName,    // the name, or the next free "stem (n).ext" when it exists by then
};

// A new file in dir that takes a name only when committed; until then (and
// when destroyed uncommitted) it is a hidden temporary file that is removed.
// Created with O_EXCL, so it never follows or reuses anything already there.
class partFile {
 public:
  partFile() = default;
  partFile(const partFile&) = delete;
  partFile& operator=(const partFile&) = delete;
  ~partFile();

  // Creates the temporary file in dir. Errors: "create <name>: <reason>".
  [[nodiscard]] Status create(const std::filesystem::path& dir, const std::string& name);
  // Appends bytes. Errors: "write <name>: <reason>".
  [[nodiscard]] Status write(std::span<const uint8_t> bytes);
  // Closes the file and gives it its name as how says; returns the name
  // taken. Errors: "write <name>: <reason>", "rename <name>: <reason>"
  // ("File exists" for noReplace, and for newName when no free name is
  // left); the temporary file is gone then.
  [[nodiscard]] Result<std::string> commit(placing how);

 private:
  std::filesystem::path dir_;
  std::string name_;
  std::filesystem::path tmp_;
  int fd_ = -1;
};

// Writes data as the file name (a plain name, see localName) in dir,
// creating it or replacing what was there, with permissions 0644 (less
// the umask), through a partFile: a failed save leaves an earlier file of
// that name as it was. Errors: those of partFile.
[[nodiscard]] Status saveFile(const std::filesystem::path& dir, const std::string& name,
                              std::span<const uint8_t> data);

// What saving a download failed with, besides the transfer's own errors:
// the errors of partFile wrap it (Is(err, ErrSave)).
inline const Error ErrSave{"save failed"};

// A download that arrived in full.
struct downloaded {
  std::string name;  // the name it took in dir
  uint64_t bytes = 0;
};

// Streams the remote file into dir under name, placed as how says, within
// limits. Errors: the client's (the transfer and its limits) and the
// partFile's, which wrap ErrSave.
[[nodiscard]] Result<downloaded> downloadFile(client::Client& cl, const Context& ctx, const std::string& remote,
                                              const client::DownloadLimits& limits,
                                              const std::filesystem::path& dir, const std::string& name,
                                              placing how);

// One row of the list: size in 10 columns, last-modified time, name.
std::string fileRow(const client::FileEntry& e);

// Asks under which name a file is saved in the current directory, and
// downloads it. The proposed name replaces nothing; a name that exists
// is replaced only after a second, explicit confirmation.
class downloadDialog : public dialog {
 public:
  dialogResult update(app& a, const tui::Msg& msg) override;
  std::string view(app& a, int width, int height) override;

  client::FileEntry entry;    // the remote file
  std::filesystem::path dir;  // where it is saved
  tui::TextInput input;       // the local name
  bool confirm = false;       // the replace confirmation is shown
};

// The dialog for entry saved into dir, or null (and the status says why)
// when the remote name gives no local name (localName) or was shown
// escaped.
std::unique_ptr<downloadDialog> newDownloadDialog(app& a, const client::FileEntry& entry,
                                                  const std::filesystem::path& dir);

// The command that downloads entry into dir as name (placed as how says)
// within maxBytes and the size the directory announced; its result is a
// statusMsg.
tui::Cmd downloadCmd(std::shared_ptr<client::Client> cl, client::FileEntry entry, std::filesystem::path dir,
                     std::string name, placing how, uint64_t maxBytes);

class filesPanel : public panel {
 public:
  tui::Cmd click(app& a, int x, int y) override;
  tui::Cmd load(app& a) override;
  std::string title() const override { return "Files"; }
  tui::Cmd update(app& a, const tui::Msg& msg) override;
  std::string view(app& a, rect r) override;
  tui::Cmd wheel(app& a, bool up) override;

  // Opens the download dialog for the selected file.
  tui::Cmd download(app& a);

  listbox list;
  std::vector<client::FileEntry> entries;
  // Where downloads go.
  std::filesystem::path dir = ".";
};

}  // namespace ostrel::explorer
