// Node addresses: the parsed form of the address a node listens at, one kind per transport.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace JSON {
class JOStream;
}
class ZULUnicodeString;

namespace QZ {

class StringView;

// One parsed address.  Subclasses name the transport (connection type 0 to 3).
class UrlInfos {
 public:
  virtual ~UrlInfos() = default;
  virtual int GetType() const = 0;
  // Adds the address's keys to an object being written.
  virtual void Serialize(JSON::JOStream& out) const = 0;
  virtual std::string GetUrl() const = 0;

  // Parses an address text; null when it is not an address.
  static std::unique_ptr<UrlInfos> Parse(std::string_view text);
};

// "qz+ctx://<number>": an engine of this process.
class CtxUrlInfos : public UrlInfos {
 public:
  explicit CtxUrlInfos(std::uint64_t number) : number(number) {}
  int GetType() const override { return 0; }
  void Serialize(JSON::JOStream& out) const override;
  std::string GetUrl() const override;
  std::uint64_t number;
};

// "qz+shm://<seed>": the rendezvous segment of a shared-memory listener.
class ShmUrlInfos : public UrlInfos {
 public:
  explicit ShmUrlInfos(std::uint32_t seed) : seed(seed) {}
  int GetType() const override { return 1; }
  void Serialize(JSON::JOStream& out) const override;
  std::string GetUrl() const override;
  std::uint32_t seed;
};

// "host:port" or "qz+ssl://host:port": a TCP listener, optionally TLS.
class SocketUrlInfos : public UrlInfos {
 public:
  SocketUrlInfos(std::string host, std::int32_t port, bool ssl)
      : host(std::move(host)), port(port), ssl(ssl) {}
  int GetType() const override { return 2; }
  void Serialize(JSON::JOStream& out) const override;
  std::string GetUrl() const override;
  std::string host;
  std::int32_t port;
  bool ssl;
};

// "ws://..." or "wss://...", kept as given.
class WebUrlInfos : public UrlInfos {
 public:
  explicit WebUrlInfos(std::string url) : url(std::move(url)) {}
  int GetType() const override { return 3; }
  void Serialize(JSON::JOStream& out) const override;
  std::string GetUrl() const override { return url; }
  std::string url;
};

// Shared handle on one UrlInfos; copies share it.  Immutable once built, so
// handles may be copied and read on any thread.
class Url {
 public:
  Url() = default;
  explicit Url(const StringView& text);
  explicit Url(std::string_view text);
  explicit Url(std::shared_ptr<UrlInfos> infos) : infos_(std::move(infos)) {}

  bool IsEmpty() const { return !infos_; }
  ZULUnicodeString ToUnicode() const;
  // GetUrl of the address; empty for the empty address.
  std::string ToString() const;

  friend UrlInfos* getImpl(const Url& url) { return url.infos_.get(); }

 private:
  std::shared_ptr<UrlInfos> infos_;
};

}  // namespace QZ
