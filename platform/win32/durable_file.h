// Durable replacement of a whole file, for the stand-ins that keep their
// state in one file (the registry store, Program Manager's groups): the new
// contents are written beside the old, made durable, renamed over them and
// the folder entry made durable, so a reader or a writer killed at any moment
// sees the old file or the new one, never half of either. Writers serialise
// themselves with a file_lock on their store's lock file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace win32 {

// The folder that holds path ("." for a bare name).
[[nodiscard]] std::string folder_of(const std::string& path);

// A kernel lock on a lock file, held for the life of the object: an
// open-file-description lock, so a holder that dies gives it back.
class file_lock {
public:
    enum class wait { until_free, no };
    explicit file_lock(const std::string& path, wait how = wait::until_free);
    ~file_lock();
    file_lock(const file_lock&) = delete;
    file_lock& operator=(const file_lock&) = delete;
    [[nodiscard]] bool held() const { return error_ == 0; }
    // Why it is not held: the errno value (EAGAIN: another holder has it).
    [[nodiscard]] int error() const { return error_; }
    // The same as "REASON: PATH".
    [[nodiscard]] const std::string& why() const { return why_; }

private:
    int fd_ = -1;
    int error_ = 0;
    std::string why_;
};

// 0, or the errno value of the step that failed (the old file is then left
// as it was).
[[nodiscard]] int replace_file_durably(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace win32
