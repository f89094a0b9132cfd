#pragma once
// Drives a real program on a real terminal: a private tmux server runs it in
// one pane; tests type with SendLine and read the screen with Screen.
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tuitest {

class TmuxSession {
 public:
  // Starts `argv` in a detached session of 200x60 characters with `env`
  // added to its environment and `path` as PATH (tmux takes PATH from the
  // client that creates the session). The pane stays after the program
  // ends, showing its last screen.
  TmuxSession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& path);
  ~TmuxSession();  // stops the tmux server
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // The visible screen, one line per row, trailing blanks removed.
  std::string Screen() const;
  // Polls the screen until it contains `text`; false on time-out.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Types `text` and Enter.
  void SendLine(const std::string& text) const;
  // Sends tmux key names (e.g. "C-d").
  void SendKeys(const std::string& keys) const;
  // The program's exit status once it ended; -1 while it runs or on time-out.
  int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  // Runs one tmux command against this server; returns its output.
  std::string Tmux(const std::vector<std::string>& args, const std::string& path = "") const;
  std::string dir_;
  std::string socket_;
};

}  // namespace tuitest
