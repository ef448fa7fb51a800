#pragma once
// Telling a task's cancellation from its failure: once a coroutine has been cancelled, its
// next wait throws operation_aborted, which is how it ends, not a fault. Where both of the
// waits of `a || b` or `a && b` were cancelled, that comes as the first of their exceptions.

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace korvel::sync {

inline bool cancelled(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (const boost::asio::multiple_exceptions& e) {
        return cancelled(e.first_exception());
    } catch (...) {
        return false;
    }
}

}  // namespace korvel::sync
