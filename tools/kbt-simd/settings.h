// The local device's settings: its name and its scan mode. A set is seen by
// every later get, from any client.
#ifndef KBT_SIMD_SETTINGS_H
#define KBT_SIMD_SETTINGS_H

#include <string>

#include "link.h"

namespace simd {

// Scan modes the module knows: 0 hidden, 1 discoverable, 2 connectable,
// 3 discoverable and connectable.
constexpr int kScanModeMax = 3;

struct SettingsConfig {
    std::string name = "kbt-simd";
    int scan_mode = 3;
};

class SettingsModel {
public:
    SettingsModel(Link &link, SettingsConfig config) : link_(link), config_(std::move(config)) {}
    void OnSetName(const Request &req);     // SetDevNameReq
    void OnGetName(const Request &req);     // GetDevNameReq
    void OnSetScanMode(const Request &req); // SetScanModeReq
    void OnGetScanMode(const Request &req); // GetScanModeReq

private:
    Link &link_;
    SettingsConfig config_;
};

} // namespace simd

#endif // KBT_SIMD_SETTINGS_H
