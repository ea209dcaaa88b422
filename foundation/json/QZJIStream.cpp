/*
 * Parses one JSON object into a sorted table of key and raw value views, then answers keyed reads
 * by binary search and converts the value found. The parse entry points end in Impl::ParseText,
 * which walks the text, resolves escapes, sorts the table and only then takes hold of the buffers.
 * The entries are bare pointers into those buffers or into a borrowed text, so the buffers must
 * live as long as the table. Nested readers and array reads share or add reference-counted buffers
 * for the same reason.
 */
#include "foundation/json/QZJIStream.h"

#include "foundation/json/QZJIStreamImpl.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/json/QZJParser.h"
#include "foundation/json/QZJsonEscape.h"
#include "foundation/json/QZXMLParser.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/platform/QZPlatform.h"

namespace JSON {

using detail::SharedText;
using detail::TextRef;
using Entry = JIStream::Impl::Entry;

// ---- Impl ------------------------------------------------------------------

bool JIStream::Impl::SortAndMerge(bool acceptDuplicates) {
    // Orders the entries for Find's binary search and makes keys unique. Both sorts must be
    // stable, because among equal keys the position in the text decides which one survives. A
    // false result leaves the table sorted but with its duplicates, and ParseText then clears it.
    auto cmp = [](const Entry& a, const Entry& b) { return Compare(a.key, a.keySize, b.key, b.keySize); };
    bool duplicates = false;
    if (size_ <= 24) {
        // Insertion sort: stable, and fastest for the usual handful of keys.
        for (std::size_t i = 1; i < size_; ++i) {
            Entry e = data_[i];
            std::size_t j = i;
            while (j > 0) {
                int c = cmp(e, data_[j - 1]);
                if (c > 0) break;
                // Stopping at an equal key puts the later entry directly behind the earlier one,
                // which keeps text order within the run.
                if (c == 0) {
                    duplicates = true;
                    break;
                }
                data_[j] = data_[j - 1];
                --j;
            }
            data_[j] = e;
        }
    } else {
        std::stable_sort(data_, data_ + size_, [&](const Entry& a, const Entry& b) { return cmp(a, b) < 0; });
        for (std::size_t i = 1; i < size_ && !duplicates; ++i) duplicates = cmp(data_[i - 1], data_[i]) == 0;
    }
    if (!duplicates) return true;
    if (!acceptDuplicates) return false;
    // Equal keys are adjacent in text order: keep the last of each run.
    std::size_t out = 0;
    // Compacts in place: out never passes i, so the entries still to be compared are untouched.
    // Keys a, b, a with values 1, 2, 3 sort to a1, a3, b2; a1 is skipped, a3 goes to slot 0, b2 to
    // slot 1, and the size becomes 2.
    for (std::size_t i = 0; i < size_; ++i) {
        if (i + 1 < size_ && cmp(data_[i], data_[i + 1]) == 0) continue;
        data_[out++] = data_[i];
    }
    size_ = out;
    return true;
}

bool JIStream::Impl::ParseText(const char* text, std::size_t n, TextRef owned, bool acceptDuplicates) {
    // These locals hold the previous buffers until the function returns, since text may be a view
    // into one of them. Releasing them at the start could free the text being parsed.
    TextRef oldText;
    std::vector<TextRef> oldKept;
    ClearInto(oldText, oldKept);
    // Keys and strings holding escapes are marked during the walk (top bit of
    // their size, raw text with quotes) and unescaped afterwards into one
    // buffer of the exact room they need: unescaping never lengthens.
    constexpr std::size_t kMark = std::size_t(1) << (sizeof(std::size_t) * 8 - 1);
    std::size_t escBytes = 0;
    bool ok = detail::walkObject(text, n, [&](const char* ks, const char* ke, bool kesc, const char* vs,
                                              const char* ve, bool vesc) {
        Entry en;
        en.key = ks;
        // The walk reports the last character of each piece, not one past it, hence the + 1. Key
        // sizes include both quotes at this stage.
        en.keySize = static_cast<std::size_t>(ke - ks + 1);
        if (kesc) {
            // Adds the raw size before the mark is set; the sum is then an upper bound for all the
            // unescaped output.
            escBytes += en.keySize;
            en.keySize |= kMark;
        }
        en.value = vs;
        en.valueSize = static_cast<std::size_t>(ve - vs + 1);
        if (vesc) {
            escBytes += en.valueSize;
            en.valueSize |= kMark;
        }
        Push(en);
    });
    bool memoryOk = true;
    TextRef scratch;
    // A text without escapes needs no second buffer, and its entries point straight into the text.
    if (ok && escBytes) {
        scratch = TextRef(SharedText::Create(escBytes));
        memoryOk = static_cast<bool>(scratch);
    }
    char* pos = scratch ? scratch.Data() : nullptr;
    for (std::size_t i = 0; ok && memoryOk && i < size_; ++i) {
        Entry& en = data_[i];
        // One cursor fills the scratch buffer from front to back, keys and values alike.
        // Unescaping keeps the quotes, so the trimming below fits marked and unmarked keys: "a\tb"
        // is six raw bytes, becomes five here and three once the quotes are gone.
        if (en.keySize & kMark) {
            char* start = pos;
            pos = detail::unescapeTo(pos, en.key, en.keySize & ~kMark);
            en.key = start;
            en.keySize = static_cast<std::size_t>(pos - start);
        }
        // The key without its quotes.
        ++en.key;
        en.keySize -= 2;
        // Unlike keys, string values keep their quotes, because the reads tell a string by its
        // first byte.
        if (en.valueSize & kMark) {
            char* start = pos;
            pos = detail::unescapeTo(pos, en.value, en.valueSize & ~kMark);
            en.value = start;
            en.valueSize = static_cast<std::size_t>(pos - start);
        }
    }
    // Sorting has to follow unescaping, so that keys written differently but equal once resolved
    // are found as duplicates. The short circuit also keeps it away from entries that still carry
    // marks after a failed walk or allocation; Clear discards those.
    if (!ok || !memoryOk || !SortAndMerge(acceptDuplicates)) {
        Clear();
        return false;
    }
    // The buffers are stored only on success. Moving the references leaves the bytes where they
    // are, so the entry pointers stay valid.
    text_ = std::move(owned);
    scratch_ = std::move(scratch);
    if (!text_) {
        // A borrowed text that lies in one of this reader's own buffers (a
        // reader parsing one of its values) keeps that buffer alive.
        auto holds = [&](const TextRef& t) { return t && text >= t.Data() && text + n <= t.Data() + t.Size(); };
        if (holds(oldText)) {
            kept_.push_back(std::move(oldText));
        } else {
            // An earlier borrowed parse may have put the buffer in the kept list instead, so that
            // list is searched as well. One match is enough because the text is a single
            // contiguous range.
            for (TextRef& t : oldKept) {
                if (holds(t)) {
                    kept_.push_back(std::move(t));
                    break;
                }
            }
        }
    }
    return true;
}

// ---- construction ----------------------------------------------------------

JIStream::JIStream() : impl_(new Impl) {}

JIStream::JIStream(const JOStream& writer) : impl_(new Impl) {
    TextRef t = detail::writerText(writer);
    // The reader holds a reference to the same text it parses, so no copy of the bytes is made
    // here. Text that is missing or does not parse leaves the reader empty.
    if (t) impl_->ParseText(t.Data(), t.Size(), t, true);
}

JIStream::JIStream(const JIStream& other) : impl_(new Impl(*other.impl_)) {}

// The source is left with a null Impl; the queries treat that as empty, and the parse methods
// create a new one through ensure.
JIStream::JIStream(JIStream&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

JIStream& JIStream::operator=(const JIStream& other) {
    if (this != &other) {
        // The copy is complete before the old Impl is deleted, so an exception while allocating
        // leaves this reader unchanged.
        Impl* copy = new Impl(*other.impl_);
        delete impl_;
        impl_ = copy;
    }
    return *this;
}

JIStream& JIStream::operator=(JIStream&& other) noexcept {
    if (this != &other) {
        delete impl_;
        impl_ = std::exchange(other.impl_, nullptr);
    }
    return *this;
}

JIStream::~JIStream() { delete impl_; }

// ---- parsing ---------------------------------------------------------------

namespace {

JIStream::Impl& ensure(JIStream::Impl*& impl) {
    if (!impl) impl = new JIStream::Impl;
    return *impl;
}

using detail::utf8;

}  // namespace

bool JIStream::Parse(const QZ::StringView& text, bool acceptDuplicates) {
    Impl& impl = ensure(impl_);
    // Copied before ParseText empties the table, so the text may be a value of this same reader.
    // If the copy can't be allocated, the old content is dropped too and the reader ends up empty.
    TextRef copy(SharedText::Copy(text.Data(), text.Size()));
    if (!copy) {
        impl.Clear();
        return false;
    }
    // The pointer is taken first because the order in which arguments are evaluated is not fixed:
    // copy could already be moved from when its Data is called.
    const char* p = copy.Data();
    return impl.ParseText(p, text.Size(), std::move(copy), acceptDuplicates);
}

bool JIStream::Parse(const char* text, bool acceptDuplicates) {
    return Parse(QZ::StringView(text), acceptDuplicates);
}

bool JIStream::Parse(const ZULUnicodeString& text, bool acceptDuplicates) {
    // The converted bytes are a temporary that lasts until this call returns, which is enough
    // because Parse makes its own copy.
    return Parse(utf8(text), acceptDuplicates);
}

bool JIStream::ParseView(const QZ::StringView& text, bool acceptDuplicates) {
    // The null reference marks the text as borrowed. Entries then point into the caller's memory,
    // apart from keys and strings with escapes, which live in the scratch buffer.
    return ensure(impl_).ParseText(text.Data(), text.Size(), TextRef(), acceptDuplicates);
}

bool JIStream::ParseFile(const char* path, bool acceptDuplicates) {
    QZ::Binary content;
    if (!path || !QZ::readFile(path, content)) return false;
    QZ::BinarySlice slice(content);
    // Parse copies the bytes, so content and slice may go away on return. Once the file has been
    // read, a parse failure empties the reader.
    return Parse(QZ::StringView(static_cast<const char*>(slice.GetData()), content.GetSize()), acceptDuplicates);
}

bool JIStream::ParseXML(const QZ::StringView& text) {
    QZ::BinaryWriter out(text.Size() + 16);
    XMLParser parser(text);
    if (!parser.ToJson(out)) return false;
    std::size_t n = 0;
    char* bytes = out.CreateBinary(n);
    // Runs on a copy, so the converted bytes can be released right after, whether or not the parse
    // succeeds. Duplicates are accepted, so repeated names in the converted object collapse to the
    // last one.
    bool ok = Parse(QZ::StringView(bytes, n), true);
    QZ::deallocateArrayChar(bytes);
    return ok;
}

bool JIStream::ParseXML(const ZULUnicodeString& text) { return ParseXML(utf8(text)); }

std::vector<JIStream> JIStream::ParseJSONArray(const QZ::StringView& text) {
    std::vector<JIStream> result;
    bool failed = false;
    bool ok = detail::walkArray(text.Data(), text.Size(), [&](const char* s, const char* e, bool) {
        // The callback has no way to stop the walk, so the flag makes it pass over the remaining
        // elements.
        if (failed) return;
        JIStream r;
        // Each element gets its own copy, so the readers depend neither on the caller's text nor
        // on one another. An empty array and a failed parse both return an empty vector.
        if (!r.Parse(QZ::StringView(s, static_cast<std::size_t>(e - s + 1)), true)) {
            failed = true;
            return;
        }
        result.push_back(std::move(r));
    });
    if (!ok || failed) result.clear();
    return result;
}

// ---- queries ---------------------------------------------------------------

bool JIStream::Empty() const { return !impl_ || impl_->Size() == 0; }

std::size_t JIStream::GetPropertiesCount() const { return impl_ ? impl_->Size() : 0; }

void JIStream::Fill(JOStream& writer) const {
    if (!impl_) return;
    for (const Entry& e : *impl_)
        writer.AddRawObject(QZ::StringView(e.key, e.keySize), QZ::StringView(e.value, e.valueSize));
}

// Returns the raw value as a view into the reader's buffers or the borrowed text, not a copy. A
// stored value has at least one byte, even an empty string with its two quotes, so size 0 means
// the key is absent.
QZ::StringView JIStream::Find(const QZ::StringView& key) const {
    if (!impl_) return QZ::StringView();
    const Entry* e = impl_->Find(key.Data(), key.Size());
    return e ? QZ::StringView(e->value, e->valueSize) : QZ::StringView();
}

namespace {

using detail::convert;

bool isString(const QZ::StringView& raw) { return raw.Size() && raw.Data()[0] == '"'; }

// Walks the elements of a raw array value; false when it is not one.
template <class F>
bool forEachElement(const QZ::StringView& raw, F&& f) {
    if (!raw.Size()) return false;
    return detail::walkArray(raw.Data(), raw.Size(), [&](const char* s, const char* e, bool esc) {
        f(QZ::StringView(s, static_cast<std::size_t>(e - s + 1)), esc);
    });
}

// Converts the elements in order, one result for each, so indexes match the array even where an
// element is of another kind. Only a failed walk discards the results, including those already
// converted.
template <class T>
std::vector<T> readArray(const QZ::StringView& raw) {
    std::vector<T> out;
    if (!raw.Size() || raw.Data()[0] != '[') return out;
    out.reserve(8);
    if (!forEachElement(raw, [&](const QZ::StringView& el, bool) { out.push_back(convert<T>(el)); })) out.clear();
    return out;
}

}  // namespace

namespace detail {

bool arrayElements(JIStream::Impl& impl, const QZ::StringView& raw, std::vector<QZ::StringView>& out,
                   bool stringsOnly) {
    out.clear();
    if (!raw.Size() || raw.Data()[0] != '[') return false;
    // Escaped strings are unescaped into one buffer kept by the reader, so the
    // views live as long as it.
    TextRef scratch;
    char* pos = nullptr;
    bool bad = false;
    out.reserve(8);
    bool ok = forEachElement(raw, [&](const QZ::StringView& el, bool esc) {
        if (bad) return;
        if (stringsOnly && !isString(el)) {
            bad = true;
            return;
        }
        // Elements without escapes are views straight into raw; only escaped ones need the scratch
        // buffer, which is created at the first of them.
        if (!esc) {
            out.push_back(el);
            return;
        }
        if (!scratch) {
            // Room for the whole array is enough for all its escaped elements together: they are
            // separate parts of raw, and unescaping never lengthens. The buffer therefore never
            // has to grow, which would break views already handed out.
            scratch = TextRef(SharedText::Create(raw.Size()));
            if (!scratch) {
                bad = true;
                return;
            }
            pos = scratch.Data();
        }
        char* start = pos;
        pos = detail::unescapeTo(pos, el.Data(), el.Size());
        out.emplace_back(start, static_cast<std::size_t>(pos - start));
    });
    // The views are dropped together with the scratch buffer they may point into.
    if (!ok || bad) {
        out.clear();
        return false;
    }
    // Each successful read of an array with escapes adds one more buffer, held until the reader is
    // parsed again, cleared or destroyed. Callers that repeat such a read should keep the result.
    if (scratch) impl.Keep(std::move(scratch));
    return true;
}

}  // namespace detail

// Keyed forwarding: the three key forms share one body per operation.
#define QZ_JIS_DEFINE(RET, NAME, CONST, ...)                                          \
    RET JIStream::NAME(const char* key) CONST { return NAME(QZ::StringView(key)); }  \
    RET JIStream::NAME(const ZULUnicodeString& key) CONST { return NAME(utf8(key)); } \
    RET JIStream::NAME(const QZ::StringView& key) CONST __VA_ARGS__

// Bodies are written once, for the byte view key; the other two forms convert and call it. The
// body is the variadic argument so that commas in it don't split it. Most reads start from Find,
// whose empty view for an absent key leads to the default result. ReadString and ReadBinary go
// through ReadStringView, so a value that isn't a string gives them an empty result.
QZ_JIS_DEFINE(bool, Exist, const, { return impl_ && impl_->Find(key.Data(), key.Size()) != nullptr; })

QZ_JIS_DEFINE(void, Delete, , {
    if (!impl_) return;
    if (const Entry* e = impl_->Find(key.Data(), key.Size())) impl_->Erase(e);
})

QZ_JIS_DEFINE(bool, IsNullValue, const, { return convert<JNullValue>(Find(key)).value; })
QZ_JIS_DEFINE(bool, ReadBoolean, const, { return convert<bool>(Find(key)); })
QZ_JIS_DEFINE(std::int8_t, ReadInt8, const, { return convert<signed char>(Find(key)); })
QZ_JIS_DEFINE(std::uint8_t, ReadUint8, const, { return convert<unsigned char>(Find(key)); })
QZ_JIS_DEFINE(std::int16_t, ReadInt16, const, { return convert<short>(Find(key)); })
QZ_JIS_DEFINE(std::uint16_t, ReadUint16, const, { return convert<unsigned short>(Find(key)); })
QZ_JIS_DEFINE(int, ReadInteger, const, { return convert<int>(Find(key)); })
QZ_JIS_DEFINE(std::int32_t, ReadInt32, const, { return convert<int>(Find(key)); })
QZ_JIS_DEFINE(unsigned, ReadUnsigned, const, { return convert<unsigned>(Find(key)); })
QZ_JIS_DEFINE(std::uint32_t, ReadUint32, const, { return convert<unsigned>(Find(key)); })
QZ_JIS_DEFINE(std::int64_t, ReadInt64, const, { return convert<long long>(Find(key)); })
QZ_JIS_DEFINE(std::uint64_t, ReadUint64, const, { return convert<unsigned long long>(Find(key)); })
QZ_JIS_DEFINE(float, ReadFloat, const, { return convert<float>(Find(key)); })
QZ_JIS_DEFINE(double, ReadDouble, const, { return convert<double>(Find(key)); })

QZ_JIS_DEFINE(QZ::StringView, ReadStringView, const, {
    QZ::StringView raw = Find(key);
    if (!isString(raw)) return QZ::StringView();
    return convert<QZ::StringView>(raw);
})

QZ_JIS_DEFINE(ZULUnicodeString, ReadString, const, {
    QZ::StringView v = ReadStringView(key);
    return v.Size() ? ZULUnicodeString(v.Data(), v.Size()) : ZULUnicodeString();
})

QZ_JIS_DEFINE(QZ::Binary, ReadBinary, const, {
    QZ::StringView v = ReadStringView(key);
    return v.Size() ? QZ::Binary::FromBase64(v.Data(), v.Size()) : QZ::Binary();
})

QZ_JIS_DEFINE(JIStream, ReadObject, const, {
    QZ::StringView raw = Find(key);
    JIStream r;
    if (!raw.Size() || raw.Data()[0] != '{') return r;
    // The nested reader shares this reader's immutable text when it may (it
    // then outlives this reader all the same), else parses its own copy.
    TextRef shared = impl_->Shareable(raw.Data(), raw.Size());
    if (shared) r.impl_->ParseText(raw.Data(), raw.Size(), std::move(shared), true);
    else r.Parse(raw, true);
    return r;
})

QZ_JIS_DEFINE(QZ::StringView, ReadRawObject, const, { return Find(key); })

QZ_JIS_DEFINE(ZULUnicodeString, ReadRawString, const, {
    QZ::StringView raw = Find(key);
    return raw.Size() ? ZULUnicodeString(raw.Data(), raw.Size()) : ZULUnicodeString();
})

QZ_JIS_DEFINE(std::vector<bool>, ReadBooleans, const, { return readArray<bool>(Find(key)); })
QZ_JIS_DEFINE(std::vector<std::int8_t>, ReadInt8s, const, { return readArray<signed char>(Find(key)); })
QZ_JIS_DEFINE(std::vector<std::uint8_t>, ReadUint8s, const, { return readArray<unsigned char>(Find(key)); })
QZ_JIS_DEFINE(std::vector<std::int16_t>, ReadInt16s, const, { return readArray<short>(Find(key)); })
QZ_JIS_DEFINE(std::vector<std::uint16_t>, ReadUint16s, const, { return readArray<unsigned short>(Find(key)); })
QZ_JIS_DEFINE(std::vector<std::int32_t>, ReadInt32s, const, { return readArray<int>(Find(key)); })
QZ_JIS_DEFINE(std::vector<int>, ReadIntegers, const, { return readArray<int>(Find(key)); })
QZ_JIS_DEFINE(std::vector<std::uint32_t>, ReadUint32s, const, { return readArray<unsigned>(Find(key)); })
QZ_JIS_DEFINE(std::vector<std::int64_t>, ReadInt64s, const, { return readArray<std::int64_t>(Find(key)); })
QZ_JIS_DEFINE(std::vector<std::uint64_t>, ReadUint64s, const, { return readArray<std::uint64_t>(Find(key)); })
QZ_JIS_DEFINE(std::vector<float>, ReadFloats, const, { return readArray<float>(Find(key)); })
QZ_JIS_DEFINE(std::vector<double>, ReadDoubles, const, { return readArray<double>(Find(key)); })

QZ_JIS_DEFINE(std::vector<QZ::StringView>, ReadStringViews, const, {
    std::vector<QZ::StringView> out;
    if (impl_ && detail::arrayElements(*impl_, Find(key), out, true))
        for (QZ::StringView& v : out) v = convert<QZ::StringView>(v);
    return out;
})

QZ_JIS_DEFINE(std::vector<ZULUnicodeString>, ReadStrings, const, {
    std::vector<ZULUnicodeString> out;
    std::vector<QZ::StringView> views = ReadStringViews(key);
    out.reserve(views.size());
    for (const QZ::StringView& v : views) out.emplace_back(v.Size() ? ZULUnicodeString(v.Data(), v.Size()) : ZULUnicodeString());
    return out;
})

QZ_JIS_DEFINE(std::vector<QZ::Binary>, ReadBinaries, const, {
    std::vector<QZ::Binary> out;
    std::vector<QZ::StringView> views = ReadStringViews(key);
    out.reserve(views.size());
    for (const QZ::StringView& v : views)
        out.push_back(v.Size() ? QZ::Binary::FromBase64(v.Data(), v.Size()) : QZ::Binary());
    return out;
})

QZ_JIS_DEFINE(std::vector<JIStream>, ReadObjects, const, {
    std::vector<JIStream> out;
    QZ::StringView raw = Find(key);
    if (!raw.Size() || raw.Data()[0] != '[') return out;
    // The element readers share one buffer: this reader's immutable text when
    // it may, else one copy of the whole array.
    TextRef copy = impl_->Shareable(raw.Data(), raw.Size());
    const char* base = raw.Data();
    if (!copy) {
        // Reached when the text is borrowed, when the array lies outside the owned text, or when
        // sharing would pin too much. In a 100000-byte text, an array of 60000 bytes is shared,
        // but one of 40000 is copied, since twice its size is still below the whole.
        copy = TextRef(SharedText::Copy(raw.Data(), raw.Size()));
        if (!copy) return out;
        // The walk must run over the copy, so that the element entries point into the buffer their
        // readers hold.
        base = copy.Data();
    }
    bool bad = false;
    out.reserve(8);
    bool ok = detail::walkArray(base, raw.Size(), [&](const char* s, const char* e, bool) {
        if (bad) return;
        JIStream r;
        // Every element reader takes its own reference to the one buffer, so the whole array stays
        // in memory until the last of them is gone. A single element that isn't a valid object
        // makes the complete result empty.
        if (*s != '{' || !getImpl(r)->ParseText(s, static_cast<std::size_t>(e - s + 1), copy, true)) {
            bad = true;
            return;
        }
        out.push_back(std::move(r));
    });
    if (!ok || bad) out.clear();
    return out;
})

#undef QZ_JIS_DEFINE

}  // namespace JSON
