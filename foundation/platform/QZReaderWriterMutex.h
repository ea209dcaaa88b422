// Shared/exclusive lock: many readers or one writer.  Every Begin must be
// paired with its End by the same owner.
#pragma once

#include <pthread.h>

namespace QZ {

class ReaderWriterMutex {
public:
    ReaderWriterMutex() noexcept { pthread_rwlock_init(&lock_, nullptr); }
    ~ReaderWriterMutex() { pthread_rwlock_destroy(&lock_); }
    ReaderWriterMutex(const ReaderWriterMutex&) = delete;
    ReaderWriterMutex& operator=(const ReaderWriterMutex&) = delete;

    void BeginWrite() noexcept { pthread_rwlock_wrlock(&lock_); }
    // True when the lock was free and is now held exclusively.
    bool SucceedBeginWrite() noexcept { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void EndWrite() noexcept { pthread_rwlock_unlock(&lock_); }
    void BeginRead() noexcept { pthread_rwlock_rdlock(&lock_); }
    void EndRead() noexcept { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

}  // namespace QZ
