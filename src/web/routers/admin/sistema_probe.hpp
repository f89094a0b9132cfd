#pragma once
// The server panel's readings: CPU, memory, disk and network gauges from the
// kernel's files (each reader takes its path, so tests hand it fixtures), the
// uptime text and the displayed version.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "internal/utils/result.hpp"

namespace admin {

// One reading of the aggregate "cpu " line of /proc/stat, in clock ticks.
struct CPUSample {
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  std::uint64_t total = 0, busy = 0;
};

// ReadCPUStat reads the first "cpu " line of the file; fields that do not
// parse count as 0. Errors: the open failure, or "cpu line not found".
utils::Result<CPUSample> ReadCPUStat(const std::string& path);

// CPUGauge keeps the previous sample (shared by every caller) and answers the
// busy share since then, 0..100.
class CPUGauge {
 public:
  explicit CPUGauge(std::string path = "/proc/stat") : path_(std::move(path)) {}
  int Percent();

 private:
  std::string path_;
  std::mutex mu_;
  CPUSample prev_;
};

// CPUPercentBetween: (busy delta) * 100 / (total delta), 0 when the total did
// not grow, clamped to 0..100.
int CPUPercentBetween(const CPUSample& prev, const CPUSample& cur);

// RAMPercent: (MemTotal - MemAvailable) * 100 / MemTotal from the meminfo
// file; without a readable non-zero total, the process's own heap use.
int RAMPercent(const std::string& path = "/proc/meminfo");
// The process's heap in use * 100 / heap obtained from the system.
int HeapPercent();

// DiscoPercent: used share of the file system holding `path` (reserved
// blocks count as free); 0 on failure.
int DiscoPercent(const std::string& path = "/");

// RedeOnline: the route file has a route below its header line; a missing
// file counts as online.
bool RedeOnline(const std::string& path = "/proc/net/route");

// FormatUptime: rounded to the second; "%dm" under an hour, "%dh %dm" under
// a day, then "%dd %dh %dm". 59 min 59.6 s gives "1h 0m".
std::string FormatUptime(std::chrono::nanoseconds d);

// FormatVersionText: trimmed; with three or more dot-separated parts the
// first three joined by "." and the rest upper-cased after blanks
// ("2.3.0.rc.1" gives "2.3.0 RC 1"); fewer parts as trimmed; "" when blank.
std::string FormatVersionText(const std::string& raw);

// InfoVersion: the version shown by the system information: APP_VERSION (or
// "1.1.26"), replaced by the version file's text in display form each time the
// file can be read; the last value stays when the file disappears.
std::string InfoVersion(const std::string& version_file);

// "linux/<arch>" of this build: arm, arm64, amd64 or 386.
std::string BuildOS();

}  // namespace admin
