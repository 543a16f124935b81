#pragma once
// sendfile(2) as file systems that will not copy from file to file answer it (EINVAL, ENOSYS
// or EOPNOTSUPP, at once or after a part; some network and FUSE mounts), for a test program
// built with refused_sendfile.cpp, whose sendfile stands for the C library's (linked with
// -rdynamic when a shared library it loads calls sendfile).
#include <cerrno>

namespace lumivex::testing {

// From now on sendfile copies `copied_first` bytes more, then fails with `error`.
void refuse_sendfile(int error, long long copied_first);
// sendfile copies again as the kernel does.
void allow_sendfile();

}  // namespace lumivex::testing
