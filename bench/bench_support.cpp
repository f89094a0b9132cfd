/*
 * Gives the benchmarks their common ground: it times calls, reads CPU and memory use from /proc,
 * speaks HTTP over raw sockets and manages throwaway databases. StartProgram sets up the program's
 * environment, spawns it and polls it with Http until it answers; Login and Measure then work
 * against that port, and StopProgram ends it. OnScratchDatabase wraps a whole run, from creating
 * and migrating the database to dropping it. The psql helpers time the same SQL outside the
 * program, and the timing figures go through Pct. Failures the benchmarks cannot work around, such
 * as a failed login or statement, end the process.
 */
#include "bench_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "internal/migrations/migrations.hpp"
#include "internal/utils/spawn.hpp"

namespace bench {

// The floating-point duration keeps fractions, so 1,500 microseconds give 1.5 and not 1.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binding port 0 makes the kernel choose a free port, and getsockname reads back which one it was.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

namespace {

// Fields 3 onwards of /proc/<pid>/stat, after the command's parentheses,
// and the command itself; empty when the process is gone.
std::vector<std::string> StatFields(pid_t pid, std::string* comm = nullptr) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto open_paren = text.find('(');
  // The command may itself contain spaces and parentheses, so it ends at the last ')'. For "12 (a)
  // b) S 1" the command is "a) b".
  auto close_paren = text.rfind(')');
  // A process that has ended leaves the file unreadable and the text empty, so neither parenthesis
  // is found and the result is empty.
  if (open_paren == std::string::npos || close_paren == std::string::npos || close_paren + 2 > text.size()) return {};
  if (comm) *comm = text.substr(open_paren + 1, close_paren - open_paren - 1);
  // Skips ") " so that the first word read is field 3, the process state.
  std::istringstream in(text.substr(close_paren + 2));
  std::vector<std::string> out;
  for (std::string field; in >> field;) out.push_back(field);
  return out;
}

// Field n of stat (1-based, as proc(5) numbers them) as a number.
double Field(const std::vector<std::string>& fields, size_t n) {
  // The list starts at field 3, so field 14 is at index 11. A missing field counts as 0, which
  // lets the sums go on when a process vanishes between two reads.
  return n >= 3 && n - 3 < fields.size() ? std::atof(fields[n - 3].c_str()) : 0;
}

}  // namespace

// Fields 14 and 15 are user and system time in clock ticks. At 100 ticks per second, 250 ticks are
// 2.5 seconds. A process that is gone gives 0.
double CpuSeconds(pid_t pid) {
  auto f = StatFields(pid);
  return (Field(f, 14) + Field(f, 15)) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double CpuSecondsOfAll(const std::string& comm) {
  double ticks = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the directories named by digits alone are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string c;
    auto f = StatFields(std::atoi(name.c_str()), &c);
    // The kernel cuts the command name to 15 characters, so a longer comm would match nothing.
    if (f.empty() || c != comm) continue;
    ticks += Field(f, 14) + Field(f, 15);
    // The eldest of the tree (its parent is not one of them) also carries
    // the children it has reaped.
    std::string parent;
    // Field 4 is the parent's pid. If the parent cannot be read, its name stays empty and this
    // process counts as the eldest.
    StatFields(static_cast<pid_t>(Field(f, 4)), &parent);
    if (parent != comm) ticks += Field(f, 16) + Field(f, 17);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The 6 skips "VmRSS:"; atol passes over the blanks and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

std::string NextSource() {
  static std::atomic<unsigned> n{300};
  unsigned i = n++;
  return "127." + std::to_string((i / 64516) % 250 + 1) + "." + std::to_string((i / 254) % 254) + "." +
         std::to_string(i % 254 + 1);
}

// Connection: close makes the server end the connection after its answer, so reading until end of
// file yields all of it. When connecting fails the status stays 0, which StartProgram relies on
// while the server is still coming up.
Answer Http(int port, const std::string& method, const std::string& path, const std::string& sid,
            const std::string& body, bool gzip) {
  Answer out;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, NextSource().c_str(), &src.sin_addr);
  // Binding before connect fixes the source address; the port is left at 0 for the kernel to
  // choose.
  bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in dst = Loopback(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return out;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (gzip) req += "Accept-Encoding: gzip, deflate, br\r\n";
  if (!sid.empty()) req += "Cookie: sid=" + sid + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  // write may take only part of the request, so the loop goes on from where it stopped.
  for (size_t off = 0; off < req.size();) {
    ssize_t n = write(fd, req.data() + off, req.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string all;
  // Each thread keeps one 1 MiB buffer for its later calls, so the timings do not include
  // allocating it every time.
  static thread_local std::vector<char> buf(1 << 20);
  for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) all.append(buf.data(), static_cast<size_t>(n));
  close(fd);
  out.wire = all.size();
  auto end = all.find("\r\n\r\n");
  // The status follows the 9 characters of "HTTP/1.1 ", so 12 bytes are the least that hold a full
  // status. The body is kept as received: neither compression nor chunking is undone.
  if (end == std::string::npos || all.size() < 12) return out;
  out.status = std::atoi(all.c_str() + 9);
  out.headers = all.substr(0, end);
  out.body = all.substr(end + 4);
  return out;
}

std::string Login(int port, const std::string& usuario, const std::string& senha) {
  auto a = Http(port, "POST", "/login", "", nlohmann::json{{"usuario", usuario}, {"senha", senha}}.dump());
  auto at = a.headers.find("sid=");
  if (a.status != 200 || at == std::string::npos) {
    std::fprintf(stderr, "login %s failed: %d %s\n", usuario.c_str(), a.status, a.body.c_str());
    std::exit(1);
  }
  // Takes the 64 characters after "sid=", the length of session id expected here.
  return a.headers.substr(at + 4, 64);
}

Figures Measure(int callers, int n, const std::function<Answer(int)>& call, int want) {
  std::atomic<int> errors{0};
  std::atomic<long long> bytes{0};
  std::atomic<size_t> wire{0}, body{0};
  auto [lat, wall] = RunConcurrent(callers, n, [&](int i) {
    Answer a = call(i);
    bytes += static_cast<long long>(a.body.size());
    // These two are overwritten by each call, so they end with the answer that finished last,
    // which need not be call n - 1.
    wire = a.wire;
    body = a.body.size();
    // Wrong answers are all counted, but only the first is printed, cut to 200 characters, so that
    // a broken run does not flood the terminal.
    if (a.status != want && errors++ == 0) std::fprintf(stderr, "unexpected %d: %.200s\n", a.status, a.body.c_str());
  });
  Figures f;
  f.p50 = Pct(lat, 0.5);
  f.p99 = Pct(lat, 0.99);
  // The wall time is in ms: 500 calls in 2,000 ms are 250 per second.
  f.per_s = n / (wall / 1000);
  f.mean_body = static_cast<double>(bytes) / n;
  f.wire = wire;
  f.body = body;
  f.errors = errors;
  return f;
}

std::optional<Program> StartProgram(const std::string& binary, const std::string& db, const std::string& tag) {
  Program p;
  p.etc = std::filesystem::temp_directory_path() / (tag + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(p.etc);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program starts.
  std::ofstream(p.etc + "/config.json") << "{\"proxy_ports\": [" << FreePort() << "], \"udpgw_ports\": ["
                                        << FreePort() << "]}";
  p.port = FreePort();
  // The settings go into this process's own environment, replacing earlier values, and the child
  // inherits them; they must be set before the spawn.
  setenv("DB_NAME", db.c_str(), 1);
  setenv("LUMO_TUNNEL_LOCAL_TARGETS", "127.0.0.1:*", 1);
  setenv("LUMO_ETC_DIR", p.etc.c_str(), 1);
  setenv("LUMO_PANEL_ADDR", ("127.0.0.1:" + std::to_string(p.port)).c_str(), 1);
  setenv("LUMO_TLS_PORT", std::to_string(FreePort()).c_str(), 1);
  utils::SpawnOptions so;
  so.inherit_stderr = false;
  auto pid = utils::Spawn({binary, "server"}, so);
  if (!pid.ok()) {
    std::fprintf(stderr, "cannot start %s: %s\n", binary.c_str(), pid.error().message.c_str());
    return std::nullopt;
  }
  p.pid = *pid;
  auto started = Clock::now();
  // A refused connection gives status 0 and any status but 200 also means waiting on, so the loop
  // ends only once the login page is served or a minute has passed.
  while (Http(p.port, "GET", "/login", "").status != 200) {
    if (Clock::now() - started > std::chrono::seconds(60)) {
      std::fprintf(stderr, "the server did not start\n");
      // The wait after the kill collects the child, so it does not remain as a zombie.
      kill(p.pid, SIGKILL);
      utils::WaitChild(p.pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return p;
}

void StopProgram(const Program& p) {
  kill(p.pid, SIGTERM);
  // The folder may be in use until the program has ended, so it is removed only after this wait.
  utils::WaitChild(p.pid);
  std::filesystem::remove_all(p.etc);
}

bool CreateScratch(const database::Config& cfg, const std::string& name) {
  try {
    pqxx::connection c(database::DSN(cfg));
    // PostgreSQL refuses CREATE DATABASE inside a transaction block, hence nontransaction. The
    // name is joined in without quotes, so it has to be a plain lower-case identifier.
    pqxx::nontransaction(c).exec("CREATE DATABASE " + name);
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot create the scratch database: %s\n", e.what());
    return false;
  }
}

void DropScratch(const database::Config& cfg, const std::string& name) {
  pqxx::connection c(database::DSN(cfg));
  // FORCE ends sessions still open on the database, which would otherwise make the drop fail.
  // Unlike CreateScratch, an error here is thrown to the caller.
  pqxx::nontransaction(c).exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

int OnScratchDatabase(const std::string& prefix, int minConns, const ScratchBody& body) {
  database::Config cfg = database::ConfigFromEnv();
  const std::string name = prefix + "_" + std::to_string(::getpid());
  if (!CreateScratch(cfg, name)) return 1;
  // Status 1 without keep is the result if preparing fails, so the new database is still dropped
  // below.
  Outcome out{1, false};
  {
    // Works on a copy, because cfg must keep the original database name: a database cannot be
    // dropped from a connection to itself.
    database::Config scratch = cfg;
    scratch.name = name;
    scratch.max_conns = std::max(scratch.max_conns, minConns);
    auto pool = database::Pool::New(scratch, utils::Deadline::In(std::chrono::seconds(10)));
    if (!pool.ok() || !migrations::RunAll(**pool).ok()) {
      std::fprintf(stderr, "cannot prepare the scratch database\n");
    } else {
      out = body(scratch, *pool);
      (*pool)->Close();
    }
  }
  if (!out.keep) DropScratch(cfg, name);
  return out.rc;
}

std::string Scalar(database::Pool& pool, const std::string& sql) {
  auto r = pool.Run(utils::Deadline::Never(), [&](pqxx::nontransaction& t) {
    auto res = t.exec(sql);
    // When sql holds several statements, the result is that of the last one.
    return res.empty() || res[0][0].is_null() ? std::string() : std::string(res[0][0].c_str());
  });
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().message.c_str());
    std::exit(1);
  }
  return *r;
}

double PsqlMs(const database::Config& cfg, const std::string& sql, int runs,
              const std::vector<std::string>& settings) {
  std::vector<std::string> argv = {"psql", "-X", "-q", "-h", cfg.host, "-p", cfg.port, "-U", cfg.user, "-d", cfg.name};
  for (const auto& s : settings) {
    argv.push_back("-c");
    argv.push_back(s);
  }
  // psql does not accept a backslash command and SQL mixed in one -c, so each has its own. Timing
  // is turned on after the settings, so only the measured statement prints a time.
  for (const char* a : {"-c", "\\timing on", "-c"}) argv.emplace_back(a);
  argv.push_back(sql);
  argv.push_back("-o");
  argv.push_back("/dev/null");
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto r = utils::RunCapture(argv);
    // A failed run is left out of the median; if all fail, the result is 0.
    if (!r.ok()) continue;
    auto at = r->output.rfind("Time: ");
    if (at != std::string::npos) t.push_back(std::atof(r->output.c_str() + at + 6));
  }
  return Pct(t, 0.5);
}

double PsqlMedianOneSession(const database::Config& cfg, const std::string& sql, int n) {
  char tmpl[] = "/tmp/lumo-bench-sql.XXXXXX";
  // mkstemp only reserves a unique name here; the file is written through a stream opened by that
  // name.
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  {
    // The enclosing block closes the stream, so the script is fully written before psql reads it.
    std::ofstream f(tmpl);
    f << "\\timing on\n\\o /dev/null\n";
    for (int i = 0; i < n; ++i) f << sql << ";\n";
  }
  if (!cfg.password.empty()) setenv("PGPASSWORD", cfg.password.c_str(), 1);
  auto r = utils::RunCapture({"psql", "-X", "-q", "-h", cfg.host, "-p", cfg.port, "-U", cfg.user, "-d", cfg.name,
                              "-f", tmpl});
  ::unlink(tmpl);
  std::vector<double> t;
  std::istringstream out(r.ok() ? r->output : std::string());
  for (std::string line; std::getline(out, line);) {
    double ms = 0;
    // Other output lines do not match and are skipped. psql adds a readable form in parentheses to
    // long times, which this pattern ignores.
    if (std::sscanf(line.c_str(), "Time: %lf ms", &ms) == 1) t.push_back(ms);
  }
  return Pct(t, 0.5);
}

}  // namespace bench
