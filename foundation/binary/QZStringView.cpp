#include "foundation/binary/QZStringView.h"

#include <ostream>

namespace QZ {

std::ostream& operator<<(std::ostream& os, const StringView& v) {
    if (v.Size() != 0) os.write(v.Data(), static_cast<std::streamsize>(v.Size()));
    return os;
}

}  // namespace QZ
