/*
 * Turns an `Error` into a thrown `std::runtime_error` that carries its message text but not its
 * kind.
 */
#include "u2f_hid/error.hpp"

#include <stdexcept>
#include <string>

#include <boost/throw_exception.hpp>

namespace u2f_hid {

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(std::string(e.message)), loc);
}

}  // namespace u2f_hid
