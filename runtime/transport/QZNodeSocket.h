// The framing transport of one TCP connection between engines, and of a
// WebSocket connection once upgraded: RFC 6455 frames with fragments, pings
// and permessage-deflate.
#pragma once

#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/platform/QZPeerUser.h"
#include "foundation/platform/QZRandom.h"
#include "runtime/transport/QZIPC.h"
#include "runtime/transport/QZOutputs.h"

namespace QZ {

class InflightBound;
class Socket;

// Listen runs on the engine's I/O thread, and so does Send of a TLS
// connection; Send of a plain one, Close and GetSocketHandle may come from
// any thread.  All take mutex_ (a WebSocket takes its own lock first).  Ping
// and LastPong are lock-free.
class NodeSocket : public IPC, public BatchSender {
public:
    BatchSender* GetBatchSender() override { return this; }
    // Receives one whole message: an array from allocateArrayChar (null when
    // empty) that the receiver adopts, its size, and the compressed size.
    using Deliver = std::function<void(char* data, std::size_t size, std::size_t compressedTotal)>;

    explicit NodeSocket(Socket* socket, bool local = false);
    ~NodeSocket() override;
    NodeSocket(const NodeSocket&) = delete;
    NodeSocket& operator=(const NodeSocket&) = delete;

    bool Send(Output& output) override;
    // Send without waiting: false at once while another thread holds the
    // connection (the I/O thread reading it), and the I/O loop writes it.
    bool SendAtOnce(Output& output) override;
    // Several outputs in as few system calls as possible: one gathered
    // write on plain TCP, one TLS write of up to 64 KiB with TLS.
    std::size_t SendBatch(Output* const* outputs, std::size_t count, bool& progressed) override;
    // A plain TCP connection takes a request, an answer or an end of
    // answers of a lone exchange (LoneExchange) from any thread (under
    // mutex_): its sender waits for what comes back.  Plain messages, often
    // sent in streams, and the outputs of busy senders are gathered by the
    // I/O loop; a TLS connection is written by it only.
    bool WritesAtOnce(std::uint64_t header) const override;
    void Close() override;
    bool IsLocal() const override { return local_; }
    // A local peer's user, read from the kernel on the first question and
    // kept (the peer's process may be gone by a later one); -1 for a peer of
    // another host.
    int GetPeerUid() const override;
    // Reads what the socket holds, up to kListenRounds reads of at most
    // 8 KiB (one I/O step then takes many small messages, not a few); true
    // when the connection is lost or refused.  A
    // message above the process-wide maximum size (announced, joined from
    // fragments or inflated) or one that fails to inflate ends the
    // connection with a published error and is never delivered; so does a
    // message of a peer the inflight bound does not trust that passes the
    // bound (see SetInflightBound).
    bool Listen(Engine& engine, const Client& client, NodeInterpreter& interpreter, double now) override;
    bool HasSpoken() const override { return spoken_.load(std::memory_order_relaxed); }
    std::string GetIP() const override;
    int GetSocketHandle() const override;
    // False when a poll on the descriptor would not show input that waits:
    // bytes TLS already took off the socket, or a read cut short by the
    // round limit.
    bool ArmWakeup() override;
    // The plain descriptor while nothing waits on this side (see IPC).
    int GetReadHandle() const override;
    void Ping() override { pingRequested_.store(true); }
    double LastPong() const override { return lastPong_.load(); }

    // The read step apart from the engine: messages go to deliver, errors
    // meant for people to error.  True when the connection is lost.  A
    // message that arrives whole in one unfragmented, uncompressed, unmasked
    // binary frame within one read is first offered to take, when given (its
    // bytes in the read buffer, its size, the bytes read from it on): true
    // when take copied it, and nothing is allocated for it.
    using Take = std::function<bool(const char* data, std::size_t size, std::size_t ahead)>;
    bool ReadStep(const Deliver& deliver, std::string& error, bool& working, const Take* take = nullptr);

    // Non-blocking write for the output queue: bytes taken (0 when none).
    std::size_t TrySend(const char* data, std::size_t len);
    // One whole final frame of any opcode, for callers off the I/O thread
    // (tools, test peers): written after the control frames queued before
    // it, waiting for room up to the socket's write bound; false when it
    // could not be written.  While a data frame is half written it is
    // queued behind it instead.  The I/O thread never waits: its pongs,
    // pings and close frames are queued and written between data frames.
    bool SendFrame(int opcode, const char* data, std::size_t len);
    // Masks every frame this side sends, as the client side of a WebSocket
    // must.  Set before the first send.
    void MaskFrames();
    // Bytes of control frames queued and not yet written.
    std::size_t PendingControlBytes() const;
    // Holds the messages of a peer that bound does not trust (asked with
    // the client being read, at each data frame) to its bounds: a message
    // announced or inflated past the bound per peer, or whose bytes would
    // pass the bound in all, ends the connection with a published error.
    // The payload of such a peer's frame grows as its bytes arrive rather
    // than being allocated at its announced size.  Set before the socket is
    // shared; null: no bound.
    void SetInflightBound(std::shared_ptr<InflightBound> bound) { bound_ = std::move(bound); }
    void LiftInflightBound() override { lifted_.store(true, std::memory_order_relaxed); }
    // Bytes of the message being received counted against the bound in all
    // (I/O thread; for tests).
    std::size_t InflightCharged() const { return charged_; }

    static constexpr int kListenRounds = 32;

    static bool HasDeflate() { return true; }
    int DeflateInit(int windowBits, bool noContextTakeover);
    int InflateInit(int windowBits);
    bool HasCompressor() const { return compressor_ != nullptr; }
    // Compresses the message header and body together (the frame then
    // carries no separate message header).
    void Deflate(std::uint64_t header, Binary& body);

private:
    enum class Step { Ok, Error, Limit, BadInflate, BadControl, Unproven, UnprovenInAll };
    Step DecodeFrame(const char* buf, int& pos, int len);
    Step CompleteFrame(const Deliver& deliver);
    Step ProcessFragment();
    Step Inflate(const char* data, std::size_t len, bool final);
    // Whether the message being received is held to bound_ (I/O thread).
    bool Bounded() const;
    // Counts what the message being received holds against bound_ (nothing
    // when it is not bounded).
    Step Account();
    // Grows the payload of a bounded frame when its bytes so far fill it.
    Step Room();
    void ReleaseCharge();
    void Reset();
    void FreePieces();
    void QueueControlLocked(int opcode, const char* data, std::size_t len);
    // Writes what it can of the queued control frames unless a data frame
    // is half written; true when none remain.
    bool FlushControlLocked();
    std::size_t SendBatchLocked(Output* const* outputs, std::size_t count, bool& progressed);
    bool ReadStepLocked(const Deliver& deliver, std::string& error, bool& working, const Take* take);
    // A write failed with an error (not a full socket): the connection is
    // lost and closed, and the next read step reports it as such.
    void LoseOnWriteLocked();

    mutable std::mutex mutex_;
    Socket* socket_;                                 // owned
    const bool plain_;                               // no TLS (a socket never turns to TLS once here)
    const int plainFd_;                              // a plain connection's descriptor, for lock-free looks
    std::vector<std::pair<char*, std::size_t>> pieces_;  // current message (I/O thread, under mutex_)
    std::size_t piecesTotal_ = 0;
    z_stream* compressor_ = nullptr;
    z_stream* decompressor_ = nullptr;
    std::atomic<double> lastPong_{0.0};
    // Gathered bytes of one TLS write, or of a plain write of small pieces
    // (under mutex_).
    std::vector<char> batch_;
    // Control frames waiting for the end of the data frame being written,
    // one whole frame each (under mutex_).  The front frame, once offered
    // to the socket, is written to its end before anything else (a TLS
    // write that would block keeps its bytes in a record); behind it at
    // most one pong (the answer to the latest ping) and one ping wait, so a
    // peer that pings and never reads makes nothing grow.
    std::deque<std::string> control_;
    std::atomic<bool> controlWaiting_{false};  // control_ is not empty (written under mutex_)
    std::size_t controlSent_ = 0;  // bytes of the front frame written
    bool frontOffered_ = false;    // the front frame was offered to the socket
    // A data frame is half written, or the socket did not take all of the
    // last data write: the data stream goes on before any control frame
    // (under mutex_).
    bool dataOwed_ = false;
    std::unique_ptr<Random> masker_;  // masking keys, when frames are masked (under mutex_)
    char* payload_ = nullptr;  // frame being read
    std::uint64_t capacity_ = 0;  // bytes allocated at payload_: expected_, or less for a bounded frame
    std::uint64_t received_ = 0;
    std::uint64_t expected_ = 0;
    std::uint64_t compressedTotal_ = 0;
    int pendingLength_ = 0;
    char pending_[14];
    unsigned opcode_ = 0;
    unsigned char mask_[4] = {0, 0, 0, 0};
    bool masked_ = false;
    bool moreToCome_ = false;
    bool messageCompressed_ = false;
    bool noContextTakeover_ = false;
    bool inFrame_ = false;  // a frame header has been decoded
    bool readFull_ = false;  // the last read filled all the room it had: more may wait (I/O thread, under mutex_)
    bool local_;
    LocalPeer peer_;  // the other end, read once at construction (local peers only)
    static constexpr int kUidUnread = -2;
    mutable std::atomic<int> peerUid_{kUidUnread};
    std::atomic<bool> pingRequested_{false};
    std::atomic<bool> closed_{false};
    std::atomic<bool> spoken_{false};  // a whole message was delivered (set by Listen)
    std::atomic<bool> lostOnWrite_{false};  // closed_ was set by a failed write (written under mutex_)
    // The bound of peers that proved nothing, set before sharing; the rest
    // is the I/O thread's, under mutex_.
    std::shared_ptr<InflightBound> bound_;
    std::atomic<bool> lifted_{false};  // any thread
    const Client* reader_ = nullptr;   // the client Listen reads for, asked for trust
    bool bounded_ = false;             // the current message is held to bound_
    std::size_t charged_ = 0;          // bytes of the current message counted in bound_
};

}  // namespace QZ
