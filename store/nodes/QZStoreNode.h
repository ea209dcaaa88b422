// What the store engine asks of the node that links a store to the others:
// its shared-memory pool and its part in stopping, resetting, saving and
// loading.  The master and slave nodes implement it.
#pragma once

#include <string>

#include "foundation/QZResult.h"

namespace QZ {

class SharedMemoryPool;

class StoreNode {
public:
    virtual ~StoreNode() = default;
    // The pool in which cells are allocated and references resolved; null
    // when values are kept on the heap.
    virtual SharedMemoryPool* GetSharedMemoryPool() const = 0;
    virtual void Finalize() = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Save(const std::string& path) = 0;
    virtual HRESULT Load(const std::string& path) = 0;
};

}  // namespace QZ
