// The machine's Argon2id rate at the writer's cost (64 MiB, 3 passes, 2
// lanes) with `workers` hashes at once for `seconds`, two ways: the server's
// own hash (utils::NewPasswordHash, its working memory in huge pages, under
// the hashing permits) and the library's plain call (memory from malloc, as
// Debian's argon2 tool does). Prints one line per way: hashes per second.
//
//   build/bench/hash_rate_bench [workers] [seconds]
#include <argon2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/utils/password.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double Rate(int workers, double seconds, const std::function<bool()>& hash) {
  std::atomic<long> done{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        if (hash()) ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  return static_cast<double>(done.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int workers = argc > 1 ? std::atoi(argv[1]) : static_cast<int>(std::thread::hardware_concurrency() / 2);
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  const double ours = Rate(workers, seconds, [] { return utils::NewPasswordHash("benchpw").ok(); });
  const double plain = Rate(workers, seconds, [] {
    std::string out(32, '\0');
    return argon2id_hash_raw(3, 65536, 2, "benchpw", 7, "saltsaltsaltsalt", 16, out.data(), out.size()) == ARGON2_OK;
  });
  std::printf("server's hash (huge pages, %d at once): %.2f/s\n", workers, ours);
  std::printf("library's plain call (%d at once): %.2f/s\n", workers, plain);
  return 0;
}
