// The exception firewall of the exported functions: nothing thrown inside
// the library, or by an application callback it calls, crosses the C
// interface.
#ifndef KBT_APIGUARD_H
#define KBT_APIGUARD_H

namespace kbt {

template <class R, class F>
R ApiCall(R on_exception, F &&body) noexcept {
    try {
        return body();
    } catch (...) {
        return on_exception;
    }
}

} // namespace kbt

#endif // KBT_APIGUARD_H
