// Snapshot observers: one "StoreObserver" thread per store serves them all.
//
// Each pass moves every due snapshot to the present version under the store
// lock.  A remote observer is answered on its channel at once; the changes
// of in-process observers are gathered and OnChange is called after the
// observers lock is let go, so that an observer may create or delete
// observers (its own included) from inside OnChange.  callbacksMutex_
// brackets those calls: deleting an observer from another thread waits for
// a call in progress, so the observer object is never deleted under it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/platform/QZClock.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/results/QZTask.h"
#include "store/engine/QZSnapshotImpl.h"
#include "store/engine/QZStore.h"
#include "store/engine/QZStoreImpl.h"
#include "store/nodes/QZStoreNodeSlave.h"

namespace QZ {
namespace {

constexpr std::uint8_t kObserverNotification = 40;
constexpr double kShortestSleep = 0.001;  // seconds

// Code 40: the observer id, the new version's time, then each changed key
// the snapshot holds with its value by value.  Empty when it cannot be built.
Binary RemoteNotification(std::uint32_t id, const TimestampValue& version, const std::vector<Key>& changed,
                          const KeyIndex& index) {
    BinaryWriter writer;
    if (!writer.WriteUint8(kObserverNotification) || !writer.WriteUint32(id) || !writer.WriteUint64(version.Time()))
        return Binary();
    for (const Key& key : changed) {
        auto it = index.find(key.Get());
        if (it == index.end()) continue;
        if (!writer.WriteUint64(key.Get()) || FAILED(StorePointer::fullWrite(writer, it->second))) return Binary();
    }
    return writer.CreateBinary();
}

}  // namespace

// The in-process notifications of one pass, made after the locks are let go.
struct StoreImpl::PendingChange {
    std::uint64_t serial;
    std::vector<Key> changed;
};

bool StoreImpl::ObservedSnapshot::IsSame(const ObservedSnapshot& other) const {
    if (channel && other.channel) return *channel == *other.channel && id == other.id;
    return impl == other.impl;
}

HRESULT StoreImpl::SendObserver(const ObservedSnapshot& entry) {
    // The slave's snapshots move through its node like any other snapshot
    // operation, so its observers are served by this same thread.
    CreateObserver(entry);
    return S_OK;
}

HRESULT StoreImpl::CreateObserver(const ObservedSnapshot& entry) {
    std::thread stale;
    {
        observersLock_.BeginWrite();
        const bool known = std::any_of(observers_.begin(), observers_.end(),
                                       [&](const ObservedSnapshot& o) { return o.IsSame(entry); });
        if (known) {
            observersLock_.EndWrite();
            ObservedSnapshot duplicate = entry;
            if (duplicate.channel) FreeObserverEntry(duplicate);
            return S_FALSE;
        }
        observers_.push_back(entry);
        observers_.back().serial = ++observerSerial_;
        observers_.back().ResetRemainingTime();
        const bool self = observerThread_.joinable() && observerThread_.get_id() == std::this_thread::get_id();
        if (observerThread_.joinable() && !self && observerStop_->load()) stale = std::move(observerThread_);
        if (self) {
            // Created from inside OnChange after the last observer went: the
            // thread that is running carries on.
            observerStop_->store(false);
            observersStopped_.store(false);
        } else if (!observerThread_.joinable()) {
            observerStop_ = std::make_shared<std::atomic<bool>>(false);
            observersStopped_.store(false);
            AddRef();  // the thread's; released when it ends
            try {
                observerThread_ = std::thread([this, stop = observerStop_] { NotifyObservers(stop); });
                setThreadName(observerThread_, "StoreObserver");
            } catch (const std::system_error&) {
                // No thread to be had: the observer stays registered and the
                // next registration tries again.
                observersStopped_.store(true);
                Release();
            }
        }
        observersLock_.EndWrite();
    }
    WakeObserverThread();  // a shorter period may be due sooner
    if (stale.joinable()) stale.join();
    return S_OK;
}

HRESULT StoreImpl::DeleteObserver(const ObservedSnapshot& entry) {
    HRESULT rc = E_FAIL;
    {
        std::lock_guard<std::recursive_mutex> calls(callbacksMutex_);
        observersLock_.BeginWrite();
        auto it = std::find_if(observers_.begin(), observers_.end(),
                               [&](const ObservedSnapshot& o) { return o.IsSame(entry); });
        if (it != observers_.end()) {
            if (it->channel) FreeObserverEntry(*it);
            observers_.erase(it);
            rc = S_OK;
        }
        observersLock_.EndWrite();
    }
    DeleteObserverTaskIfNeeded();
    return rc;
}

HRESULT StoreImpl::DeleteObservers(const Channel& channel) {
    HRESULT rc = E_FAIL;
    {
        std::lock_guard<std::recursive_mutex> calls(callbacksMutex_);
        observersLock_.BeginWrite();
        for (auto it = observers_.begin(); it != observers_.end();) {
            if (it->channel && *it->channel == channel) {
                FreeObserverEntry(*it);
                it = observers_.erase(it);
                rc = S_OK;
            } else {
                ++it;
            }
        }
        observersLock_.EndWrite();
    }
    DeleteObserverTaskIfNeeded();
    return rc;
}

std::size_t StoreImpl::GetNbObservers() const {
    observersLock_.BeginRead();
    const std::size_t n = observers_.size();
    observersLock_.EndRead();
    return n;
}

void StoreImpl::FreeObserverEntry(ObservedSnapshot& entry) {
    if (entry.channel) {
        delete entry.impl;
        delete entry.channel;
    } else if (entry.impl) {
        entry.impl->FreeObserver();
    }
    entry.impl = nullptr;
    entry.channel = nullptr;
}

void StoreImpl::WakeObserverThread() {
    {
        std::lock_guard<std::mutex> guard(wakeMutex_);
        wakeRequested_ = true;
    }
    wake_.notify_all();
}

void StoreImpl::DeleteObserverTaskIfNeeded() {
    std::thread ending;
    observersLock_.BeginWrite();
    if (observers_.empty() && observerThread_.joinable()) {
        observerStop_->store(true);
        observersStopped_.store(true);
        // From inside OnChange the thread cannot join itself: it ends after
        // this pass, and the next start or the store's end joins it.
        if (observerThread_.get_id() != std::this_thread::get_id()) ending = std::move(observerThread_);
    }
    observersLock_.EndWrite();
    if (!ending.joinable()) return;
    WakeObserverThread();
    ending.join();
}

void StoreImpl::StopObservers() {
    std::thread ending;
    observersLock_.BeginWrite();
    if (observerThread_.joinable()) {
        observerStop_->store(true);
        observersStopped_.store(true);
        if (observerThread_.get_id() != std::this_thread::get_id()) ending = std::move(observerThread_);
    }
    observersLock_.EndWrite();
    if (ending.joinable()) {
        WakeObserverThread();
        ending.join();
    }
    std::vector<ObservedSnapshot> entries;
    {
        std::lock_guard<std::recursive_mutex> calls(callbacksMutex_);
        observersLock_.BeginWrite();
        entries.swap(observers_);
        observersLock_.EndWrite();
    }
    for (ObservedSnapshot& entry : entries) FreeObserverEntry(entry);
}

void StoreImpl::NotifyObservers(std::shared_ptr<std::atomic<bool>> stop) {
    double last = getCurrentTime();
    while (!stop->load()) {
        double sleep = std::numeric_limits<double>::infinity();
        const double now = getCurrentTime();
        std::vector<PendingChange> calls;
        observersLock_.BeginRead();
        for (ObservedSnapshot& entry : observers_) ObserverLoop(entry, now - last, sleep, calls);
        observersLock_.EndRead();
        last = now;

        for (PendingChange& call : calls) {
            std::lock_guard<std::recursive_mutex> guard(callbacksMutex_);
            // The entry may have gone since the pass; its observer with it.
            Snapshot* handle = nullptr;
            SnapshotObserver* observer = nullptr;
            observersLock_.BeginRead();
            for (const ObservedSnapshot& entry : observers_) {
                if (entry.serial != call.serial) continue;
                handle = entry.snapshot;
                observer = entry.impl ? entry.impl->GetObserver() : nullptr;
                break;
            }
            observersLock_.EndRead();
            if (observer) observer->OnChange(handle, call.changed);
        }

        // Wait for the nearest due observer, or a new one, or the stop.
        if (!std::isfinite(sleep)) sleep = 0.1;
        sleep = std::max(sleep, kShortestSleep);
        std::unique_lock<std::mutex> guard(wakeMutex_);
        wake_.wait_for(guard, std::chrono::duration<double>(sleep), [&] { return wakeRequested_ || stop->load(); });
        wakeRequested_ = false;
    }
    Release();  // may be the last reference when the store ended inside OnChange
}

void StoreImpl::ObserverLoop(ObservedSnapshot& entry, double elapsed, double& sleep,
                             std::vector<PendingChange>& calls) {
    entry.DecreaseRemainingTime(elapsed);
    if (entry.remaining <= 0 && entry.impl) {
        entry.ResetRemainingTime();
        SnapshotImpl& snapshot = *entry.impl;
        TimestampValue newT;
        std::vector<Key> changed;
        Binary notification;
        {
            // The snapshot's index is guarded by the store lock, like every
            // snapshot's.
            ScopedLock lock(*this, 1);
            const TimestampValue t = snapshot.GetTimestampValue();
            HRESULT rc = S_FALSE;
            if (slave_)
                slave_->LastSnapshot(t, snapshot.GetKeyIndex(), snapshot.IsFullSnapshot(), newT, changed);
            else
                // The snapshot holds no reference between passes (below), so
                // nothing of it is released here twice.
                rc = MasterLastSnapshot(t, snapshot.GetKeyIndex(), snapshot.IsFullSnapshot(), newT, changed, false);
            if (newT.IsValid()) snapshot.SetTimestampValue(newT);
            if (entry.channel) {
                KeyIndex& index = snapshot.GetKeyIndex();
                if (!changed.empty()) notification = RemoteNotification(entry.id, newT, changed, index);
                if (rc == S_OK) {
                    // A remote snapshot keeps no cell between notifications;
                    // its entries are emptied so that nothing releases them
                    // again.
                    for (auto& [key, cell] : index) {
                        if (cell) cell->Release();
                        cell = nullptr;
                    }
                }
            }
        }
        if (entry.channel) {
            if (notification.GetSize() != 0) entry.channel->AnswerBinary(notification);
        } else if (!changed.empty()) {
            calls.push_back(PendingChange{entry.serial, std::move(changed)});
        }
    }
    sleep = std::min(sleep, std::max(entry.remaining, 0.0));
}

}  // namespace QZ
