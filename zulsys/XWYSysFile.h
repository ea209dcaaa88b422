// File helpers of the system library: open, write and close on a plain
// descriptor, with byte counts and error codes instead of exceptions.
#pragma once

#include "zulsys/ZULUnicodeString.h"

#include <cstdint>

struct XWYSysFileDescriptor {
    int fd = -1;  // -1: not open
};

// Opens `path` with an fopen-style mode ("r", "r+", "w", "w+", "a", "a+",
// optionally with 'b', and 'x' for "must not exist").  Files that this call
// creates are readable and writable by their owner only (0600): the library
// writes credentials.  `flags` must be 0.  0, or an errno code (the descriptor
// is then -1).
int XWYSysFOpen(const ZULUnicodeString& path, const char* mode, XWYSysFileDescriptor& file, int flags);

// Makes an open regular file readable and writable by its owner only (0600).
// An existing file keeps its mode through XWYSysFOpen, so a caller about to
// write a credential into it calls this first.  Devices, pipes and other
// non-regular files are left as they are.  0, or an errno code (EPERM when
// the file belongs to another user).
int XWYSysFMakePrivate(const XWYSysFileDescriptor& file);

// Writes `count` bytes; *written receives how many were written, which is
// less than `count` only when the write failed.  0, or an errno code.
int XWYSysFWrite(const XWYSysFileDescriptor& file, const void* data, std::uint32_t count, std::uint32_t* written);

// Closes the descriptor (and sets it to -1).  0, or an errno code: a failed
// close can mean the data never reached the file.
int XWYSysFClose(XWYSysFileDescriptor& file);
