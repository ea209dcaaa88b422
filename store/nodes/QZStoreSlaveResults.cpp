#include "store/nodes/QZStoreSlaveResults.h"

#include "foundation/binary/QZBinaryReader.h"
#include "store/nodes/QZStoreSlaveNode.h"

namespace QZ {

StoreSlaveWriteResults::StoreSlaveWriteResults(StoreSlaveNode& slave, bool wantsVersion,
                                               std::shared_ptr<StoreSlaveWriteAnswer> answer)
    : StoreNodeResults(slave), slave_(slave), waiting_(wantsVersion), answer_(std::move(answer)) {}

StoreSlaveWriteResults::~StoreSlaveWriteResults() { answer_->semaphore.Signal(); }

int StoreSlaveWriteResults::OnBinary(const Binary& answer, Channel&) {
    if (!waiting_) return E_FAIL;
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
