// Reads arbitrary bytes with the binary reader: the first bytes choose the
// sequence of reads, the rest is the input (contiguous or cut into slices).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "zulsys/ZULUnicodeString.h"

namespace {

// Cuts the input into at most four slices. The + 1 keeps step above zero and the count within
// pieces: 10 bytes with cuts 3 give step 3 and slices of 3, 3, 3 and 1, while 3 bytes give step 1
// and only three slices.
QZ::Binary makeInput(const uint8_t* data, size_t size, uint8_t cuts) {
    if (size == 0) return QZ::Binary();
    std::vector<QZ::Binary> parts;
    size_t pieces = cuts % 4 + 1;
    size_t step = size / pieces + 1;
    for (size_t at = 0; at < size; at += step) {
        size_t n = size - at < step ? size - at : step;
        // Each slice is a separate allocation, released through the deallocator handed over with
        // it, so neighbouring slices need not be adjacent in memory.
        char* copy = QZ::allocateArrayChar(n);
        std::memcpy(copy, data + at, n);
        parts.emplace_back(copy, n, QZ::deallocateArrayChar);
    }
    return QZ::Binary(std::move(parts));
}

}  // namespace

// Byte 0 sets the cuts, byte 1 the number of reads (0 to 31), then comes one program byte per
// read, and the rest is the input. With 10 bytes and data[1] = 3, three bytes are program and five
// are input. A broken check traps, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint8_t cuts = data[0];
    size_t opCount = data[1] % 32;
    data += 2;
    size -= 2;
    // Limited to the bytes present; when they all go to the program, the input is empty.
    size_t ops = opCount < size ? opCount : size;
    const uint8_t* program = data;
    QZ::Binary input = makeInput(data + ops, size - ops, cuts);
    QZ::BinaryReader reader(input);
    std::vector<QZ::Binary> kept;
    for (size_t i = 0; i < ops; ++i) {
        size_t before = reader.Tell();
        HRESULT rc = S_OK;
        // The remainder picks the read and, for reads that take a count or position, the high bits
        // supply it: 103 % 12 is 7, so ReadBinary is asked for 103 >> 3 = 12 bytes.
        switch (program[i] % 12) {
            case 0: {
                uint64_t v;
                rc = reader.ReadUint64(v);
                break;
            }
            case 1: {
                int32_t v;
                rc = reader.ReadInt32(v);
                break;
            }
            case 2: {
                double v;
                rc = reader.ReadDouble(v);
                break;
            }
            case 3: {
                std::string s;
                rc = reader.ReadString(s);
                break;
            }
            case 4: {
                QZ::StringView v;
                rc = reader.ReadStringView(v);
                if (SUCCEEDED(rc) && v.Size()) {
                    // Touching the last byte shows that the view's whole length is backed by
                    // memory; volatile keeps the compiler from dropping the read. The size test
                    // prevents Size() - 1 from wrapping.
                    volatile char sink = v.Data()[v.Size() - 1];
                    (void)sink;
                }
                break;
            }
            case 5: {
                ZULUnicodeString s;
                rc = reader.ReadString(s);
                break;
            }
            case 6: {
                std::vector<std::string> list;
                rc = reader.ReadStrings(program[i] >> 4, list);
                break;
            }
            case 7: {
                QZ::Binary b;
                rc = reader.ReadBinary(program[i] >> 3, b);
                if (SUCCEEDED(rc)) kept.push_back(b);
                break;
            }
            case 8: {
                // The array belongs to the caller on success. Starting from null makes the
                // delete[] harmless if a failed read leaves the pointer alone.
                const uint32_t* a = nullptr;
                rc = reader.ReadArrayUint32(program[i] >> 3, a);
                delete[] a;
                break;
            }
            case 9: {
                const bool* a = nullptr;
                rc = reader.ReadArrayBool(program[i] >> 2, a);
                delete[] a;
                break;
            }
            case 10:
                rc = reader.Seek(program[i] >> 2);
                break;
            // Reached only for remainder 11. The returned pointer is neither read through nor
            // freed here.
            default: {
                const void* p = nullptr;
                rc = reader.ReadBuffer(program[i] >> 4, p);
                break;
            }
        }
        // A failed read never moves the cursor (Seek excepted, which moves on success only).
        if (FAILED(rc) && reader.Tell() != before) __builtin_trap();
        // Holds after successful and failed operations alike: the cursor may reach the end but not
        // pass it.
        if (reader.Tell() > reader.GetSize()) __builtin_trap();
    }
    // Buffers taken from the reader stay valid after it is gone.
    QZ::BinaryWriter writer(0);
    // Odd sizes are written as Slice and even ones as Copy, so one run can mix both modes in a
    // single output.
    for (const QZ::Binary& b : kept) writer.WriteBuffer(b, (b.GetSize() & 1) ? QZ::Slice : QZ::Copy);
    QZ::Binary out = writer.CreateBinary(cuts & 1);
    std::string base64 = out.ToBase64();
    // Encoding and decoding must give back the same bytes, also when nothing was kept and the
    // output is empty.
    if (!QZ::Binary::FromBase64(base64).IsEqual(out)) __builtin_trap();
    return 0;
}
