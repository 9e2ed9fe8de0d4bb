// The logging context word that the library's own code built into kbtctl
// (its GBK conversion) names in its records. kbtctl registers none, so they
// go to no context.
#include <atomic>

namespace kbt {
std::atomic<int> LogCtx{-2};
} // namespace kbt
