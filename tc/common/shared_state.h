// The shared state of a node's transmission tasks: the four named segments,
// the records mirrored to secure queues, their names and the code sets stored
// in them.
//
// Every process maps the segments at its own address, so all links are entry
// indexes (-1 none), never pointers. All integers are little-endian; the
// static_asserts pin every offset and size, because the segments are shared
// with the node's other programs byte for byte. Bytes marked reserved are
// never read or written by the transmission tasks.
//
// Each segment and record set has its own header; this one includes them all.
#pragma once

#include "tc/common/shared_base.h"
#include "tc/common/shared_cmuq.h"
#include "tc/common/shared_control.h"
#include "tc/common/shared_lockown.h"
#include "tc/common/shared_muid.h"
#include "tc/common/shared_names.h"
#include "tc/common/shared_records.h"
#include "tc/common/shared_txlist.h"
