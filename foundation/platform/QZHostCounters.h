// Cumulative traffic counters of the host: bytes received and sent per
// network interface, bytes read and written by its disks.  Rates are made
// by their users from two readings.  Linux stands in for the Darwin calls
// (/proc/net/dev and /sys/block); other platforms give no figures.
// Nothing here keeps state between calls or throws.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace QZ {

// Bytes one network interface received and sent since the host started.
struct InterfaceCounters {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};

// Every interface of the host by name; false (and empty) when the system
// gives no figures.
bool hostNetworkCounters(std::map<std::string, InterfaceCounters>& interfaces);
// Bytes read from and written to the host's disks (whole physical disks,
// not their partitions nor the virtual devices built on them); false (and
// both 0) when the system gives no figures.
bool hostDiskCounters(std::uint64_t& read, std::uint64_t& written);

// The readers behind them, on the text of /proc/net/dev and of one
// /sys/block/<disk>/stat.  False for a text that does not have that form.
bool parseNetworkCounters(const std::string& text, std::map<std::string, InterfaceCounters>& interfaces);
bool parseDiskStat(const std::string& text, std::uint64_t& read, std::uint64_t& written);

}  // namespace QZ
