// The host's network and disk rates for the monitoring answer: sampled at
// every loop of the hypervisor, so that an answer gives the rates of the
// last few seconds.
#pragma once

#include "runtime/process/QZDiskUsage.h"
#include "runtime/process/QZNetworkUsage.h"

namespace JSON {
class JOStream;
}

namespace QZ {

class HostRates {
 public:
  // Takes a sample of both (the loop's, compute thread).
  void Sample();
  // "network": one {"name","download","upload"} per interface (bytes per
  // second) when network is true; "bytesReadPerSecond" and
  // "bytesWrittenPerSecond" when disk is true and the host gives disk
  // figures.  Compute thread.
  void Serialize(JSON::JOStream& out, bool network, bool disk);

 private:
  NetworkUsage network_;  // compute thread
  DiskUsage disk_;        // compute thread
};

}  // namespace QZ
