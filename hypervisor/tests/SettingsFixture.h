// Settings files written to a temporary folder, and a context that keeps
// every error it publishes.
#pragma once

#include <stdlib.h>
#include <cstdlib>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/context/QZContextImpl.h"

namespace QZTest {

class PublishedErrors {
 public:
  explicit PublishedErrors(QZ::ContextImpl& context) {
    context.RegisterErrors([this](const QZ::StringView&, const QZ::StringView& message) {
      std::lock_guard<std::mutex> g(mutex_);
      lines_.push_back(message.ToString());
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }
  bool Has(const std::string& part) {
    for (const std::string& line : Lines())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class TempFolder {
 public:
  TempFolder() {
    char dir[] = "/tmp/qzhypervisorXXXXXX";
    path_ = ::mkdtemp(dir) ? dir : "/tmp";
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// An environment variable set for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // The variable as it was before, so that a later test still finds it.
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace QZTest
