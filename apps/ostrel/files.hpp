// The Files tab: the device's file directory (ISO 9506 FileDirectory) and
// downloads of single files into the current working directory.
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

namespace ostrel::explorer {

// Result of the directory listing.
struct filesLoadedMsg {
  std::vector<client::FileEntry> entries;
  std::optional<Error> err;
};

// The local name of a remote file: the part after its last "/" or "\",
// trailing separators ignored. Nothing when that part is empty, "." or
// "..", or holds a NUL byte: such a name cannot be saved as a plain file
// of the directory.
[[nodiscard]] std::optional<std::string> localName(std::string_view remote);

// Writes data as the file name (a plain name, see localName) in dir,
// creating it or replacing what was there, with permissions 0644 (less
// the umask). The bytes go to a new file in dir first, which then takes
// the name: a failed save leaves an earlier file of that name as it was.
// Errors: "create <text>: <text>", "write <text>: <text>", "rename <text>: <text>" with the
// system's reason.
[[nodiscard]] Status saveFile(const std::filesystem::path& dir, const std::string& name,
                              std::span<const uint8_t> data);

// One row of the list: size in 10 columns, last-modified time, name.
std::string fileRow(const client::FileEntry& e);

class filesPanel : public panel {
 public:
  tui::Cmd click(app& a, int x, int y) override;
  tui::Cmd load(app& a) override;
  std::string title() const override { return "Files"; }
  tui::Cmd update(app& a, const tui::Msg& msg) override;
  std::string view(app& a, rect r) override;
  tui::Cmd wheel(app& a, bool up) override;

  // Downloads the selected file into the current working directory.
  tui::Cmd download(app& a);

  listbox list;
  std::vector<client::FileEntry> entries;
};

}  // namespace ostrel::explorer
