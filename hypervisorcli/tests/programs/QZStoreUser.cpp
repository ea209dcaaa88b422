// A node process that uses one replicated store hosted by the hypervisor at
// QZ_HYPERVISOR_PORT, for the tests that run several of them:
//
//   QZStoreUser <store> put <key name> <value>      makes a key of that name,
//                                                   writes, prints "put <key number>"
//   QZStoreUser <store> wait <key number> <value>   reads until the key holds
//                                                   value (20 s), prints "got <value>"
//
// Exit status: 0 done, 1 no store, 2 the write failed, 3 the value never came.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "runtime/context/QZContext.h"
#include "store/engine/QZStore.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: QZStoreUser <store> put <key name> <value> | wait <key number> <value>" << std::endl;
    return 1;
  }
  const std::string op = argv[2], value = argv[4];
  QZ::Context context;
  QZ::Store store(context, argv[1]);
  if (!QZ::getImpl(store)) {
    std::cerr << "ERROR: no store '" << argv[1] << "'" << std::endl;
    return 1;
  }
  if (op == "put") {
    const QZ::Key key = store.CreateKey(argv[3]);
    char* data = QZ::allocateArrayChar(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) data[i] = value[i];
    if (store.Put(key, QZ::Binary(data, value.size(), QZ::deallocateArrayChar)) != S_OK) return 2;
    std::cout << "put " << key.Get() << std::endl;
    return 0;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    QZ::Binary read;
    if (store.Get(QZ::Key(std::stoull(argv[3])), read) == S_OK) {
      const QZ::BinarySlice flat(read);
      const std::string got(static_cast<const char*>(flat.GetData()), flat.GetSize());
      if (got == value) {
        std::cout << "got " << got << std::endl;
        return 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 3;
}
