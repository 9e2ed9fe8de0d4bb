// Internal hook between the logging service (kdlt_service.h: context table,
// level filter, sink, standard error) and an optional second backend that
// the build compiles in (KDLT_WITH_BACKEND defined; kdlt_dlt.cpp is the one
// there is). Not part of the installed interface.
//
// With a backend, every context of the table is also a context of the
// backend, and the backend's own level of that context decides whether a
// record passes, so that the backend's tools can change it at run time.
#ifndef KDLT_BACKEND_H
#define KDLT_BACKEND_H

#include <cstddef>

#include "kdlt.h"

namespace kdlt {

constexpr int kMaxContexts = 64;

// Registers table entry ctx (0 .. kMaxContexts-1) with the backend before the
// entry is published. Returns nullptr on success, otherwise a short reason;
// the registration then fails as a whole. Called under the registration lock:
// must not log.
const char *BackendRegContext(int ctx, const char *id, const char *desc, int level, int trace);

// Sets the backend's level (0 .. 6) of registered context ctx (kdlt_SetLevel).
// Called under the registration lock: must not log.
void BackendSetLevel(int ctx, int level);

// Whether a record of level (1 or above) on registered context ctx passes.
bool BackendEnabled(int ctx, int level);

// Writes a record that passed on registered context ctx; its text has
// text_len bytes (before its terminating zero).
void BackendWrite(const kdlt_Record &rec, size_t text_len);

} // namespace kdlt

#endif // KDLT_BACKEND_H
