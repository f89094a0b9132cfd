#pragma once
// What the benchmarks share: timing and percentiles, loopback ports, the
// program started on a scratch database and asked over plain HTTP/1.1,
// scratch databases and psql's own timings for reference.
#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/pool.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d);

// The p-quantile of v (the element at index size * p, the last for p near 1).
double Pct(std::vector<double> v, double p);

// 127.0.0.1:port.
sockaddr_in Loopback(uint16_t port);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// User plus system CPU time a process has used so far, in seconds.
double CpuSeconds(pid_t pid);

// User + system CPU seconds of every process named `comm` (for example
// "postgres": the postmaster, its backends and background workers), with
// what their exited children used (a parallel worker that has ended).
double CpuSecondsOfAll(const std::string& comm);

// A process's resident memory (VmRSS) in KiB; 0 when unreadable.
long RssKiB(pid_t pid);

// Runs fn(i) for i in [0, n) on `threads` threads; returns each call's
// latency in ms (by i) and the wall time in ms.
template <class F>
std::pair<std::vector<double>, double> RunConcurrent(int threads, int n, F&& fn) {
  std::vector<double> lat(static_cast<size_t>(n));
  std::atomic<int> next{0};
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < n;) {
        auto s = Clock::now();
        fn(i);
        lat[static_cast<size_t>(i)] = Ms(Clock::now() - s);
      }
    });
  }
  for (auto& t : ts) t.join();
  return {std::move(lat), Ms(Clock::now() - start)};
}

// ---- the program over HTTP ----

// The next source address: 127.a.b.c, never 127.0.0.1 (the rate limiter
// counts per address and path).
std::string NextSource();

struct Answer {
  int status = 0;
  std::string headers, body;
  size_t wire = 0;  // bytes received, head included
};

// One HTTP/1.1 request on its own connection from the next source address,
// read to the end; gzip asks for a compressed answer.
Answer Http(int port, const std::string& method, const std::string& path, const std::string& sid,
            const std::string& body = "", bool gzip = false);

// Logs in and returns the session id; ends the process when that fails.
std::string Login(int port, const std::string& usuario, const std::string& senha);

struct Figures {
  double p50 = 0, p99 = 0, per_s = 0;
  double mean_body = 0;           // bytes per answer body
  size_t wire = 0, body = 0;      // of the last answer
  int errors = 0;                 // answers with another status than want
};

// n calls spread over `callers` threads; call(i) makes the i-th.
Figures Measure(int callers, int n, const std::function<Answer(int)>& call, int want = 200);

// The program (`binary server`) on free loopback ports with a scratch
// configuration folder, over the database named `db`.
struct Program {
  pid_t pid = 0;
  int port = 0;     // the panel's
  std::string etc;  // the configuration folder
};

// Starts the program and waits (up to a minute) until the panel answers;
// nothing when it could not start (said on standard error). Settings in
// the environment that the caller set beforehand reach the program.
std::optional<Program> StartProgram(const std::string& binary, const std::string& db, const std::string& tag);
void StopProgram(const Program& p);

// ---- databases ----

// Creates the database `name` on the server cfg names; false (said on
// standard error) when that failed.
bool CreateScratch(const database::Config& cfg, const std::string& name);
void DropScratch(const database::Config& cfg, const std::string& name);

// What a run on a scratch database ends with: the exit status, and whether
// the database stays for a later look.
struct Outcome {
  int rc = 0;
  bool keep = false;
};
using ScratchBody = std::function<Outcome(const database::Config&, const std::shared_ptr<database::Pool>&)>;

// Creates the database prefix_<pid> on the server that DB_HOST/DB_PORT/
// DB_USER/DB_PASSWORD name (DB_NAME only to connect for that), migrates the
// schema, runs body with the database's settings and a pool of at least
// minConns connections, closes the pool and drops the database unless body
// keeps it. Returns body's status, or 1 when the database could not be made.
int OnScratchDatabase(const std::string& prefix, int minConns, const ScratchBody& body);

// The first column of the first row as text ("" for none or NULL); ends
// the process when the statement fails.
std::string Scalar(database::Pool& pool, const std::string& sql);

// psql's own time for a statement: one psql per run, after the given
// settings (e.g. "SET jit = off"); the median of runs, from "\timing".
double PsqlMs(const database::Config& cfg, const std::string& sql, int runs,
              const std::vector<std::string>& settings = {});

// psql runs `sql` n times on one connection (output discarded); the median
// time per statement in ms from "\timing".
double PsqlMedianOneSession(const database::Config& cfg, const std::string& sql, int n);

}  // namespace bench
