// The cost of records that pass their level, for an instruction count
// (valgrind --tool=callgrind): writes one of the library's most frequent
// record texts N times, the way the library writes them (KDLT_LOG_SITE), to a sink or to standard
// error, optionally each between kdlt_HoldBegin and kdlt_HoldEnd as a
// request does.
//
// Usage: kdlt_cost sink|stderr TEXT N [hold]
//   TEXT 0: "Recv MsgData,PathLose=%d,Id=%d"
//        1: "Req Send Done,Id=%d,Type=%d"
//        2: "SetDevName,Hdl=0x%x,Name=%s,Ctx=0x%x"
// For the sink figures run it with KDLT_STDERR=0; for the standard-error
// ones send standard error to /dev/null. Per record: the collected count
// divided by N.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kdlt.h"
#include "kdlt_site.h"

namespace {

volatile unsigned g_sum;

void Sink(void *, const kdlt_Record *r) { g_sum = g_sum + static_cast<unsigned char>(r->text[0]); }

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s sink|stderr TEXT N [hold]\n", argv[0]);
        return 2;
    }
    const bool sink = strcmp(argv[1], "sink") == 0;
    const int which = atoi(argv[2]);
    const int n = atoi(argv[3]);
    const bool hold = argc > 4;
    if (sink) kdlt_SetSink(Sink, nullptr);
    const int ctx = kdlt_RegContext("KRBT", "record cost", KDLT_LEVEL_INFO, 0);
    for (int i = 0; i < n; ++i) {
        if (hold) kdlt_HoldBegin();
        switch (which) {
        case 0:
            KDLT_LOG_SITE(ctx, KDLT_LEVEL_INFO, "BtLib", "kbt_RecvMsg",
                          "Recv MsgData,PathLose=%d,Id=%d", 0, 13 + (i & 7));
            break;
        case 1:
            KDLT_LOG_SITE(ctx, KDLT_LEVEL_INFO, "sys", "kbt_SendMsg", "Req Send Done,Id=%d,Type=%d",
                          13 + (i & 7), 1);
            break;
        default:
            KDLT_LOG_SITE(ctx, KDLT_LEVEL_INFO, "BtLib_api", "kbt_SetDevName",
                          "SetDevName,Hdl=0x%x,Name=%s,Ctx=0x%x", 0x401u + (i & 7),
                          "bench-device-name", 0x1234u);
            break;
        }
        if (hold) kdlt_HoldEnd();
    }
    return 0;
}
