/*
 * Looks up the log name of an MU type.
 */
#include "tc/cpic/tr_workspace.h"

#include <iterator>

namespace {
// Entries must keep RCV_MU_TYPE order: value 3 picks "DRMU".
constexpr const char* kMuTypeNames[] = {"unknown MU", "DTMU", "DCMU", "DRMU", "CQMU", "PRMU", "SEMU", "RRMU"};
}

const char* tr_mu_type_name(uint16_t mu_type) {
    return mu_type < std::size(kMuTypeNames) ? kMuTypeNames[mu_type] : kMuTypeNames[RCV_MU_UNKNOWN];
}
