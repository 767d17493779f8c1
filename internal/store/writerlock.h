// The writer's lock of a database file: an open-file-description (OFD)
// lock on one byte of the database file itself, far beyond anything
// SQLite locks. Because it lives on the file (its device and inode), every
// name of one file meets the same lock: the path, a relative spelling, a
// symlink to the file or to its directory, a hard link, a bind mount.
//
// Why this form:
//  - SQLite locks the same file with process-wide POSIX record locks,
//    which a close() of any other descriptor of the file in the process
//    drops; an OFD lock belongs to its own open descriptor and is dropped
//    only when that descriptor closes, whatever SQLite opens or closes.
//  - OFD and POSIX record locks of overlapping ranges conflict even within
//    one process, so the byte is kept clear of SQLite's: the lock bytes of
//    the database file at 1 GiB (pending, reserved, shared: 0x40000000 to
//    0x400001ff) and the locks of the WAL index, which live in the "-shm"
//    file. The byte at 2^62 is far past both; a range past the end of the
//    file needs no data there.
//  - A lock needs no file of its own, so nothing can remove or replace it
//    under its holder; what can still happen is that the database file is
//    itself removed or replaced at its name (dbLock::Recheck).
//  - The kernel answers a query for an OFD lock with pid -1, so the
//    holder is found through /proc/<pid>/fdinfo, which lists the locks of
//    each open descriptor.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace store {

// The byte locked: exclusively by a writer, shared by a standby while it
// copies the file.
inline constexpr off_t kWriterLockByte = off_t{1} << 62;

// What a lock held by another descriptor is refused with (as the cause).
extern const base::Error ErrLockHeld;

// Locks the writer byte of the file open at fd without waiting:
// exclusively (fd open for writing) or shared. A lock held against it
// fails with "lock <name>: held by process <pid>" (or "held by another
// process" when the holder cannot be told; its cause is ErrLockHeld), any
// other failure with "lock
// <name>: <reason>". Closing fd releases the lock.
base::Result<void> lockWriterByte(int fd, bool exclusive, std::string_view name);

// The pid of another process whose open descriptor holds an OFD lock on
// the writer byte of the file at fd; 0 when none is found.
long writerLockHolder(int fd);

}  // namespace store
