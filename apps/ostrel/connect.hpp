// The connection step of the explorer: the connect command (dial, associate,
// identify) and the connect form shown until the first connection succeeds.
#pragma once

#include <string>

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

// The form for address, password and TLS choice. Mouse presses act on fixed
// screen rows (see update), wherever the form is drawn.
struct connectForm {
  tui::TextInput addr;
  tui::TextInput pass;
  bool tlsOn = false;
  int focus = 0;  // 0 address, 1 password, 2 TLS line, 3 Connect button

  // Focus to i, wrapping around the four places.
  void setFocus(int i);
  // Takes the fields into a and starts a connection attempt (or sets the
  // status "enter an address").
  tui::Cmd submit(app& a);
  tui::Cmd update(app& a, const tui::Msg& msg);
  std::string view(app& a, int width, int height) const;
};

connectForm newConnectForm(const std::string& address, const std::string& password, bool tls);

}  // namespace ostrel::explorer
