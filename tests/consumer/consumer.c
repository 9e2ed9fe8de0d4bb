/* Uses the installed headers and libraries only. */
#include <stdio.h>
#include <string.h>

#include <fdpoll.h>
#include <kbt.h>

int main(void) {
    SysCallback cb;
    FdPoll *poll = NULL;
    memset(&cb, 0, sizeof cb);
    cb.Size = sizeof cb;
    printf("libkbt %s\n", kbt_GetVerInfo());
    /* The platform library links too: a poll instance an application could
     * share with a handle. No handle is made, so no endpoint is touched. */
    if (!FdPoll_Creat(&poll, 5)) return 1;
    FdPoll_Del(&poll);
    return strcmp(kbt_GetVerInfo(), "0.0.17") == 0 ? 0 : 1;
}
