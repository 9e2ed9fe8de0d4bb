// The callback table of kbtctl: every slot prints one line and tells the
// session that it was called.
#ifndef KBTCTL_EVENTS_H
#define KBTCTL_EVENTS_H

#include "kbt.h"

namespace kbtctl {

SysCallback CallbackTable();

} // namespace kbtctl

#endif // KBTCTL_EVENTS_H
