#include "runtime/transport/QZNodeSocket.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "foundation/header/QZHeader.h"
#include "foundation/platform/QZClock.h"
#include "runtime/channels/QZClient.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZInputRun.h"
#include "runtime/engine/QZNodeInterpreter.h"
#include "runtime/transport/QZSocket.h"
#include "runtime/transport/QZTls.h"
#include "runtime/transport/QZFrame.h"
#include "runtime/transport/QZInflightBound.h"
#include "runtime/transport/QZMessageLimits.h"
#include "runtime/transport/QZOutputs.h"
#include "runtime/transport/QZSocket.h"
#include "zulsys/ZULZlib.h"

namespace QZ {

namespace {

constexpr int kReadBuffer = 8192;
constexpr std::size_t kInflatePiece = 16384;
constexpr unsigned char kDeflateTail[4] = {0x00, 0x00, 0xFF, 0xFF};
constexpr int kPingOpcode = 9;
constexpr int kPongOpcode = 10;
constexpr int kCloseOpcode = 8;
// A control frame carries at most this many bytes (RFC 6455, 5.5).
constexpr std::size_t kMaxControlPayload = 125;
// The first allocation of a bounded frame's payload, doubled as its bytes
// arrive.
constexpr std::uint64_t kFirstRoom = 65536;
constexpr char kNormalClosure[2] = {0x03, static_cast<char>(0xE8)};  // status 1000

int windowOf(int bits) { return bits >= 8 && bits <= 15 ? bits : 15; }

// The writer's records of one gathered write, one set per writing thread.  A
// thread's objects are destroyed before the process's at exit, and static
// destructors still write (a log sink flushing to its logger node): once the
// thread's own set is gone, each write uses the caller's fresh one.
thread_local bool t_writeScratchGone = false;  // trivially destructible: readable to the thread's very end

struct WriteScratch {
    std::vector<OutputWrite> records;
    explicit WriteScratch(std::size_t n) : records(n) {}
    ~WriteScratch() { t_writeScratchGone = true; }
};

std::vector<OutputWrite>& writeScratch(std::size_t n, std::vector<OutputWrite>& late) {
    if (t_writeScratchGone) {
        late.resize(n);
        return late;
    }
    thread_local WriteScratch own(n);
    return own.records;
}

}  // namespace

NodeSocket::NodeSocket(Socket* socket, bool local)
    : socket_(socket),
      plain_(socket && socket->GetTls() == nullptr),
      plainFd_(plain_ ? socket->GetFd() : -1),
      local_(local),
      peer_(local && socket ? LocalPeer(socket->GetFd()) : LocalPeer()) {}

int NodeSocket::GetPeerUid() const {
    int uid = peerUid_.load(std::memory_order_acquire);
    if (uid == kUidUnread) {
        uid = local_ ? peer_.Uid() : -1;
        peerUid_.store(uid, std::memory_order_release);
    }
    return uid;
}

NodeSocket::~NodeSocket() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_.exchange(true) && socket_) socket_->Close();
    if (decompressor_) {
        ZUL_inflateEnd(decompressor_);
        delete decompressor_;
    }
    if (compressor_) {
        ZUL_deflateEnd(compressor_);
        delete compressor_;
    }
    delete socket_;
    FreePieces();
    deallocateArrayChar(payload_);
    ReleaseCharge();
}

void NodeSocket::FreePieces() {
    for (auto& p : pieces_) deallocateArrayChar(p.first);
    pieces_.clear();
    piecesTotal_ = 0;
}

void NodeSocket::Reset() {
    opcode_ = 0;
    masked_ = moreToCome_ = false;
    received_ = expected_ = capacity_ = 0;
    deallocateArrayChar(payload_);
    payload_ = nullptr;
    inFrame_ = false;
}

bool NodeSocket::Bounded() const {
    if (!bound_ || lifted_.load(std::memory_order_relaxed)) return false;
    return !(reader_ && bound_->Trusts(*reader_));
}

void NodeSocket::ReleaseCharge() {
    if (charged_ && bound_) bound_->Release(charged_);
    charged_ = 0;
}

NodeSocket::Step NodeSocket::Account() {
    const std::size_t held = bounded_ ? static_cast<std::size_t>(piecesTotal_ + capacity_) : 0;
    if (held > charged_) {
        if (!bound_->Charge(held - charged_)) return Step::UnprovenInAll;
    } else if (held < charged_) {
        bound_->Release(charged_ - held);
    }
    charged_ = held;
    return Step::Ok;
}

NodeSocket::Step NodeSocket::Room() {
    if (received_ < capacity_ || capacity_ >= expected_) return Step::Ok;
    const std::uint64_t grown = std::min<std::uint64_t>(expected_, capacity_ * 2);
    char* larger = allocateArrayChar(static_cast<std::size_t>(grown));
    if (!larger) return Step::Error;
    std::memcpy(larger, payload_, static_cast<std::size_t>(received_));
    deallocateArrayChar(payload_);
    payload_ = larger;
    capacity_ = grown;
    return Account();
}

void NodeSocket::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_.exchange(true)) socket_->Close();
}

std::string NodeSocket::GetIP() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return socket_->GetIP();
}

int NodeSocket::GetSocketHandle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_.load() ? -1 : socket_->GetFd();
}

bool NodeSocket::ArmWakeup() {
    // A connection lost on a write is reported by the next read step.
    if (closed_.load()) return !lostOnWrite_.load();
    // A plain connection answers without the lock, as GetReadHandle.
    if (plain_) return !readFull_;
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_.load()) return !lostOnWrite_.load();
    return !readFull_ && !sslHasBuffered(socket_->GetTls());
}

int NodeSocket::GetReadHandle() const {
    // A plain connection answers without the lock, which a pusher writing
    // at once may hold: readFull_ is this thread's own, the rest atomic.
    if (plain_) {
        if (closed_.load() || readFull_ || controlWaiting_.load() || pingRequested_.load()) return -1;
        return plainFd_;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // TLS reads stay unconditional: records may wait inside the library, and
    // the read is where an unfinished handshake is found to have expired.
    if (closed_.load() || socket_->GetTls() || readFull_ || !control_.empty() || pingRequested_.load()) return -1;
    return socket_->GetFd();
}

std::size_t NodeSocket::TrySend(const char* data, std::size_t len) {
    int r = socket_->Send(data, len);
    return r > 0 ? static_cast<std::size_t>(r) : 0;
}

void NodeSocket::LoseOnWriteLocked() {
    lostOnWrite_ = true;
    if (!closed_.exchange(true)) socket_->Close();
}

void NodeSocket::MaskFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!masker_) masker_ = std::make_unique<Random>();
}

std::size_t NodeSocket::PendingControlBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const std::string& f : control_) n += f.size();
    return n - controlSent_;
}

void NodeSocket::QueueControlLocked(int opcode, const char* data, std::size_t len) {
    char head[14];
    unsigned char key[4];
    std::size_t n;
    if (masker_) {
        const std::uint32_t r = static_cast<std::uint32_t>((*masker_)());
        std::memcpy(key, &r, 4);
        n = makeMaskedFrame(head, len, false, key);
    } else {
        n = makeFrame(head, len, false);
    }
    head[0] = static_cast<char>(0x80 | opcode);  // the builder wrote a data frame's first byte
    std::string frame(head, n);
    if (len) frame.append(data, len);
    if (masker_) applyMask(frame.data() + n, len, key);
    if (opcode == kPingOpcode || opcode == kPongOpcode) {
        // One of each waits at most: a newer pong answers in place of an
        // older one, and a ping already waiting serves a new request.  The
        // frame being written stays as it is.
        for (std::size_t i = frontOffered_ ? 1 : 0; i < control_.size(); ++i) {
            if ((static_cast<unsigned char>(control_[i][0]) & 0x0F) != opcode) continue;
            if (opcode == kPongOpcode) control_[i] = std::move(frame);
            return;
        }
    }
    control_.push_back(std::move(frame));
    controlWaiting_.store(true);
}

bool NodeSocket::FlushControlLocked() {
    while (!control_.empty()) {
        if (dataOwed_) return false;
        const std::string& f = control_.front();
        frontOffered_ = true;
        const int r = socket_->Send(f.data() + controlSent_, f.size() - controlSent_);
        if (r < 0) {
            LoseOnWriteLocked();
            return false;
        }
        controlSent_ += static_cast<std::size_t>(r);
        if (controlSent_ < f.size()) return false;
        control_.pop_front();
        controlSent_ = 0;
        frontOffered_ = false;
    }
    controlWaiting_.store(false);
    return true;
}

bool NodeSocket::SendFrame(int opcode, const char* data, std::size_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_.load()) return false;
    QueueControlLocked(opcode, data, len);
    if (dataOwed_) return true;  // follows the data frame being written
    bool ok = true;
    while (ok && !control_.empty()) {
        const std::string& f = control_.front();
        ok = socket_->FullSend(f.data() + controlSent_, f.size() - controlSent_);
        control_.pop_front();
        controlSent_ = 0;
        frontOffered_ = false;
    }
    controlWaiting_.store(!control_.empty());
    return ok;
}

bool NodeSocket::Send(Output& output) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_.load()) return false;
    Output* one = &output;
    bool progressed = false;
    return SendBatchLocked(&one, 1, progressed) == 1;
}

bool NodeSocket::WritesAtOnce(std::uint64_t header) const {
    const int type = Header::type(header);
    return plain_ && type >= 3 && type <= 5 && LoneExchange::Active();
}

bool NodeSocket::SendAtOnce(Output& output) {
    // A pusher that found the connection taken would sleep on the lock and
    // be woken when it is let go, which costs more than the I/O loop's write.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || closed_.load()) return false;
    Output* one = &output;
    bool progressed = false;
    return SendBatchLocked(&one, 1, progressed) == 1;
}

std::size_t NodeSocket::SendBatch(Output* const* outputs, std::size_t count, bool& progressed) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_.load()) return 0;
    return SendBatchLocked(outputs, count, progressed);
}

std::size_t NodeSocket::SendBatchLocked(Output* const* outputs, std::size_t count, bool& progressed) {
    // Bounds of one system call: iovec entries, and bytes copied for TLS
    // (one TLS write, the most a socket write offers at once).
    constexpr int kMaxIov = 256;
    constexpr std::size_t kMaxTlsBytes = 65535;
    // Average piece size up to which a plain batch is copied into one run.
    constexpr std::size_t kSmallPiece = 256;
    // Control frames queued since the last data frame ended go first.
    if (!dataOwed_ && !FlushControlLocked()) return 0;
    if (closed_.load()) return 0;
    NodeSocket* compressor = compressor_ ? this : nullptr;
    const bool tls = socket_->GetTls() != nullptr;
    iovec iov[kMaxIov];
    // The writer's records of the outputs of one gathered write: what an
    // output must keep past the write moves into the output (Output::Keep),
    // so one set per writing thread serves every connection.
    std::vector<OutputWrite> late;
    std::vector<OutputWrite>& scratch = writeScratch(kMaxIov, late);
    std::size_t finished = 0;
    while (finished < count) {
        int n = 0;
        std::size_t bytes = 0;
        // Outputs [finished, offered) have bytes in this write; only those
        // may be advanced by it (an output not offered has not even its
        // prefix prepared, and a write that ends exactly at an output's end
        // says nothing about the next).
        // Output finished + k works in scratch[k] during this write.
        const std::size_t base = finished;
        std::size_t offered = finished;
        for (std::size_t i = finished; i < count && i - base < scratch.size(); ++i) {
            offered = i + 1;
            if (!outputs[i]->Gather(scratch[i - base], compressor, iov, n, kMaxIov, bytes, masker_.get())) break;
            if (n >= kMaxIov || (tls && bytes >= kMaxTlsBytes)) break;
        }
        if (n == 0) break;
        long written;
        // Many small pieces (frame prefixes and small bodies) cost the
        // kernel more as an iovec list than as one run copied here.
        const bool small = n > 2 && bytes <= kMaxTlsBytes && bytes / static_cast<std::size_t>(n) <= kSmallPiece;
        if (tls || small) {
            // TLS has no gathered write: the batch is copied into one run
            // of records.  A retried write starts at the same byte with at
            // least as many bytes, as TLS asks of a retry.
            std::size_t total = std::min(bytes, kMaxTlsBytes);
            batch_.resize(total);
            std::size_t at = 0;
            for (int k = 0; k < n && at < total; ++k) {
                std::size_t take = std::min(iov[k].iov_len, total - at);
                std::memcpy(batch_.data() + at, iov[k].iov_base, take);
                at += take;
            }
            written = socket_->Send(batch_.data(), total);
            bytes = total;
        } else {
            written = socket_->SendV(iov, n);
        }
        if (written < 0) {
            // A write error (not a full socket): the connection is lost now,
            // as when a read fails; the read step reports it.
            LoseOnWriteLocked();
            return finished;
        }
        if (written == 0) {
            dataOwed_ = true;  // what was offered is what goes out next
            break;
        }
        progressed = true;
        std::size_t left = static_cast<std::size_t>(written);
        while (finished < offered && outputs[finished]->Advance(scratch[finished - base], left)) ++finished;
        dataOwed_ = static_cast<std::size_t>(written) < bytes || (finished < count && outputs[finished]->Started());
        if (static_cast<std::size_t>(written) < bytes) break;  // the socket is full
    }
    // Control frames that waited for the end of a data frame.
    FlushControlLocked();
    return finished;
}

int NodeSocket::DeflateInit(int windowBits, bool noContextTakeover) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (compressor_) {
        ZUL_deflateEnd(compressor_);
        delete compressor_;
        compressor_ = nullptr;
    }
    auto* z = new z_stream{};
    int r = ZUL_deflateInit2(z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -windowOf(windowBits), 9, Z_DEFAULT_STRATEGY);
    if (r != Z_OK) {
        delete z;  // a refused window: this side sends uncompressed
        return r;
    }
    compressor_ = z;
    noContextTakeover_ = noContextTakeover;
    return r;
}

int NodeSocket::InflateInit(int windowBits) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (decompressor_) return Z_OK;
    auto* z = new z_stream{};
    int r = ZUL_inflateInit2(z, -windowOf(windowBits));
    if (r != Z_OK) {
        delete z;
        return r;
    }
    decompressor_ = z;
    return r;
}

void NodeSocket::Deflate(std::uint64_t header, Binary& body) {
    // Called from Send under mutex_.
    char head[8];
    Header::encode(header, head);
    std::size_t headSize = Header::size(header);
    std::size_t total = headSize + body.GetSize();
    std::size_t cap = ZUL_deflateBound(compressor_, static_cast<uLong>(total)) + 32;
    char* out = allocateArrayChar(cap);
    if (!out) return;
    z_stream* z = compressor_;
    z->next_out = reinterpret_cast<Bytef*>(out);
    z->avail_out = static_cast<uInt>(cap);
    auto feed = [&](const void* p, std::size_t n, int flush) {
        z->next_in = reinterpret_cast<Bytef*>(const_cast<void*>(p));
        z->avail_in = static_cast<uInt>(n);
        ZUL_deflate(z, flush);
    };
    feed(head, headSize, Z_NO_FLUSH);
    for (auto it = body.begin(); it != body.end(); ++it) feed(it->GetData(), it->GetSize(), Z_NO_FLUSH);
    feed(nullptr, 0, noContextTakeover_ ? Z_FULL_FLUSH : Z_SYNC_FLUSH);
    std::size_t produced = cap - z->avail_out;
    std::size_t size = produced >= 4 ? produced - 4 : 0;  // the 00 00 FF FF marker is implied
    body = Binary(out, size, [](void* p) { deallocateArrayChar(p); });
}

NodeSocket::Step NodeSocket::Inflate(const char* data, std::size_t len, bool final) {
    if (len == 0) return Step::Ok;
    if (!decompressor_) {
        auto* z = new z_stream{};
        if (ZUL_inflateInit2(z, -15) != Z_OK) {
            delete z;
            return Step::BadInflate;
        }
        decompressor_ = z;
    }
    z_stream* z = decompressor_;
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z->avail_in = static_cast<uInt>(len);
    const std::uint64_t max = getMaxMessageSize();
    for (;;) {
        char* piece = allocateArrayChar(kInflatePiece);
        if (!piece) return Step::Error;
        z->next_out = reinterpret_cast<Bytef*>(piece);
        z->avail_out = static_cast<uInt>(kInflatePiece);
        const uInt inputBefore = z->avail_in;
        int r = ZUL_inflate(z, Z_SYNC_FLUSH);
        std::size_t used = kInflatePiece - z->avail_out;
        if (used) {
            pieces_.emplace_back(piece, used);
            piecesTotal_ += used;
        } else {
            deallocateArrayChar(piece);
        }
        // Bounded like any message: no decompression bomb.
        if (piecesTotal_ > max) return Step::Limit;
        if (bounded_) {
            if (piecesTotal_ + capacity_ > bound_->PerPeer()) return Step::Unproven;
            const Step counted = Account();
            if (counted != Step::Ok) return counted;
        }
        if (r == Z_STREAM_END) {
            // An ended stream takes no more input: bytes after its end in
            // the final call are ignored rather than retried for ever.
            if (!final) ZUL_inflateReset(z);
            if (final || z->avail_in == 0) break;
            continue;
        }
        if (used == 0 && z->avail_in == inputBefore) break;  // no progress
        if (r == Z_BUF_ERROR) {
            if (used == 0) break;
            continue;
        }
        if (r != Z_OK) return Step::BadInflate;
        if (z->avail_in == 0 && z->avail_out != 0) break;
    }
    return Step::Ok;
}

NodeSocket::Step NodeSocket::ProcessFragment() {
    if (messageCompressed_) {
        compressedTotal_ += expected_;
        Step s = Inflate(payload_, static_cast<std::size_t>(expected_), false);
        deallocateArrayChar(payload_);
        payload_ = nullptr;
        capacity_ = 0;
        return s;
    }
    if (expected_ > 0) {
        pieces_.emplace_back(payload_, static_cast<std::size_t>(expected_));
        piecesTotal_ += expected_;
        payload_ = nullptr;
        capacity_ = 0;
    }
    return Step::Ok;
}

NodeSocket::Step NodeSocket::DecodeFrame(const char* buf, int& pos, int len) {
    int first = 0;
    std::size_t length = 0;
    bool masked = false;
    int available = len - pos;
    int h = readFrame(buf + pos, first, length, masked, available);
    if (h < 0) {
        int opcode = static_cast<unsigned char>(buf[pos]) & 0x0F;
        return validOpcode(opcode) ? Step::Limit : Step::Error;
    }
    int need = h + (masked ? 4 : 0);
    if (h == 0 || available < need) {
        pendingLength_ = available;  // at most 13 bytes: a header with its mask key is 14
        std::memcpy(pending_, buf + pos, static_cast<std::size_t>(available));
        pos = len;
        return Step::Ok;
    }
    opcode_ = static_cast<unsigned>(first) & 0x0F;
    moreToCome_ = !(first & 0x80);
    if (opcode_ == 1 || opcode_ == 2) messageCompressed_ = (first & 0x40) != 0;
    masked_ = masked;
    if (masked) std::memcpy(mask_, buf + pos + h, 4);
    std::uint64_t room = length;
    if (opcode_ <= 2) {
        std::uint64_t sofar = messageCompressed_ ? compressedTotal_ : piecesTotal_;
        if (sofar + length > getMaxMessageSize()) return Step::Limit;
        // Asked at each data frame: a peer granted meanwhile goes on
        // unbounded.  What it holds (its pieces, inflated or not, and this
        // frame as announced) stays within the bound per peer.
        bounded_ = Bounded();
        if (bounded_) {
            if (piecesTotal_ + length > bound_->PerPeer()) return Step::Unproven;
            room = std::min<std::uint64_t>(length, kFirstRoom);
        }
    } else if (length > kMaxControlPayload) {
        return Step::BadControl;
    }
    expected_ = length;
    received_ = 0;
    capacity_ = room;
    if (room > 0) {
        payload_ = allocateArrayChar(static_cast<std::size_t>(room));
        if (!payload_) return Step::Error;
    }
    inFrame_ = true;
    pos += need;
    return opcode_ <= 2 ? Account() : Step::Ok;
}

NodeSocket::Step NodeSocket::CompleteFrame(const Deliver& deliver) {
    if (masked_) applyMask(payload_, static_cast<std::size_t>(expected_), mask_);
    Step s = Step::Ok;
    if (opcode_ == kPingOpcode) {
        // Answered with the other outputs, never by waiting for the peer.
        QueueControlLocked(kPongOpcode, payload_, static_cast<std::size_t>(expected_));
    } else if (opcode_ == kPongOpcode) {
        lastPong_.store(getCurrentTime());
    }
    if (opcode_ <= 2) {
        s = ProcessFragment();
        if (s == Step::Ok && !moreToCome_) {
            if (messageCompressed_) {
                s = Inflate(reinterpret_cast<const char*>(kDeflateTail), sizeof kDeflateTail, true);
            }
            if (s == Step::Ok) {
                char* data = nullptr;
                std::size_t size = piecesTotal_;
                if (pieces_.size() == 1) {
                    data = pieces_[0].first;
                    pieces_.clear();
                } else if (size > 0) {
                    data = allocateArrayChar(size);
                    if (!data) return Step::Error;
                    std::size_t at = 0;
                    for (auto& p : pieces_) {
                        std::memcpy(data + at, p.first, p.second);
                        at += p.second;
                    }
                    FreePieces();
                }
                std::size_t compressed = static_cast<std::size_t>(compressedTotal_);
                pieces_.clear();
                piecesTotal_ = 0;
                compressedTotal_ = 0;
                messageCompressed_ = false;
                // Whole: what it holds is the receiver's to count now.
                ReleaseCharge();
                bounded_ = false;
                deliver(data, size, compressed);
            }
        }
    }
    Reset();
    return s;
}

bool NodeSocket::ReadStep(const Deliver& deliver, std::string& error, bool& working, const Take* take) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ReadStepLocked(deliver, error, working, take);
}

bool NodeSocket::ReadStepLocked(const Deliver& deliver, std::string& error, bool& working, const Take* take) {
    if (closed_.load()) return true;
    if (pingRequested_.exchange(false)) QueueControlLocked(kPingOpcode, nullptr, 0);
    Step step = Step::Ok;
    readFull_ = false;
    if (inFrame_ && received_ < expected_) {
        step = Room();
        if (step == Step::Ok) {
            std::uint64_t want = std::min<std::uint64_t>(capacity_ - received_, INT_MAX);
            int n = socket_->Receive(payload_ + received_, static_cast<std::size_t>(want));
            if (n < 0) {
                closed_.store(true);
                socket_->Close();
                return true;
            }
            received_ += static_cast<std::uint64_t>(n);
            readFull_ = n > 0 && static_cast<std::uint64_t>(n) == want;
            if (received_ == expected_) step = CompleteFrame(deliver);
        }
    } else {
        char buf[kReadBuffer];
        int pending = pendingLength_;
        std::memcpy(buf, pending_, static_cast<std::size_t>(pending));
        int n = socket_->Receive(buf + pending, static_cast<std::size_t>(kReadBuffer - pending));
        if (n < 0) {
            closed_.store(true);
            socket_->Close();
            return true;
        }
        readFull_ = n == kReadBuffer - pending;
        if (n > 0) {
            pendingLength_ = 0;
            int len = pending + n;
            int pos = 0;
            while (pos < len && step == Step::Ok) {
                if (take && !inFrame_ && pieces_.empty() && !messageCompressed_) {
                    // A whole small message in this read: copied where take
                    // keeps it, never allocated alone.
                    int first = 0;
                    std::size_t length = 0;
                    bool masked = false;
                    const int h = readFrame(buf + pos, first, length, masked, len - pos);
                    if (h > 0 && !masked && first == 0x82 && length > 0 &&
                        length <= static_cast<std::size_t>(len - pos - h) &&
                        (*take)(buf + pos + h, length, static_cast<std::size_t>(len - pos - h))) {
                        pos += h + static_cast<int>(length);
                        continue;
                    }
                }
                if (!inFrame_) {
                    step = DecodeFrame(buf, pos, len);
                    if (step != Step::Ok || !inFrame_) break;
                }
                step = Room();
                if (step != Step::Ok) break;
                std::uint64_t take = std::min<std::uint64_t>(capacity_ - received_, static_cast<std::uint64_t>(len - pos));
                if (take) std::memcpy(payload_ + received_, buf + pos, static_cast<std::size_t>(take));
                received_ += take;
                pos += static_cast<int>(take);
                if (received_ == expected_) step = CompleteFrame(deliver);
            }
        }
    }
    if (step == Step::Ok) {
        FlushControlLocked();
        if (closed_.load()) return true;  // the flush found the connection lost
        if ((inFrame_ && received_ != expected_) || pendingLength_ > 0) working = true;
        return false;
    }
    if (step == Step::Limit) {
        error = "connection closed: message larger than the maximum size of " + std::to_string(getMaxMessageSize()) +
                " bytes";
    } else if (step == Step::BadInflate) {
        error = "connection closed: a compressed message could not be inflated";
    } else if (step == Step::BadControl) {
        error = "connection closed: a control frame of more than " + std::to_string(kMaxControlPayload) + " bytes";
    } else if (step == Step::Unproven || step == Step::UnprovenInAll) {
        const std::string peer = socket_->GetPeerIP();
        error = (peer.empty() ? std::string("connection") : "connection from " + peer) + " closed: ";
        if (step == Step::Unproven) {
            error += "a message of a peer that has not proved who it is passes " + std::to_string(bound_->PerPeer()) +
                     " bytes, the most such a peer may send at once";
        } else {
            error += "the messages being received from peers that have not proved who they are pass " +
                     std::to_string(bound_->InAll()) + " bytes in all, the most allowed";
        }
    }
    // Drop the partial message: nothing of it is ever delivered.
    FreePieces();
    Reset();
    ReleaseCharge();
    bounded_ = false;
    compressedTotal_ = 0;
    messageCompressed_ = false;
    // The close frame goes out if the stream is between frames and the
    // socket takes it now: the connection ends either way.
    QueueControlLocked(kCloseOpcode, kNormalClosure, sizeof kNormalClosure);
    FlushControlLocked();
    return true;
}

bool NodeSocket::Listen(Engine& engine, const Client& client, NodeInterpreter& interpreter, double) {
    std::string error;
    bool working = false;
    // Small messages read whole are copied into one run; the others go
    // alone, after it.
    InputRun run(engine, client, &interpreter);
    const Deliver deliver = [&](char* data, std::size_t size, std::size_t compressed) {
        spoken_.store(true, std::memory_order_relaxed);
        run.Deliver(data, size, compressed);
    };
    const Take take = [&](const char* data, std::size_t size, std::size_t ahead) {
        // A full read leaves more in the socket: a block is then sized for
        // several reads (readFull_ is written by ReadStep, on this thread).
        if (!run.Add(data, size, readFull_ ? ahead + 7 * kReadBuffer : ahead)) return false;
        spoken_.store(true, std::memory_order_relaxed);
        return true;
    };
    bool lost = false;
    // Messages are delivered under mutex_: what is sent from within them is
    // queued, never written at once to this (locked) connection.
    const DeliveryScope reading;
    for (int round = 0; round < kListenRounds && !lost; ++round) {
        // A plain connection being written by another thread (a pusher
        // writing at once) is read at the next step rather than waited for:
        // a wait on the lock would sleep and need a wake-up.
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            if (plain_) {
                working = true;
                break;
            }
            lock.lock();
        }
        working = false;
        reader_ = &client;  // asked for trust by the bound, under the lock
        lost = ReadStepLocked(deliver, error, working, &take);
        reader_ = nullptr;
        if (!readFull_) break;  // written by ReadStep, on this thread
    }
    run.Flush();
    if (working) engine.SetWorking();
    if (!error.empty()) interpreter.PublishError(error);
    return lost;
}

}  // namespace QZ
