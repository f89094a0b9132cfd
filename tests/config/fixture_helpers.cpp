/*
 * Runs the Python AES-GCM script as a child process, passing operation, key and text as arguments,
 * and turns its exit status and output into a ciphertext, a plaintext or no value.
 */
#include "config/fixture_helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/process.hpp"

namespace configtest {

namespace {

struct PyOutcome {
  int status = -1;
  std::string out;
};

PyOutcome RunPy(const std::string& op, const std::string& key_hex, const std::string& arg) {
  testsupport::Subprocess p({"python3", testsupport::SourceDir() + "/tests/config/aesgcm_fixture.py",
                             op, key_hex, arg});
  auto st = p.Wait(std::chrono::seconds(30));
  if (!st) ADD_FAILURE() << "python fixture timed out";
  // A timeout becomes -1, which both callers treat as a failed run.
  return {st.value_or(-1), p.Stdout()};
}

}  // namespace

std::string PyEncrypt(const std::string& key_hex, const std::string& plain) {
  auto r = RunPy("encrypt", key_hex, plain);
  if (r.status != 0) ADD_FAILURE() << "python encrypt failed with status " << r.status;
  return r.out;
}

std::optional<std::string> PyDecrypt(const std::string& key_hex, const std::string& enc) {
  auto r = RunPy("decrypt", key_hex, enc);
  // No test failure here: callers decide whether a refusal was expected.
  if (r.status != 0) return std::nullopt;
  return r.out;
}

}  // namespace configtest
