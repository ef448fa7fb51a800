#pragma once
#include "sync/notify.hpp"

namespace korvel::web {

// Wakes the presence detector; never waits. A refused wake-up is dropped.
void notify(sync::NotifySender& sender);

}  // namespace korvel::web
