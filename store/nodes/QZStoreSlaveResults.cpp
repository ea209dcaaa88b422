/*
 * Carries the master's answer to a forwarded write over to the one thread waiting for it. OnBinary
 * fills the shared answer, and the receiver's destructor ends the wait, so the end also comes when
 * no version arrived: the waiter must then look at answered. One atomic state settles whether End
 * or the blocking waiter came first, which decides if the semaphore is used.
 */
#include "store/nodes/QZStoreSlaveResults.h"

#include <chrono>

#include "foundation/binary/QZBinaryReader.h"
#include "runtime/engine/QZWatch.h"
#include "store/nodes/QZStoreSlaveNode.h"

namespace QZ {
void StoreAnswerWait::End() {
    if (state_.exchange(kEnded, std::memory_order_acq_rel) == kBlocked) semaphore_.Signal();
}

HRESULT StoreAnswerWait::Wait(int timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    if (watchBeforeSleep([this] { return state_.load(std::memory_order_acquire) == kEnded; },
                         std::chrono::microseconds(kLookMicroseconds)))
        return S_OK;
    int expected = kPending;
    // This fails only if End came after the last look; blocking then would wait for a signal that
    // End does not send.
    if (!state_.compare_exchange_strong(expected, kBlocked, std::memory_order_acq_rel)) return S_OK;
    // The look counts towards the time-out.
    if (timeoutMs < 0) return semaphore_.TimedWait(-1);
    const auto looked =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return semaphore_.TimedWait(looked >= timeoutMs ? 0 : timeoutMs - static_cast<int>(looked));
}

StoreSlaveWriteResults::StoreSlaveWriteResults(StoreSlaveNode& slave, bool wantsVersion,
                                               std::shared_ptr<StoreSlaveWriteAnswer> answer)
    : StoreNodeResults(slave), slave_(slave), waiting_(wantsVersion), answer_(std::move(answer)) {}

StoreSlaveWriteResults::~StoreSlaveWriteResults() { answer_->end.End(); }

int StoreSlaveWriteResults::OnBinary(const Binary& answer, Channel&) {
    if (!waiting_) return E_FAIL;
    // Cleared before the reading, so an unreadable answer also uses up the one expected.
    waiting_ = false;
    BinaryReader reader(answer);
    std::uint8_t code = 0;
    TimestampValue value;
    HRESULT rc = reader.ReadUint8(code);
    if (SUCCEEDED(rc)) rc = value.Read(reader);
    if (FAILED(rc)) return rc;
    answer_->value = value;
    answer_->answered = true;
    return S_OK;
}

}  // namespace QZ
