/*
 * Tries one wake-up and leaves only a debug line when refused.
 */
#include "web/notify.hpp"

#include "web/log.hpp"

namespace korvel::web {

void notify(sync::NotifySender& sender) {
    if (!sender.try_send()) log().debug("Channel was closed");
}

}  // namespace korvel::web
