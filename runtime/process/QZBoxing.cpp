#include "runtime/process/QZBoxing.h"

namespace QZ {

Boxing::Boxing(const std::string& name, const std::shared_ptr<Boxing>& /*parent*/, std::uint64_t /*limit1*/,
               std::uint64_t /*limit2*/, int /*value*/, BoxingData* data)
    : name_(name), data_(data) {}

}  // namespace QZ
