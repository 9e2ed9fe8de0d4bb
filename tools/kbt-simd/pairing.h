// Pairing: an active pairing asks for confirmation (PairStatusInd and
// PairInfoInd with a passkey), a confirmation with Answer 1 stores a pairing
// record, and the records can be listed and deleted by index.
#ifndef KBT_SIMD_PAIRING_H
#define KBT_SIMD_PAIRING_H

#include <deque>
#include <string>
#include <vector>

#include "link.h"
#include "radio.h"

namespace simd {

// PairStatusInd values.
constexpr int kPairWaitConfirm = 1;
constexpr int kPairDone = 2;
constexpr int kPairRefused = 3;

// The most records kept; a new pairing beyond it replaces the oldest.
constexpr size_t kMaxPairRecords = 16;

class PairingModel {
public:
    PairingModel(Link &link, const RadioModel &radio, std::vector<std::string> records);
    void OnActivePair(const Request &req); // PairActiveReq
    void OnConfirm(const Request &req);    // PairConfirmReq
    void OnGetRecords(const Request &req); // GetPairRecordReq
    void OnDelRecord(const Request &req);  // DelPairRecordReq

    // The passkey shown for a device: fixed per device text, so runs repeat.
    static std::string Passkey(const std::string &device);

private:
    void Status(Endpoint to, int value, const std::string &device);
    Link &link_;
    const RadioModel &radio_;
    std::deque<std::string> records_;
};

} // namespace simd

#endif // KBT_SIMD_PAIRING_H
