// The records' generation kept in the node's segments (see co_generation in
// zelco.h): the commits that change the records advance it in them, once in
// each log (zel_records.h), and this process raises the segments' copy after
// each advance.
#pragma once

namespace zelco {

// Makes every commit of this process that changes a node's records raise
// the generation the node's segments keep; true. Each part of the library
// that commits calls it from a static initializer, so that every program
// linking that part keeps the segments' generation.
bool keep_generation_in_segments();

}  // namespace zelco
