// Failures that tests inject into the library through the environment.
//
//   ZEL_CO_MALLOC_FAIL=TAG:N[,TAG:N...]   the Nth co_malloc (from 1) of a
//                                         block with that tag returns null
#pragma once

namespace zelco {

// True when this call of co_malloc for `tag` is to fail.
bool malloc_fault(const char* tag);

}  // namespace zelco
