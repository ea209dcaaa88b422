/*
 * Wraps open, fchmod, write and close so that each call returns 0 or an errno code. A caller opens
 * a descriptor, may make the file private before writing to it, and must look at the results of
 * both write and close to know that the data arrived.
 */
#include "zulsys/XWYSysFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// open(2) flags of an fopen mode, or -1.
int flagsOfMode(const char* mode) {
    if (!mode || !*mode) return -1;
    int flags;
    switch (mode[0]) {
    case 'r': flags = 0; break;
    case 'w': flags = O_CREAT | O_TRUNC; break;
    case 'a': flags = O_CREAT | O_APPEND; break;
    default: return -1;
    }
    bool plus = false;
    for (const char* m = mode + 1; *m; ++m) {
        if (*m == '+') plus = true;
        else if (*m == 'x' && mode[0] == 'w') flags |= O_EXCL;
        else if (*m != 'b' && *m != 'e') return -1;
    }
    // Chosen after the loop because '+' may come after other letters, as in "rb+".
    if (plus) flags |= O_RDWR;
    else flags |= (mode[0] == 'r') ? O_RDONLY : O_WRONLY;
    return flags | O_CLOEXEC;
}

}  // namespace

int XWYSysFOpen(const ZULUnicodeString& path, const char* mode, XWYSysFileDescriptor& file, int flags) {
    file.fd = -1;
    const int openFlags = flagsOfMode(mode);
    if (openFlags < 0 || flags != 0 || path.IsEmpty()) return EINVAL;
    int fd;
    do {
        fd = ::open(path.CastToCharPtr(), openFlags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    file.fd = fd;
    return 0;
}

int XWYSysFMakePrivate(const XWYSysFileDescriptor& file) {
    if (file.fd < 0) return EBADF;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) == 0600) return 0;
    return ::fchmod(file.fd, 0600) == 0 ? 0 : errno;
}

int XWYSysFWrite(const XWYSysFileDescriptor& file, const void* data, std::uint32_t count, std::uint32_t* written) {
    std::uint32_t done = 0;
    int rc = 0;
    if (file.fd < 0) {
        rc = EBADF;
    } else if (!data && count) {
        rc = EINVAL;
    } else {
        const char* p = static_cast<const char*>(data);
        // write may take fewer bytes than asked: if 4 of 10 are taken, the next round starts at
        // offset 4 with 6 left.
        while (done < count) {
            const ssize_t n = ::write(file.fd, p + done, count - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                rc = errno;
                break;
            }
            // Treated as an error, since trying again without progress could loop for ever.
            if (n == 0) {
                rc = EIO;
                break;
            }
            done += static_cast<std::uint32_t>(n);
        }
    }
    if (written) *written = done;
    return rc;
}

int XWYSysFClose(XWYSysFileDescriptor& file) {
    if (file.fd < 0) return EBADF;
    const int fd = file.fd;
    // Cleared before the close, so that even after a failed one the descriptor cannot be closed
    // twice.
    file.fd = -1;
    // Not retried on EINTR: the descriptor is released either way.
    return ::close(fd) == 0 ? 0 : errno;
}
