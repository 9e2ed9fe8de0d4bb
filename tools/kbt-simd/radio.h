// The radio: open and close, the two version strings and the open mode that
// the open answer reports. Closing the radio also takes down what runs on it
// (the SPP channel, a file-transfer session), through the power-off hooks.
#ifndef KBT_SIMD_RADIO_H
#define KBT_SIMD_RADIO_H

#include <functional>
#include <string>
#include <vector>

#include "link.h"

namespace simd {

// Radio states as BtStateInd reports them.
constexpr int kRadioOff = 0;
constexpr int kRadioOn = 1;

struct RadioConfig {
    std::string version1 = "KBT-SIM FW 1.4.2";
    std::string version2 = "KBT-SIM HOST 2.0.7";
    int open_mode = 0;
    bool start_open = false;
};

class RadioModel {
public:
    RadioModel(Link &link, RadioConfig config);
    void OnOpen(const Request &req);  // OpenBtReq
    void OnClose(const Request &req); // CloseBtReq
    bool IsOpen() const { return open_; }
    // Runs fn whenever the radio goes from open to closed.
    void OnPowerOff(std::function<void()> fn) { power_off_.push_back(std::move(fn)); }

private:
    Payload StateInd(uint32_t hdl, int state) const;
    Link &link_;
    RadioConfig config_;
    bool open_;
    std::vector<std::function<void()>> power_off_;
};

} // namespace simd

#endif // KBT_SIMD_RADIO_H
