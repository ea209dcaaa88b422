#include "foundation/logging/QZLogContextEventsImpl.h"

#include <cstring>

namespace QZ {
namespace {

// Length of the character at p that needs escaping, 0 when none does.
// `end` bounds the look-ahead for multi-byte sequences.
inline std::size_t escapeLengthAt(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && end - p >= 2 && p[1] >= 0x80 && p[1] <= 0x9F) return 2;  // C1 controls
  if (c == 0xE2 && end - p >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) return 3;  // U+2028, U+2029
  return 0;
}

inline bool mayStartEscape(unsigned char c) { return c < 0x20 || c == 0x7F || c == 0xC2 || c == 0xE2; }

void appendUnicodeEscape(unsigned code, std::string& out) {
  static const char hex[] = "0123456789abcdef";
  char buf[6] = {'\\', 'u', hex[(code >> 12) & 15], hex[(code >> 8) & 15], hex[(code >> 4) & 15], hex[code & 15]};
  out.append(buf, 6);
}

// Whether a NUL-terminated text holds a character to escape.  The common,
// clean case is one branch-free pass that the compiler vectorises; only a text
// with a candidate byte gets the exact check.
bool textNeedsEscape(const char* s) {
  const std::size_t n = std::strlen(s);
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  unsigned candidate = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    candidate |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c == 0x7F) |
                 static_cast<unsigned>(c == 0xC2) | static_cast<unsigned>(c == 0xE2);
  }
  return candidate && needsLineEscape(std::string_view(s, n));
}

// A text argument on its way to the library: the caller's pointer when the
// text is clean, else an escaped copy that lives for the call.
template <class T>
struct CleanArg {
  T value;
  explicit CleanArg(T v) : value(v) {}
  T Get() const { return value; }
};

template <>
struct CleanArg<const char*> {
  const char* value;
  std::string copy;
  explicit CleanArg(const char* v) : value(v) {
    if (v && textNeedsEscape(v)) [[unlikely]] {
      appendLineEscaped(std::string_view(v), copy);
      value = copy.c_str();
    }
  }
  const char* Get() const { return value; }
};

template <std::size_t I, class F>
struct Binder;

template <std::size_t I, class... A>
struct Binder<I, void(A...)> {
  static EventSlot<I> Make(void* symbol) {
    auto fn = reinterpret_cast<void (*)(A...)>(symbol);
    return [fn](A... args) { fn(CleanArg<A>(args).Get()...); };
  }
};

// The job ids of user_exit_v1 are a byte range, not a terminated text.
template <>
struct Binder<69, void(const char*, unsigned long long, int, const char*)> {
  static EventSlot<69> Make(void* symbol) {
    auto fn = reinterpret_cast<void (*)(const char*, unsigned long long, int, const char*)>(symbol);
    return [fn](const char* jobids, unsigned long long length, int rc, const char* reason) {
      CleanArg<const char*> cleanReason(reason);
      if (jobids && length && needsLineEscape(std::string_view(jobids, length))) {
        std::string copy;
        appendLineEscaped(std::string_view(jobids, length), copy);
        fn(copy.data(), copy.size(), rc, cleanReason.Get());
        return;
      }
      fn(jobids, length, rc, cleanReason.Get());
    };
  }
};

template <std::size_t... I>
void bindAll(LogContextImpl& table, const Library& library, std::index_sequence<I...>) {
  (
      [&] {
        if (void* symbol = library.GetSymbolPtr(EventTraits<I>::kEntryPoint))
          table.Slot<I>() = Binder<I, typename EventTraits<I>::Function>::Make(symbol);
      }(),
      ...);
}

}  // namespace

bool needsLineEscape(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  for (; p < end; ++p)
    if (mayStartEscape(*p) && escapeLengthAt(p, end)) return true;
  return false;
}

void appendLineEscaped(std::string_view text, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out.reserve(out.size() + text.size() + 8);
  while (p < end) {
    const std::size_t n = mayStartEscape(*p) ? escapeLengthAt(p, end) : 0;
    if (n == 0) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    switch (n == 1 ? *p : 0) {
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (n == 1) appendUnicodeEscape(*p, out);
        else if (n == 2) appendUnicodeEscape(p[1], out);              // U+0080..U+009F
        else appendUnicodeEscape(p[2] == 0xA8 ? 0x2028 : 0x2029, out);
        break;
    }
    p += n;
  }
}

LogContextEventsImpl::LogContextEventsImpl(const char* libraryName) {
  library_ = Library::CreateLibrary(libraryName, true);
  if (!library_) return;
  bindAll(*this, *library_, std::make_index_sequence<kEventCount>{});
}

LogContextEventsImpl::~LogContextEventsImpl() {
  library_.reset();  // closes the library before the base drops the slots
}

}  // namespace QZ
