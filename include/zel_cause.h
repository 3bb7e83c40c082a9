// zel_cause: the system's reason for the last failure of a common-services
// or file-server call in this thread, as Windows keeps one for its calls.
//
// The results these calls return are the product's (a secure queue's 9, the
// file server's 2, 6 or 520) and say nothing of why. A call that fails on a
// system call notes the system's error text and the path it was working on;
// the next error message the task logs carries it as an insert the message
// text does not name, and the administration program prints it beside its
// own messages. Each call that notes a cause forgets the one before when it
// starts, so a cause never outlives the next such call.
#pragma once

#include <string>
#include <string_view>

namespace zelco {

// Notes `err` (an errno value) on `path`; returns err.
int note_cause(int err, std::string_view path);
// Notes a reason that is no system error (a line missing from a file), or
// one already in the form "REASON: PATH".
void note_cause_text(std::string_view text);
void clear_cause();
// Notes a failure of the node's records database (zel_records.h): its errno
// value and its cause, which names the file. ETIMEDOUT, another program
// holding the records past the wait's bound, is a failure of the step and
// not of the node: records_were_busy() tells it until the next cause is
// noted or cleared. Returns err.
int note_records_cause(int err, std::string_view cause);
[[nodiscard]] bool records_were_busy();
// "No space left on device: /node/secq/ZELNGSEQ/00003", or "" when the last
// call that notes causes found none.
std::string last_cause();

}  // namespace zelco
