#include "store/nodes/QZStoreSlaveResults.h"

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/platform/QZSemaphore.h"
#include "store/engine/QZTimestamp.h"
#include "store/nodes/QZStoreSlaveNode.h"

namespace QZ {

StoreSlaveWriteResults::StoreSlaveWriteResults(StoreSlaveNode& slave, TimestampImpl* timestamp,
                                               std::shared_ptr<Semaphore> semaphore)
    : StoreNodeResults(slave), slave_(slave), timestamp_(timestamp), semaphore_(std::move(semaphore)) {
    if (timestamp_) timestamp_->AddRef();
}

StoreSlaveWriteResults::~StoreSlaveWriteResults() {
    if (timestamp_) timestamp_->Release();
    semaphore_->Signal();
}

int StoreSlaveWriteResults::OnBinary(const Binary& answer, Channel&) {
    if (!timestamp_) return E_FAIL;
    TimestampImpl* timestamp = timestamp_;
    timestamp_ = nullptr;
    BinaryReader reader(answer);
    std::uint8_t code = 0;
    TimestampValue value;
    HRESULT rc = reader.ReadUint8(code);
    if (SUCCEEDED(rc)) rc = value.Read(reader);
    if (FAILED(rc)) {
        timestamp->Release();
        return rc;
    }
    slave_.SetValueAndRelease(*timestamp, value);
    return S_OK;
}

}  // namespace QZ
