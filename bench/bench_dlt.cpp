// The DLT backend (the DLT build only): the two records of one
// kbt_SetDevName written through the logging service, which formats them
// and hands each to libdlt as one verbose message of four arguments, beside
// the same two messages written with libdlt directly (texts already made,
// on a context of the benchmark's own). bench/run runs this against a
// private dlt-daemon, with standard error off, so DLT is the only output.
#include <dlt.h>
#include <unistd.h>

#include "bench_support.h"
#include "kdlt.h"

namespace bench {
namespace {

constexpr const char kName[] = "bench-device-name";

DltContext g_ctx;

void Bare(const char *file, const char *func, int line, const char *text) {
    DltContextData d;
    if (dlt_user_log_write_start(&g_ctx, &d, DLT_LOG_INFO) != DLT_RETURN_TRUE) return;
    dlt_user_log_write_string(&d, file);
    dlt_user_log_write_string(&d, func);
    dlt_user_log_write_int32(&d, line);
    dlt_user_log_write_utf8_string(&d, text);
    dlt_user_log_write_finish(&d);
}

void Records(benchmark::State &state) {
    const int ctx = kdlt_RegContext("KRBT", "Korrin Bt ctx", 4, 1);
    dlt_register_context_ll_ts(&g_ctx, "KBEN", "bench bare libdlt", DLT_LOG_INFO,
                               DLT_TRACE_STATUS_OFF);
    // The daemon is let drain between bursts, so that neither side finds
    // libdlt's buffer full.
    auto settle = [] {
        usleep(300);
        return true;
    };
    Paired(state,
           {{"lib",
             [ctx](uint32_t i) {
                 kdlt_Log(ctx, KDLT_LEVEL_INFO, 0, "sys", "kbt_SendMsg", 27,
                          "Req Send Done,Id=%d,Type=%d", 13, 1);
                 kdlt_Log(ctx, KDLT_LEVEL_INFO, 0, "BtLib_api", "kbt_SetDevName", 88,
                          "SetDevName,Hdl=0x%x,Name=%s,Ctx=0x%x", 0x401u, kName, i);
                 return true;
             },
             settle},
            {"bare",
             [](uint32_t) {
                 Bare("sys", "kbt_SendMsg", 27, "Req Send Done,Id=13,Type=1");
                 Bare("BtLib_api", "kbt_SetDevName", 88,
                      "SetDevName,Hdl=0x401,Name=bench-device-name,Ctx=0x1234");
                 return true;
             },
             settle}},
           16);
    dlt_unregister_context(&g_ctx);
}

} // namespace

void RegisterDltBenchmarks() {
    benchmark::RegisterBenchmark("dlt/records", Records)->UseManualTime();
}

} // namespace bench
