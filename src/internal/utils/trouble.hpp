#pragma once
// Trouble on the server's side seen while one request was served: the
// database slow, locked or gone, no connection or permit before the
// deadline. The layers that meet it (the database pool, the permits) note
// it; the panel's edge reads it to answer 503 instead of an answer that
// would not be true (a "not found" or "not logged in" built on a read that
// failed, an "internal error" that was a time-out).
//
// A TroubleRecord collects what the calling thread notes while it lives.
// Records nest: trouble noted is seen by every record alive on the thread
// (a step's own record and the request's). Trouble noted on a thread with
// no record goes nowhere.
namespace utils {

enum class Trouble { kTimeout, kUnreachable };

class TroubleRecord {
 public:
  TroubleRecord();
  ~TroubleRecord();
  TroubleRecord(const TroubleRecord&) = delete;
  TroubleRecord& operator=(const TroubleRecord&) = delete;

  bool Seen() const { return seen_; }
  // A time-out (deadline, lock, permit) was among what was noted.
  bool TimedOut() const { return timed_out_; }

 private:
  friend void NoteTrouble(Trouble what);
  TroubleRecord* outer_;
  bool seen_ = false;
  bool timed_out_ = false;
};

void NoteTrouble(Trouble what);

}  // namespace utils
