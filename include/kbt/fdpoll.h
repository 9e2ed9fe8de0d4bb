/*
 * The poll service of the platform (FdPoll_Creat, FdPoll_Loop, FdPoll_Stop,
 * ...), as an application sees it next to kbt.h. In the source tree this
 * forwards to the platform's header; an installed copy is that header
 * itself (<includedir>/kbt/fdpoll.h).
 */
#include "../../platform/fdpoll.h"
