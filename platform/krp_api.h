/*
 * Export macro of the platform services library. It lives in include/kbt/
 * next to fdpoll.h, the public header that needs it; the other platform
 * headers include it by this name.
 */
#include "../include/kbt/krp_api.h"
