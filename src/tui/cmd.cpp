/*
 * Runs a command according to its kind and builds the two kinds that need no callable: a batch,
 * which shares one immutable list between copies, and quit.
 */
#include "tui/cmd.hpp"

namespace ostrel::tui {

Msg Cmd::operator()(std::stop_token st) const {
  switch (kind_) {
    case Kind::Quit: return QuitMsg{};
    // Copies the list, so the same batch command can be run again.
    case Kind::Batch: return BatchMsg{*batch_};
    case Kind::Func: break;
  }
  if (!fn_) return Msg{};
  return fn_(std::move(st));
}

Cmd Batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> live;
  live.reserve(cmds.size());
  for (auto& c : cmds)
    if (c) live.push_back(std::move(c));
  if (live.empty()) return Cmd();
  if (live.size() == 1) return std::move(live.front());
  Cmd c;
  c.kind_ = Cmd::Kind::Batch;
  c.batch_ = std::make_shared<const std::vector<Cmd>>(std::move(live));
  return c;
}

Cmd Quit() {
  Cmd c;
  c.kind_ = Cmd::Kind::Quit;
  return c;
}

}  // namespace ostrel::tui
