// Durable replacement of a whole file, for the stand-ins that keep their
// state in one file (the registry store, Program Manager's groups): the new
// contents are written beside the old, made durable, renamed over them and
// the folder entry made durable, so a reader or a writer killed at any moment
// sees the old file or the new one, never half of either. Callers serialise
// writers themselves (each stand-in holds its store's lock while it writes).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace win32 {

// 0, or the errno value of the step that failed (the old file is then left
// as it was).
int replace_file_durably(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace win32
