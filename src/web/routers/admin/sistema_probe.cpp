/*
 * Turns kernel files, statvfs and malloc statistics into whole percentages, and builds the uptime,
 * version and platform texts. CPU use needs two readings: ReadCPUStat parses one, CPUGauge swaps
 * it for the one kept from the call before, and CPUPercentBetween makes a share of the pair. A
 * gauge whose source cannot be read answers a fallback instead of an error: 0 for CPU and disk,
 * heap use for memory, online for the network. The gauge's sample and InfoVersion's text outlive a
 * call, each behind its own mutex.
 */
#include "web/routers/admin/sistema_probe.hpp"

#include <malloc.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal/utils/format.hpp"

namespace admin {

namespace {

// Splits on runs of white space, so the two blanks after "cpu" in /proc/stat yield no empty field.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

// An unsigned decimal; 0 when the text is not one.
std::uint64_t ParseU64(const std::string& s) {
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise turn a good number into 0.
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  return errno == ERANGE ? 0 : v;
}

}  // namespace

utils::Result<CPUSample> ReadCPUStat(const std::string& path) {
  std::ifstream f(path);
  if (!f) return utils::Error("open " + path + ": " + std::strerror(errno));
  std::string line;
  while (std::getline(f, line)) {
    // The blank in "cpu " keeps out the per-core lines such as "cpu0".
    if (line.size() <= 3 || line.rfind("cpu ", 0) != 0) continue;
    auto fields = Fields(line);
    // The label and the seven counters read below make eight fields; a shorter line would be
    // indexed past its end.
    if (fields.size() < 8) return utils::Error("cpu line not found");
    CPUSample s;
    std::uint64_t* dst[] = {&s.user, &s.nice, &s.system, &s.idle, &s.iowait, &s.irq, &s.softirq};
    for (size_t i = 0; i < 7; ++i) *dst[i] = ParseU64(fields[i + 1]);
    s.total = s.user + s.nice + s.system + s.idle + s.iowait + s.irq + s.softirq;
    // Waiting for I/O counts as not busy. With user 10, system 5, idle 80, iowait 5 and the rest
    // 0, total is 100 and busy 15.
    s.busy = s.total - s.idle - s.iowait;
    return s;
  }
  return utils::Error("cpu line not found");
}

int CPUPercentBetween(const CPUSample& prev, const CPUSample& cur) {
  // The unsigned difference is read as signed, so a counter that went back gives a negative delta
  // and the answer 0. From total 1000, busy 200 to total 1200, busy 250 the result is 50 * 100 /
  // 200 = 25.
  auto dtotal = static_cast<std::int64_t>(cur.total - prev.total);
  if (dtotal <= 0) return 0;
  auto dbusy = static_cast<std::int64_t>(cur.busy - prev.busy);
  std::int64_t pct = dbusy * 100 / dtotal;
  return static_cast<int>(std::clamp<std::int64_t>(pct, 0, 100));
}

// On the first call the kept sample is all zeros, so the answer is the average since the counters
// began. A failed reading leaves the kept sample as it was.
int CPUGauge::Percent() {
  auto cur = ReadCPUStat(path_);
  if (!cur.ok()) return 0;
  CPUSample prev;
  {
    // The lock covers just the swap, not the file read. Two overlapping calls may therefore store
    // their samples out of order, which CPUPercentBetween answers with 0 or a clamped value.
    std::lock_guard lock(mu_);
    prev = prev_;
    prev_ = *cur;
  }
  return CPUPercentBetween(prev, *cur);
}

int HeapPercent() {
  struct mallinfo2 mi = ::mallinfo2();
  // Blocks that malloc maps directly (hblkhd) lie outside arena and are in use, so they count on
  // both sides. With arena 600, hblkhd 400 and uordblks 100 the answer is 500 * 100 / 1000 = 50.
  std::uint64_t obtained = mi.arena + mi.hblkhd;
  std::uint64_t used = mi.uordblks + mi.hblkhd;
  if (obtained == 0) return 0;
  return static_cast<int>(std::min<std::uint64_t>(used * 100 / obtained, 100));
}

int RAMPercent(const std::string& path) {
  std::ifstream f(path);
  std::uint64_t total = 0, available = 0;
  if (f) {
    std::string line;
    while (std::getline(f, line)) {
      auto fields = Fields(line);
      if (fields.size() < 2) continue;
      if (fields[0] == "MemTotal:") total = ParseU64(fields[1]);
      else if (fields[0] == "MemAvailable:") available = ParseU64(fields[1]);
    }
  }
  if (total == 0) return HeapPercent();
  // The min keeps the unsigned subtraction from wrapping if available exceeds total. Total 8000
  // with 6000 available gives 25.
  return static_cast<int>((total - std::min(available, total)) * 100 / total);
}

int DiscoPercent(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  std::uint64_t size = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  if (size == 0) return 0;
  std::uint64_t used = static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  return static_cast<int>(used * 100 / size);
}

bool RedeOnline(const std::string& path) {
  std::ifstream f(path);
  if (!f) return true;
  std::string line;
  // Stops at the second line, since one route below the header settles the answer.
  int lines = 0;
  while (lines < 2 && std::getline(f, line)) ++lines;
  return lines >= 2;
}

std::string FormatUptime(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  std::int64_t ns = d.count();
  std::int64_t secs = ns / 1'000'000'000;
  // The remainder has the sign of the duration, so the two tests below round halves away from zero
  // on either side.
  std::int64_t rest = ns % 1'000'000'000;
  if (rest * 2 >= 1'000'000'000) ++secs;
  if (rest * 2 <= -1'000'000'000) --secs;
  // 93784 s gives 26 hours and 3 minutes, then 1 day and 2 hours: "1d 2h 3m". Seconds left over
  // are dropped.
  std::int64_t hours = secs / 3600;
  std::int64_t mins = (secs / 60) % 60;
  std::int64_t days = hours / 24;
  hours %= 24;
  if (days == 0) {
    if (hours == 0) return utils::Format("%lldm", static_cast<long long>(mins));
    return utils::Format("%lldh %lldm", static_cast<long long>(hours), static_cast<long long>(mins));
  }
  return utils::Format("%lldd %lldh %lldm", static_cast<long long>(days), static_cast<long long>(hours),
                       static_cast<long long>(mins));
}

std::string FormatVersionText(const std::string& raw) {
  std::string v = utils::TrimSpace(raw);
  if (v.empty()) return v;
  auto parts = utils::Split(v, '.');
  if (parts.size() < 3) return v;
  std::string out = parts[0] + "." + parts[1] + "." + parts[2];
  for (size_t i = 3; i < parts.size(); ++i) {
    std::string up = parts[i];
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
    out += " " + up;
  }
  return out;
}

std::string InfoVersion(const std::string& version_file) {
  static std::mutex mu;
  // The environment is read on the first call alone; after that this text changes just through the
  // file.
  static std::string version = [] {
    const char* env = std::getenv("APP_VERSION");
    return std::string(env != nullptr && *env != '\0' ? env : "1.1.26");
  }();
  std::ifstream f(version_file);
  std::string text;
  if (f) {
    std::stringstream ss;
    ss << f.rdbuf();
    text = FormatVersionText(ss.str());
  }
  std::lock_guard lock(mu);
  // A blank or unreadable file gives empty text and must not wipe the last known version. The file
  // is read before the lock is taken, so a slow read does not hold up other callers.
  if (!text.empty()) version = text;
  return version;
}

std::string BuildOS() {
#if defined(__aarch64__)
  return "linux/arm64";
#elif defined(__arm__)
  return "linux/arm";
#elif defined(__x86_64__)
  return "linux/amd64";
#elif defined(__i386__)
  return "linux/386";
#else
  return "linux/unknown";
#endif
}

}  // namespace admin
