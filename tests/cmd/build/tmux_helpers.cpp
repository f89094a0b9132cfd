/*
 * Runs a program inside a private tmux server and reads back its screen and exit status. The
 * constructor starts the session on a socket in a temporary directory, and the other calls reach
 * it through Tmux with that same socket. The exit status takes another path: a shell around the
 * program writes it to a file that WaitExit polls. The destructor stops the server before it
 * deletes the directory.
 */
#include "cmd/build/tmux_helpers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/process.hpp"

namespace tuitest {

namespace {
using Clock = std::chrono::steady_clock;
}

TmuxSession::TmuxSession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& path)
    : dir_(testsupport::TempDir("lumo-tmux")), socket_(dir_ + "/sock") {
  std::vector<std::string> args = {"new-session", "-d", "-s", "m", "-x", "200", "-y", "60"};
  for (const auto& [k, v] : env) {
    args.push_back("-e");
    args.push_back(k + "=" + v);
  }
  // A shell between tmux and the program records its exit status (tmux
  // does not always reap a pane's process promptly) and keeps the pane open.
  args.insert(args.end(), {"/bin/sh", "-c", "\"$@\"; echo $? > \"$0\"; exec sleep 3600", dir_ + "/status"});
  // These arguments become "$@" in the shell, and the status path before them becomes $0.
  args.insert(args.end(), argv.begin(), argv.end());
  Tmux(args, path);
}

TmuxSession::~TmuxSession() {
  Tmux({"kill-server"});
  std::filesystem::remove_all(dir_);
}

std::string TmuxSession::Tmux(const std::vector<std::string>& args, const std::string& path) const {
  std::vector<std::string> argv = {"/usr/bin/tmux", "-S", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> env = {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}, {"TMUX", ""}};
  if (!path.empty()) env["PATH"] = path;
  testsupport::Subprocess p(argv, env);
  auto st = p.Wait(std::chrono::seconds(10));
  if (!st) ADD_FAILURE() << "tmux " << args[0] << " timed out";
  return p.Stdout();
}

std::string TmuxSession::Screen() const { return Tmux({"capture-pane", "-p", "-t", "m"}); }

bool TmuxSession::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  auto end = Clock::now() + timeout;
  for (;;) {
    if (Screen().find(text) != std::string::npos) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void TmuxSession::SendLine(const std::string& text) const {
  // With -l tmux types the text literally; otherwise a text such as "Enter" would be taken as a
  // key name.
  if (!text.empty()) Tmux({"send-keys", "-t", "m", "-l", text});
  Tmux({"send-keys", "-t", "m", "Enter"});
}

void TmuxSession::SendKeys(const std::string& keys) const { Tmux({"send-keys", "-t", "m", keys}); }

int TmuxSession::WaitExit(std::chrono::milliseconds timeout) const {
  auto end = Clock::now() + timeout;
  for (;;) {
    std::string text = testsupport::ReadFile(dir_ + "/status");
    // The newline marks a complete write, so an empty or half-written file is read again later.
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    if (Clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tuitest
