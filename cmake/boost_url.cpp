// Boost.URL compiled into the project, for builds whose C++ standard library is not the
// one the system's libboost_url was built for.
#include <boost/url/src.hpp>
