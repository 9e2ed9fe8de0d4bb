/*
 * The poll service of the platform. Its header is public (applications get it
 * through kbt.h as <kbt/fdpoll.h>), so it lives in include/kbt/; the platform
 * sources include it by this name.
 */
#include "../include/kbt/fdpoll.h"
