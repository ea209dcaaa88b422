// QZStoreExample: a replicated store from a program of your own.  The
// hypervisor at QZ_HYPERVISOR_PORT hosts the store's master; this program's
// store is a slave of it: it puts a value, commits two more together, reads
// them back and reads an older version through a snapshot.
//
//   QZStoreExample [store name]      (default: example)
//
// Exit status: 0 done, 1 no store (no hypervisor, or no master reached),
// 2 a store operation failed.
#include <cstdlib>
#include <iostream>
#include <string>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "runtime/context/QZContext.h"
#include "store/engine/QZStore.h"

namespace {

QZ::Binary text(const std::string& s) {
  char* data = QZ::allocateArrayChar(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) data[i] = s[i];
  return QZ::Binary(data, s.size(), QZ::deallocateArrayChar);
}

std::string text(const QZ::Binary& value) {
  const QZ::BinarySlice flat(value);
  return std::string(static_cast<const char*>(flat.GetData()), flat.GetSize());
}

int fail(const char* what) {
  std::cerr << "ERROR: " << what << " failed" << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "example";
  if (!std::getenv("QZ_HYPERVISOR_PORT")) {
    std::cerr << "ERROR: QZ_HYPERVISOR_PORT is not set: export QZ_HYPERVISOR_PORT=<the port of a running "
                 "hypervisor>" << std::endl;
    return 1;
  }
  QZ::Context context;  // the hypervisor of QZ_HYPERVISOR_PORT
  QZ::Store store(context, name.c_str());
  if (!QZ::getImpl(store)) {
    std::cerr << "ERROR: no store '" << name << "': no hypervisor answers at QZ_HYPERVISOR_PORT, or it hosts no "
                 "master" << std::endl;
    return 1;
  }
  const QZ::Key price = store.CreateKey("price"), stock = store.CreateKey("stock");

  // One value, then two together: each write is a new version of the store.
  QZ::Timestamp first;
  if (store.Put(price, text("10"), first) != S_OK) return fail("Put");
  QZ::Batch batch(store);
  batch.Put(price, text("12"));
  batch.Put(stock, text("7"));
  if (batch.Commit() != S_OK) return fail("Commit");

  QZ::Binary value;
  if (store.Get(price, value) != S_OK) return fail("Get");
  std::cout << "price " << text(value);
  if (store.Get(stock, value) != S_OK) return fail("Get");
  std::cout << ", stock " << text(value) << std::endl;

  // The store as it was after the first write.
  QZ::Snapshot snapshot;
  if (store.CreateSnapshot(snapshot, first) != S_OK) return fail("CreateSnapshot");
  if (snapshot.Get(price, value) != S_OK) return fail("Snapshot::Get");
  std::cout << "price at the first version " << text(value) << std::endl;
  return 0;
}
