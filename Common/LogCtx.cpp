// The definition of the process-wide logging context word (LogCtx.h).
#include "LogCtx.h"

namespace kbt {
std::atomic<int> LogCtx{-2};
} // namespace kbt
