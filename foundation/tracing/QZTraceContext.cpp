/*
 * Creates trace ids and contexts and moves contexts to and from their wire form. A context is a
 * shared pointer to an id and a verbose flag, and the static helpers accept a null one, answering
 * with the empty id, false or a zero length. Write builds the JSON text in a stack buffer, and
 * Read turns such text back into a new, separate context.
 */
#include "foundation/tracing/QZTraceContext.h"

#include <array>
#include <cstring>

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJsonEscape.h"

namespace QZ {

// ---- TraceId ---------------------------------------------------------------

constinit const TraceId TraceId::empty;

TraceId::TraceId(generate) : shared_(new SharedCuid(Cuid(Cuid::generate()))) {}

// At most 25 bytes are copied, so byte 26 stays zero and data() remains NUL-terminated: a 30-byte
// text keeps its first 25 bytes, a 3-byte text is followed by 23 zeros. An empty text still
// allocates, so IsNull() is false for the result.
TraceId::TraceId(const StringView& text) {
    std::array<char, 26> bytes{};
    std::size_t n = text.Size() < 25 ? text.Size() : 25;
    if (n) std::memcpy(bytes.data(), text.Data(), n);
    shared_ = new SharedCuid(Cuid(bytes));
}

// ---- TraceContext ----------------------------------------------------------

constinit const TraceContext TraceContext::none{nullptr};

TraceContext::TraceContext(bool verbose)
    : impl_(std::make_shared<TraceContextImpl>(TraceId(TraceId::generate{}), verbose)) {}

TraceContext TraceContextImpl::CreateTraceContext(const TraceId& id, bool verbose) {
    return TraceContext(std::make_shared<TraceContextImpl>(id, verbose));
}

// The reference points into the shared implementation, so it must not outlive the last context
// sharing it.
const TraceId& TraceContextImpl::GetTraceId(const TraceContext& context) {
    const auto& impl = getImpl(context);
    return impl ? impl->traceId_ : TraceId::empty;
}

const char* TraceContextImpl::GetData(const TraceContext& context) { return GetTraceId(context).data(); }

bool TraceContextImpl::GetVerboseMode(const TraceContext& context) {
    const auto& impl = getImpl(context);
    return impl && impl->verbose_;
}

void TraceContextImpl::Write(BinaryWriter& out) const {
    // The compact JSON object of the writer, built in place: keys "qz" and
    // "v" are already in byte order.
    StringView id = traceId_.GetStringView();
    // The view is 25 bytes long even for a shorter id, so the zero padding is escaped too.
    std::size_t idSize = JSON::detail::escapedSize(id.Data(), id.Size());
    static constexpr char kHead[] = "{\"qz\":\"";
    static constexpr char kVerbose[] = "\",\"v\":true}";
    static constexpr char kTail[] = "\"}";
    std::size_t tail = verbose_ ? sizeof kVerbose - 1 : sizeof kTail - 1;
    std::size_t n = sizeof kHead - 1 + idSize + tail;
    char text[sizeof kHead + 6 * 25 + sizeof kVerbose];
    char* p = text;
    std::memcpy(p, kHead, sizeof kHead - 1);
    p += sizeof kHead - 1;
    p = JSON::detail::escapeTo(p, id.Data(), id.Size());
    std::memcpy(p, verbose_ ? kVerbose : kTail, tail);
    // Room for the length and the text is secured together, so a length is not left without its
    // text.
    if (!out.Grow(4 + n)) return;
    out.WriteUint32(static_cast<std::uint32_t>(n));
    out.WriteBytes(text, n);
}

void TraceContextImpl::Write(BinaryWriter& out, const TraceContext& context) {
    const auto& impl = getImpl(context);
    if (impl) impl->Write(out);
    else out.WriteUint32(0);
}

TraceContext TraceContextImpl::Read(BinaryReader& in) {
    StringView text;
    if (FAILED(in.ReadStringView(text))) return TraceContext::none;
    JSON::JIStream json;
    if (!json.ParseView(text, true)) return CreateTraceContext(TraceId(), false);
    // Only the presence of "v" is tested, which suits Write, as it omits the key when not verbose.
    // TraceId copies the bytes, so the id does not depend on the parsed view.
    return CreateTraceContext(TraceId(json.ReadStringView("qz")), json.Exist("v"));
}

}  // namespace QZ
