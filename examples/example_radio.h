/*
 * Opening the radio for the examples that need it open (pairing, SPP, file
 * transfer): power line 7 and no reset line, no address. example-radio
 * shows the sequence itself.
 */
#ifndef EXAMPLE_RADIO_H
#define EXAMPLE_RADIO_H

#include "example_wait.h"
#include "kbt.h"

static volatile int example_opened;
static int example_open_result = -1;

static inline void ExamplePortCtrl(BtLibHdl *hdl, int port, int level, uint32_t ctx) {
    (void)hdl;
    (void)port;
    (void)level;
    (void)ctx;
}

static inline void ExampleOpenBt(BtLibHdl *hdl, int result, uint32_t ctx) {
    (void)hdl;
    (void)ctx;
    example_open_result = result;
    example_opened = 1;
}

/* Sets the two slots that opening needs in cb. */
static inline void ExampleRadioSlots(SysCallback *cb) {
    cb->PortCtrlCb = ExamplePortCtrl;
    cb->OpenBtCb = ExampleOpenBt;
}

/* Opens the radio; 1 when the service answered BT_OK. */
static inline int ExampleOpenRadio(BtLibHdl *hdl) {
    return kbt_Open(hdl, 7, BT_PORT_NONE, 0, 0, 0, 0x100) == BT_OK &&
           ExampleWaitFor(hdl, &example_opened, 5000) && example_open_result == BT_OK;
}

#endif /* EXAMPLE_RADIO_H */
