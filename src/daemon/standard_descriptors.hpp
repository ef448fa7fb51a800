#pragma once
// Descriptors 0, 1 and 2 as the rest of the program takes them: open. A process started with
// one of them closed gives that number to the next descriptor it opens (a runtime's eventfd,
// a client's socket), and what is meant for standard output or error would go there.
#include <string>

#include <boost/system/result.hpp>

namespace korvel::daemon {

// Opens each of them that is closed on /dev/null; to be called before anything else opens a
// descriptor. Fails with the system's text when /dev/null cannot be opened.
boost::system::result<void, std::string> open_standard_descriptors();

}  // namespace korvel::daemon
