// The exception firewall of the exported functions: nothing thrown inside
// the library, or by an application callback it calls, crosses the C
// interface. The body stays in the exported function itself (not in a
// lambda), so that its records carry the function's own name:
//
//   KBT_API BtRet kbt_Something(BtLibHdl *Hdl, uint32_t Ctx) {
//       if (Hdl == nullptr) return BT_ERR_PARAM;
//       KBT_API_TRY
//       ...
//       KBT_API_CATCH(BT_ERR_FAIL)
//   }
#ifndef KBT_APIGUARD_H
#define KBT_APIGUARD_H

#define KBT_API_TRY try {
#define KBT_API_CATCH(on_exception)                                                                \
    }                                                                                              \
    catch (...) {                                                                                  \
        return (on_exception);                                                                     \
    }

#endif // KBT_APIGUARD_H
