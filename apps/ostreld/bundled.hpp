// The SCL file compiled into ostreld (testdata/simpleIO_direct_control.cid):
// the model served when no -scl is given, so that the program runs from any
// directory.
#pragma once

#include <string_view>

namespace ostreld {

// The bytes of the bundled file (generated at build time).
std::string_view BundledSCL();

// The name the bundled file goes by in messages.
inline constexpr std::string_view kBundledSCLName = "<bundled simpleIO_direct_control.cid>";

}  // namespace ostreld
