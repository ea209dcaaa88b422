/*
 * Turns each way of naming a hypervisor into one address text and picks the matching ContextImpl
 * constructor, then passes error sinks on to that shared object. The constructor taking only an
 * address selects socket mode; the one with a ticket callback selects WebSocket mode.
 */
#include "runtime/context/QZContext.h"

#include "foundation/header/QZMessage.h"

namespace QZ {

// The empty address makes ContextImpl read the environment.
Context::Context() : impl_(std::make_shared<ContextImpl>(std::string())) {}

Context::Context(noHypervisor) : impl_(std::make_shared<NoHypervisorContextImpl>()) {}

Context::Context(int port) : impl_(std::make_shared<ContextImpl>("127.0.0.1:" + std::to_string(port))) {}

Context::Context(const ZULUnicodeString& host, int port, Secured secured)
    : impl_(std::make_shared<ContextImpl>((secured == SecuredTLS ? "https://" + toStd(host) : toStd(host)) + ":" +
                                          std::to_string(port))) {}

namespace {

std::string webSocketUrl(const ZULUnicodeString& url, bool secured) {
    std::string text = toStd(url);
    if (text.rfind("ws://", 0) == 0 || text.rfind("wss://", 0) == 0) return text;
    return (secured ? "wss://" : "ws://") + text;
}

}  // namespace

// The empty callback is still passed, since its presence selects WebSocket mode.
Context::Context(const ZULUnicodeString& url, bool secured)
    : impl_(std::make_shared<ContextImpl>(webSocketUrl(url, secured), ContextImpl::ServiceTicketCallback())) {}

Context::Context(const ZULUnicodeString& url, bool secured, ContextImpl::ServiceTicketCallback callback)
    : impl_(std::make_shared<ContextImpl>(webSocketUrl(url, secured), std::move(callback))) {}

int Context::RegisterErrors(std::function<void(const StringView&, const StringView&)> sink) {
    impl_->RegisterErrors(std::move(sink));
    return S_OK;
}

int Context::RegisterErrors(std::function<void(const ZULUnicodeString&)> sink) {
    // Wrapping an empty function would register a sink that throws when called.
    if (!sink) {
        impl_->RegisterErrors(nullptr);
        return S_OK;
    }
    impl_->RegisterErrors([sink = std::move(sink)](const StringView& header, const StringView& message) {
        const std::string line = header.ToString() + message.ToString();
        sink(ZULUnicodeString(line.data(), line.size()));
    });
    return S_OK;
}

}  // namespace QZ
