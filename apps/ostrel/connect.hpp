// The connection step of the explorer: the connect command (dial, associate,
// identify) and the connect form shown until the first connection succeeds.
#pragma once

#include <string>
#include <vector>

#include "tui/cmd.hpp"
#include "tui/textinput.hpp"

namespace ostrel::explorer {

class app;

// The command that connects to addr ("host:port") within 10 seconds (dial,
// association and identification together; 6 seconds for the connection
// set-up itself), with the ACSE password when it is not empty, and over TLS
// when tlsOn: the server's certificate and host name are then verified
// against caFile (PEM), or against the system's store when caFile is empty.
// Its result is a connResultMsg.
tui::Cmd connectCmd(std::string addr, std::string password, bool tlsOn, std::string caFile);

// The form for address, password and TLS choice. Mouse presses act on the
// rows where the last view drew the form's lines (see update).
struct connectForm {
  tui::TextInput addr;
  tui::TextInput pass;
  bool tlsOn = false;
  int focus = 0;  // 0 address, 1 password, 2 TLS line, 3 Connect button

  // What a press on a row of the drawn form does.
  enum class hitAction { none, address, password, tls, submit };
  struct hit {
    int top = 0, bottom = 0;  // screen rows [top, bottom)
    int left = 0, right = 0;  // screen columns [left, right)
    hitAction action = hitAction::none;
  };
  // Where view drew each line that a press acts on; empty before the
  // first view. Written by view (on the UI thread, like everything here).
  mutable std::vector<hit> hits;

  // Focus to i, wrapping around the four places.
  void setFocus(int i);
  // Takes the fields into a and starts a connection attempt (or sets the
  // status "enter an address").
  tui::Cmd submit(app& a);
  // Keys as listed in the README; a left press on the address label or
  // field focuses the address, on the password's the password, on the TLS
  // line toggles TLS (and focuses it), on the Connect button submits;
  // anywhere else it does nothing.
  tui::Cmd update(app& a, const tui::Msg& msg);
  // The form centred in width × height (drawn from the screen's top left).
  std::string view(app& a, int width, int height) const;
};

connectForm newConnectForm(const std::string& address, const std::string& password, bool tls);

}  // namespace ostrel::explorer
