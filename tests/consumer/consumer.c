/* Uses the installed headers and libraries only. */
#include <stdio.h>
#include <string.h>

#include <fdpoll.h>
#include <kbt.h>

int main(void) {
    SysCallback cb;
    memset(&cb, 0, sizeof cb);
    cb.Size = sizeof cb;
    printf("libkbt %s\n", kbt_GetVerInfo());
    /* Without a service the handle cannot be created; that is fine here. */
    BtLibHdl *hdl = kbt_CreatHdl(1, &cb);
    if (hdl != NULL) kbt_DelHdl(&hdl);
    return strcmp(kbt_GetVerInfo(), "0.0.17") == 0 ? 0 : 1;
}
