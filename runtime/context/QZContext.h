// The handle a program holds on its process context; copies share one ContextImpl.
#pragma once

#include <functional>
#include <memory>

#include "foundation/binary/QZStringView.h"
#include "runtime/context/QZContextImpl.h"
#include "zulsys/ZULUnicodeString.h"

namespace QZ {

// Given to the host-and-port constructor: 1 is TLS, every other value plain.
enum Secured : int { NotSecured = 0, SecuredTLS = 1 };

// A value; any thread may hold a copy.
class Context {
public:
    // Selects the context whose nodes run without hypervisor.
    struct noHypervisor {};

    // The hypervisor address comes from QZ_HYPERVISOR_PORT.
    Context();
    explicit Context(noHypervisor);
    // "127.0.0.1:" + port.
    explicit Context(int port);
    // "https://" + host when secured is 1, else host; then ":" + port.
    Context(const ZULUnicodeString& host, int port, Secured secured);
    // WebSocket context: url unchanged when it begins with "ws://" or
    // "wss://", else that scheme (by secured) is put in front.
    Context(const ZULUnicodeString& url, bool secured);
    Context(const ZULUnicodeString& url, bool secured, ContextImpl::ServiceTicketCallback callback);
    explicit Context(std::shared_ptr<ContextImpl> impl) : impl_(std::move(impl)) {}

    static bool HasHypervisor() { return ContextImpl::HasHypervisor(); }
    static bool HasHypervisor(int& port) { return ContextImpl::HasHypervisor(port); }

    int RegisterErrors(std::function<void(const StringView& header, const StringView& message)> sink);
    // The sink gets header and message as one text, header first; an empty
    // function removes the sink.
    int RegisterErrors(std::function<void(const ZULUnicodeString& line)> sink);
    bool NoHypervisor() const { return impl_->NoHypervisor(); }

    friend ContextImpl* getImpl(const Context& c) { return c.impl_.get(); }

private:
    std::shared_ptr<ContextImpl> impl_;
};

}  // namespace QZ
