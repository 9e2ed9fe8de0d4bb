#!/usr/bin/env python3
"""Loads the library from Python with ctypes, as a language binding does:
the interpreter is running already and opens it with dlopen (ctypes asks for
RTLD_NOW), resolves the interface, uses it and closes it again.

Usage: dlopen_client.py LIBRARY VERSION [--service]
  --service  also create a handle against the service on the endpoint
             (kbt-simd) and wait for the answer to kbt_GetDevName
Nothing goes to standard output; exit status 0 on success, 1 on a failure.
"""
import ctypes
import sys
import time

import _ctypes

BT_OK = 0
BT_ERR_PARAM = 1
SLOTS = 26  # SysCallback: 26 pointer-sized words
SIZE_WORD = 2
GET_DEV_NAME_SLOT = 14

RECORD_SINK = None
NAME_CB = None


class LogRecord(ctypes.Structure):
    _fields_ = [("Level", ctypes.c_int), ("Ctx", ctypes.c_char_p), ("File", ctypes.c_char_p),
                ("Func", ctypes.c_char_p), ("Line", ctypes.c_int), ("Text", ctypes.c_char_p)]


def fail(what):
    sys.stderr.write("dlopen_client.py: %s\n" % what)
    return 1


def use_service(lib, records):
    global NAME_CB
    names = []
    proto = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_uint32)
    NAME_CB = proto(lambda hdl, name, result, ctx: names.append((name, result, ctx)))
    table = (ctypes.c_void_p * SLOTS)()
    table[SIZE_WORD] = ctypes.sizeof(table)
    table[GET_DEV_NAME_SLOT] = ctypes.cast(NAME_CB, ctypes.c_void_p).value
    lib.kbt_CreatHdl.restype = ctypes.c_void_p
    lib.kbt_CreatHdl.argtypes = [ctypes.c_uint8, ctypes.c_void_p]
    lib.kbt_GetDevName.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    lib.kbt_OnceLoop.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.kbt_DelHdl.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    deadline = time.monotonic() + 20
    hdl = None
    # The service may still be starting: a refused creation returns NULL.
    while not hdl and time.monotonic() < deadline:
        hdl = lib.kbt_CreatHdl(1, ctypes.byref(table))
    if not hdl:
        return fail("kbt_CreatHdl gave no handle")
    status = 0
    if lib.kbt_GetDevName(hdl, 0x77) != BT_OK:
        status = fail("kbt_GetDevName did not queue")
    while not names and time.monotonic() < deadline:
        lib.kbt_OnceLoop(hdl, 20)
    if len(names) != 1 or names[0][1] != BT_OK or names[0][2] != 0x77 or not names[0][0]:
        status = fail("no GetDevNameCb answer: %r" % names)
    box = ctypes.c_void_p(hdl)
    if lib.kbt_DelHdl(ctypes.byref(box)) != BT_OK:
        status = fail("kbt_DelHdl failed")
    if not any(ctx == b"KRBT" and text.startswith(b"Creat Hdl Done,") for ctx, text in records):
        status = fail("the sink did not get the creation record")
    return status


def main():
    global RECORD_SINK
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    path, version = sys.argv[1], sys.argv[2].encode()
    try:
        lib = ctypes.CDLL(path)
    except OSError as e:
        return fail("ctypes.CDLL(%s) failed: %s" % (path, e))
    lib.kbt_GetVerInfo.restype = ctypes.c_char_p
    status = 0
    if lib.kbt_GetVerInfo() != version:
        status = fail("kbt_GetVerInfo gave %r" % lib.kbt_GetVerInfo())
    if lib.kbt_SetLogLevel(7) != BT_ERR_PARAM or lib.kbt_SetLogLevel(4) != BT_OK:
        status = fail("kbt_SetLogLevel")
    if lib.kbt_SetLogStderr(0) != BT_OK:
        status = fail("kbt_SetLogStderr")
    records = []
    proto = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(LogRecord))
    RECORD_SINK = proto(lambda user, rec: records.append((rec.contents.Ctx, rec.contents.Text)))
    lib.kbt_SetLogSink.argtypes = [proto, ctypes.c_void_p]
    if lib.kbt_SetLogSink(RECORD_SINK, None) != BT_OK:
        status = fail("kbt_SetLogSink")
    if "--service" in sys.argv[3:]:
        status = use_service(lib, records) or status
    lib.kbt_SetLogSink(proto(), None)
    _ctypes.dlclose(lib._handle)
    return status


if __name__ == "__main__":
    sys.exit(main())
