// Failures that tests inject into the library through the environment.
//
//   ZEL_CO_MALLOC_FAIL=TAG:N[,TAG:N...]   the Nth co_malloc (from 1) of a
//                                         block with that tag returns null
//   ZEL_CO_CALL_FAIL=CALL:RESULT[,...]    while set, every call of the named
//                                         library function (co_close_sync,
//                                         gs_init_write, gs_write,
//                                         gs_term_write) fails with RESULT
//                                         (decimal or 0x hex), as the real
//                                         failure would leave things
//   ZEL_CO_FULL_DISK=FILE                 while FILE exists, every write of
//                                         new bytes to the node's files (secure-
//                                         queue elements, the file server's
//                                         objects and records, agent files)
//                                         fails with ENOSPC, as on a full disk
//   ZEL_CO_DIE_AFTER=CALL:FILE            while FILE exists, the process kills
//                                         itself (SIGKILL) as soon as the named
//                                         call (co_close_sync, gs_term_write)
//                                         has done its work, before its caller
//                                         goes on, or at the named point of one
//                                         (gs_term_write.renamed: the committed
//                                         content in place, its record not yet
//                                         saying so), or of another durable
//                                         step: fs_create (an object's record
//                                         made), admin_create.filled and
//                                         admin_create.stored (zelnode queue's
//                                         object content written, then counted),
//                                         queue.listed (its control block on
//                                         the secure list, its transmission
//                                         entry not yet made),
//                                         segments_remade.marked and
//                                         segments_remade.made (segments of
//                                         another size: the boot mark naming
//                                         no boot, then each segment made
//                                         again); CALL#N: the Nth time
//                                         the process passes CALL, and *#N
//                                         the Nth point of any name (a sweep
//                                         ends a program at each in turn);
//                                         PROGRAM@ before it: only in the
//                                         program of that name; several
//                                         CALL:FILE items separated by ","
// ZEL_CO_FULL_DISK and ZEL_CO_DIE_AFTER are read once per process, at their
// first check (they are asked on every write): tests set them before the
// program starts; FILE is looked at each time. The others are read at every
// call.
#pragma once

namespace zelco {

// True when this call of co_malloc for `tag` is to fail.
[[nodiscard]] bool malloc_fault(const char* tag);

// True when calls of `call` are to fail; the result to give in *result.
[[nodiscard]] bool call_fault(const char* call, long* result);

// True while the disk is to look full; errno is then ENOSPC.
bool disk_full();

// Kills the process when a test asks for its death once `call` is done.
void die_after(const char* call);

}  // namespace zelco
