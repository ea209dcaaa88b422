// The slot table whose slots are the entry points of the event-provider
// library: every event is bound by its entry-point name when the table is
// built, and a missing library or entry point leaves that slot empty.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/logging/QZLogContextImpl.h"
#include "foundation/platform/QZDynamicLibrary.h"

namespace QZ {

class LogContextEventsImpl : public LogContextImpl {
 public:
  // Loads "lib" + libraryName + the platform suffix along PATH and binds the
  // entry points it exports.
  explicit LogContextEventsImpl(const char* libraryName);
  ~LogContextEventsImpl() override;

  // Null when the library could not be loaded.
  const Library* GetLibrary() const { return library_.get(); }

 private:
  // Written in the constructor only.  Declared before nothing that uses it:
  // the destructor closes it first, then the base destroys the slots.
  std::unique_ptr<Library> library_;
};

// True when `text` holds a byte or character that could end or rewrite a log
// line: a control character (C0, DEL, C1) or a line or paragraph separator.
bool needsLineEscape(std::string_view text);

// Appends `text` to `out` with those characters escaped: \b \f \n \r \t, and
// \uXXXX for the others (four lower-case hex digits); everything else is
// copied unchanged, backslashes included.
void appendLineEscaped(std::string_view text, std::string& out);

}  // namespace QZ
