/*
 * Keeps a per-thread linked list of live records, innermost first, and marks each one when trouble
 * is noted.
 */
#include "internal/utils/trouble.hpp"

namespace utils {

namespace {
thread_local TroubleRecord* current_record = nullptr;
}  // namespace

TroubleRecord::TroubleRecord() : outer_(current_record) { current_record = this; }

// Records must end in reverse order of creation, on their own thread.
TroubleRecord::~TroubleRecord() { current_record = outer_; }

void NoteTrouble(Trouble what) {
  for (TroubleRecord* r = current_record; r != nullptr; r = r->outer_) {
    r->seen_ = true;
    if (what == Trouble::kTimeout) r->timed_out_ = true;
  }
}

}  // namespace utils
